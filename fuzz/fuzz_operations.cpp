// Plays an arbitrary byte stream as the device's answers to a sequence of operations that
// the input chooses, over a real loopback TCP connection, and checks after every call what
// must hold whatever a device sends.
//
// Input: a sequence of records, each
//   op (1 byte)       bits 0-3 function (mod 10), bit 4 half-close after the answer,
//                     bit 5 reset before the call, bit 6 debug lines, bit 7 stay down
//   a1, n1, a2, n2    four big-endian 16-bit values: addresses, counts, values
//   len (2 bytes)     big-endian length of the answer that follows (cut at the input's end)
//   answer            bytes the device sends before the call
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "Zephrun.h"

namespace {

const unsigned toutsec = 0;  // every wait is a poll: the answer is delivered before the call
const int errTextSize = 40;

void fail(const char *what)
{
    fprintf(stderr, "fuzz_operations: %s\n", what);
    fflush(stderr);
    abort();
}

// Counts the open descriptors; `show` lists them on standard error.
int openDescriptors(bool show = false)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        fail("cannot list /proc/self/fd");
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
        count++;
        char path[300], target[300];
        snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        ssize_t n = show ? readlink(path, target, sizeof target - 1) : -1;
        if (n > 0)
            fprintf(stderr, "  fd %s: %.*s\n", entry->d_name, static_cast<int>(n), target);
    }
    closedir(dir);
    return count;
}

struct Device {
    int listenFd = -1;
    int fd = -1;  // the device's end of the link's connection
    ModBusTCP_Link link = 0;
    bool trace = false;  // ZEPHRUN_FUZZ_TRACE set: one line per call on standard error
} device;

void setUp()
{
    device.listenFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (device.listenFd < 0 || bind(device.listenFd, reinterpret_cast<sockaddr *>(&addr), len) ||
        listen(device.listenFd, 4) ||
        getsockname(device.listenFd, reinterpret_cast<sockaddr *>(&addr), &len))
        fail("cannot listen on 127.0.0.1");
    device.link = ZPR_Init("fuzz", "127.0.0.1", ntohs(addr.sin_port), 1);
    if (!device.link)
        fail("ZPR_Init");
    // The library prints a line for every failure; libFuzzer reports on standard error.
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0)
        fail("cannot silence standard output");
    close(devNull);
    device.trace = getenv("ZEPHRUN_FUZZ_TRACE") != 0;
}

