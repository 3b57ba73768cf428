/* serial-example: reads and writes a Modbus RTU device on a serial port with libZephrun.
 *   serial-example DEVICE SETTINGS UNIT      e.g. serial-example /dev/ttyUSB0 19200:8E1 7
 * Reads holding registers 0 and 1, writes their sum to register 2 and reads it back. */
#include <stdio.h>
#include <stdlib.h>

#include "Zephrun.h"

static int failed(ModBusTCP_Link link, const char *what)
{
    unsigned int code = 0;
    char text[40];
    ZPR_GetLastErr(link, &code);
    ZPR_ErrCodeToString(code, text, sizeof text);
    printf("%s failed: 0x%04x %s\n", what, code, text);
    return 1;
}

int main(int argc, char **argv)
{
    const unsigned int toutsec = 1;
    unsigned short regs[2], sum;
    ModBusTCP_Link link;
    int status = 0;

    if (argc != 4) {
        fprintf(stderr, "usage: serial-example DEVICE BAUD:FORMAT[:ascii] UNIT\n");
        return 2;
    }
    link = ZPR_InitSerial("meter", argv[1], argv[2], (unsigned char)atoi(argv[3]));
    if (!link)
        return 2; /* the reason is printed */
    if (ZPR_Connect(link, toutsec) != 0) {
        /* ZPRC_SERIAL_OPEN_ERR, ZPRC_SERIAL_BUSY or ZPRC_SERIAL_SETUP_ERR */
        status = failed(link, "open");
    } else if (ZPR_Function3(link, 0, 2, regs, toutsec) != 0) {
        /* e.g. ZPRC_NO_RESPONSE or ZPRC_CRC_ERR: the port stays open for the next call */
        status = failed(link, "read");
    } else if (ZPR_Function6(link, 2, (unsigned short)(regs[0] + regs[1]), toutsec) != 0) {
        status = failed(link, "write");
    } else if (ZPR_Function3(link, 2, 1, &sum, toutsec) != 0) {
        status = failed(link, "read back");
    } else {
        printf("%u + %u = %u\n", regs[0], regs[1], sum);
    }
    ZPR_Release(link);
    return status;
}
