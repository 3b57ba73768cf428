// The serial transport: the device opened for exclusive use (TIOCEXCL and an flock that a
// second opener, root included, finds taken), in raw mode with the link's settings. Reads and
// writes never block (O_NONBLOCK; VMIN 1, so that a read of nothing is EAGAIN and a read of 0
// bytes a hang-up). RS-485 direction is left to the driver (TIOCSRS485, set by the system).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "ZephrunLine.h"
#include "ZephrunSerialOwn.h"

namespace {

bool configure(int fd, const ZPR_SerialSettings &settings)
{
    speed_t speed;
    struct termios tio;
    if (!zprSerialSpeed(settings.baud, &speed) || tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CLOCAL | CREAD | (settings.dataBits == 7 ? CS7 : CS8);
    if (settings.parity != 'N')
        tio.c_cflag |= PARENB | (settings.parity == 'O' ? PARODD : 0);
    if (settings.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return false;
    // tcsetattr succeeds when any one change took, and fails (EINVAL) when none did: see what
    // did. The character format is not read back: a pseudo-terminal keeps 8 bits without
    // parity whatever it is asked, and so refuses a parity asked again once it is raw at the
    // speed, as on a reopen.
    bool taken = tcsetattr(fd, TCSANOW, &tio) == 0;
    if (!taken && errno != EINVAL)
        return false;
    const tcflag_t format = CSIZE | PARENB | PARODD | CSTOPB;
    struct termios now;
    if (tcgetattr(fd, &now) != 0 || cfgetospeed(&now) != speed)
        return false;
    if (!taken && (now.c_iflag != tio.c_iflag || now.c_oflag != tio.c_oflag || now.c_lflag != tio.c_lflag ||
                   (now.c_cflag & ~format) != (tio.c_cflag & ~format))) {
        errno = EINVAL;
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    return true;
}

unsigned openSerial(ModBusTCP_Link zpr_link, struct timeval *)
{
    const ZPR_Line *line = zpr_link->line;
    unsigned errCode = 0;
    zpr_link->sFd = zprOpenSerialPort(line->device, line->settings, &errCode);
    if (zpr_link->sFd >= 0)
        return 0;
    int savedErrno = errno;
    const ZPR_SerialSettings &s = line->settings;
    if (errCode == ZPRC_SERIAL_BUSY)
        reportConnectFailure(savedErrno, "Serial port %s of device %s is in use!\n", line->device,
                             zpr_link->name);
    else if (errCode == ZPRC_SERIAL_SETUP_ERR)
        reportConnectFailure(savedErrno, "Serial port %s of device %s cannot be set to %u:%u%c%u!\n",
                             line->device, zpr_link->name, s.baud, s.dataBits, s.parity,
                             s.stopBits);
    else
        reportConnectFailure(savedErrno, "Serial port %s of device %s cannot be opened!\n",
                             line->device, zpr_link->name);
    return errCode;
}

}  // namespace

int zprOpenSerialPort(const char *device, const ZPR_SerialSettings &settings, unsigned *errCode)
{
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *errCode = errno == EBUSY ? ZPRC_SERIAL_BUSY : ZPRC_SERIAL_OPEN_ERR;
        return -1;
    }
    int failure = 0;
    if (!isatty(fd)) {
        failure = ENOTTY;
        *errCode = ZPRC_SERIAL_SETUP_ERR;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? EBUSY : errno;
        *errCode = ZPRC_SERIAL_BUSY;
    } else if (ioctl(fd, TIOCEXCL) != 0) {
        failure = errno;
        *errCode = ZPRC_SERIAL_SETUP_ERR;
    } else if (!configure(fd, settings)) {
        failure = errno ? errno : EINVAL;
        *errCode = ZPRC_SERIAL_SETUP_ERR;
    }
    if (!failure)
        return fd;
    close(fd);
    errno = failure;
    return -1;
}

const ZPR_Transport zprPortSerial = {"serial", false, openSerial};