void closeDevice(bool reset)
{
    if (device.fd < 0)
        return;
    if (reset) {
        struct linger hard = {1, 0};
        setsockopt(device.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(device.fd);
    device.fd = -1;
}

void connectLink()
{
    if (ZPR_Connect(device.link, 1) != 0)
        fail("ZPR_Connect to the loopback listener");
    struct pollfd pfd = {device.listenFd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1)
        fail("the link's connection never arrived");
    closeDevice(false);
    device.fd = accept(device.listenFd, 0, 0);
    if (device.fd < 0)
        fail("accept");
}

// What the device has not been able to hand over stays behind: the stream is arbitrary anyway.
void deliver(const uint8_t *bytes, size_t size)
{
    while (device.fd >= 0 && size > 0) {
        ssize_t n = send(device.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

void drainRequests()
{
    uint8_t scratch[4096];
    while (device.fd >= 0 && recv(device.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

struct LinkView {
    int linkStat;
    unsigned lastErr, remoteErrCnt, nofPackets, nthOfConn;
};

LinkView view()
{
    LinkView v;
    if (ZPR_GetLinkStat(device.link, &v.linkStat) || ZPR_GetLastErr(device.link, &v.lastErr) ||
        ZPR_GetRemoteErrCnt(device.link, &v.remoteErrCnt) ||
        ZPR_GetNofPackets(device.link, &v.nofPackets) ||
        ZPR_GetNthOfConn(device.link, &v.nthOfConn))
        fail("an accessor failed on a valid link");
    return v;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() { return size ? (size--, *data++) : 0; }
    uint16_t word()
    {
        uint16_t hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }
};

const uint8_t canary = 0xA5;

// One operation with its outputs in buffers of exactly the size the library may fill,
// so that a write beyond them shows under ASan.
struct Call {
    int rc;
    bool empty;  // a count of 0: nothing may happen
    std::vector<uint8_t> bytesOut;
    std::vector<uint16_t> wordsOut;
    uint16_t diagOut;
};

Call run(unsigned function, uint16_t a1, uint16_t n1, uint16_t a2, uint16_t n2)
{
    Call call;
    call.diagOut = 0xA5A5;
    call.empty = false;
    ModBusTCP_Link link = device.link;
    switch (function) {
    case 0:
    case 1:
        call.bytesOut.assign((n1 + 7u) / 8u, canary);
        call.empty = n1 == 0;
        call.rc = (function == 0 ? ZPR_Function1 : ZPR_Function2)(link, a1, n1, call.bytesOut.data(),
                                                                  toutsec);
        break;
    case 2:
    case 3:
        call.wordsOut.assign(n1, 0xA5A5);
        call.empty = n1 == 0;
        call.rc = (function == 2 ? ZPR_Function3 : ZPR_Function4)(link, a1, n1, call.wordsOut.data(),
                                                                  toutsec);
        break;
    case 4:
        call.rc = ZPR_Function5(link, a1, n1, toutsec);
        break;
    case 5:
        call.rc = ZPR_Function6(link, a1, n1, toutsec);
        break;
    case 6:
        call.rc = ZPR_Function8(link, a1, n1, &call.diagOut, toutsec);
        break;
    case 7: {
        std::vector<uint8_t> bits((n1 + 7u) / 8u, static_cast<uint8_t>(a2));
        call.empty = n1 == 0;
        call.rc = ZPR_Function15(link, a1, n1, bits.data(), toutsec);
        break;
    }
    case 8: {
        std::vector<uint16_t> words(n1, a2);
        call.empty = n1 == 0;
        call.rc = ZPR_Function16(link, a1, n1, words.data(), toutsec);
        break;
    }
    case 10:
        call.rc = ZPR_Function22(link, a1, n1, a2, toutsec);
        break;
    default: {
        std::vector<uint16_t> words(n2, a1);
        call.wordsOut.assign(n1, 0xA5A5);
        call.empty = n1 == 0 && n2 == 0;
        call.rc = ZPR_Function23(link, a1, n1, call.wordsOut.data(), a2, n2, words.data(), toutsec);
        break;
    }
    }
    return call;
}

bool untouched(const Call &call)
{
    for (uint8_t b : call.bytesOut)
        if (b != canary)
            return false;
    for (uint16_t w : call.wordsOut)
        if (w != 0xA5A5)
            return false;
    return call.diagOut == 0xA5A5;
}

void check(const Call &call, const LinkView &before, const LinkView &after)
{
    if (call.rc != 0 && call.rc != -1)
        fail("an operation returned neither 0 nor -1");
    if (after.linkStat != LINK_OK && after.linkStat != LINK_DOWN)
        fail("an operation left the link neither LINK_OK nor LINK_DOWN");
    if (call.empty) {
        if (call.rc != 0 || memcmp(&before, &after, sizeof before) != 0 || !untouched(call))
            fail("an empty request was not a no-op");
        return;
    }
    if (call.rc == 0) {
        if (after.linkStat != LINK_OK || after.lastErr != before.lastErr ||
            after.nofPackets != before.nofPackets + 1 || after.remoteErrCnt != before.remoteErrCnt)
            fail("a success did not leave the link as one completed transaction");
        return;
    }
    if (!untouched(call))
        fail("a failure wrote the caller's output");
    unsigned category = after.lastErr >> 8, detail = after.lastErr & 0xFF;
    char text[errTextSize];
    bool converts = ZPR_ErrCodeToString(after.lastErr, text, sizeof text) == 0;
    if (!converts && !(category == ZPRC_EXCPT_PDU >> 8 && detail > 11))
        fail("a failure left a code that does not convert");
    if (category != ZPRC_EXCPT_PDU >> 8 && detail != 0)
        fail("a failure other than an exception left a detail byte");
    if (before.linkStat != LINK_OK) {
        if (after.lastErr != ZPRC_NO_CONNECTION || after.linkStat != before.linkStat ||
            after.nofPackets != before.nofPackets)
            fail("an operation on a link that is down did more than record ZPRC_NO_CONNECTION");
        return;
    }
    if (after.nofPackets != before.nofPackets + 1)
        fail("a failed transaction did not count exactly one packet");
    if (category == ZPRC_EXCPT_PDU >> 8) {
        if (after.linkStat != LINK_OK || after.remoteErrCnt != before.remoteErrCnt + 1)
            fail("an exception response closed the link or was not counted");
    } else if (after.linkStat != LINK_DOWN || after.lastErr == ZPRC_NO_ERROR ||
               after.lastErr == ZPRC_NO_CONNECTION || after.remoteErrCnt != before.remoteErrCnt) {
        fail("a failed transaction did not close the link with its code");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Counted per input: libFuzzer opens descriptors of its own between inputs (symbolizer).
    const int descriptorsBefore = openDescriptors();
    Reader in = {data, size};
    connectLink();
    while (in.size > 0) {
        uint8_t op = in.byte();
        uint16_t a1 = in.word(), n1 = in.word(), a2 = in.word(), n2 = in.word();
        size_t len = in.word();
        if (len > in.size)
            len = in.size;
        const uint8_t *answer = in.data;
        in.data += len;
        in.size -= len;

        LinkView state = view();
        if (state.linkStat != LINK_OK && !(op & 0x80)) {
            connectLink();
            state = view();
        }
        if (op & 0x20)
            closeDevice(true);
        deliver(answer, len);
        if (op & 0x10 && device.fd >= 0)
            shutdown(device.fd, SHUT_WR);
        ZPR_DRV_DEBUG = (op & 0x40) != 0;

        const unsigned operations = 11;
        Call call = run((op & 0x0F) % operations, a1, n1, a2, n2);
        ZPR_DRV_DEBUG = 0;
        LinkView after = view();
        if (device.trace)
            fprintf(stderr, "function %u: rc %d, lastErr 0x%04x, linkStat %d\n", (op & 0x0F) % operations,
                    call.rc, after.lastErr, after.linkStat);
        check(call, state, after);
        drainRequests();
    }
    ZPR_Disconnect(device.link, 0);
    closeDevice(false);
    if (openDescriptors() != descriptorsBefore) {
        fprintf(stderr, "%d descriptors open, %d before the input:\n", openDescriptors(true),
                descriptorsBefore);
        fail("descriptors leaked");
    }
    return 0;
}
