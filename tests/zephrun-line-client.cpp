// zephrun-line-client: one fixed sequence of operations on an RTU or ASCII link, one line per
// operation, for the checks against independent servers (tests/serial_peers.sh).
//   zephrun-line-client serial DEVICE SETTINGS UNIT
//   zephrun-line-client rtutcp ADDRESS PORT UNIT
// The server holds holding registers 0..99 (value 1000 + address), input registers 0..99
// (2000 + address) and discrete inputs 0..99 (on where address % 3 == 0) for UNIT, and serves
// no other unit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Zephrun.h"

namespace {

// Opens a serial or TCP link from the command line and sends reads and writes through it, passing
// limit to the connect and to every request. The return code of each request goes to words, bytes
// or done, which print the result on zero and the link's last error otherwise. A failed request
// does not end the run, and later reads show what earlier writes left, so the order matters.
const unsigned limit = 1;

std::string errorText(ModBusTCP_Link link)
{
    unsigned code = 0;
    ZPR_GetLastErr(link, &code);
    char text[40];
    ZPR_ErrCodeToString(code, text, sizeof text);
    char line[80];
    snprintf(line, sizeof line, "error 0x%04x %s", code, text);
    return line;
}

// The request in the rc argument has finished before this body runs, so w is already filled. On
// failure w is not printed, as it may hold an earlier answer.
void words(const char *what, ModBusTCP_Link link, int rc, const unsigned short *w, int n)
{
    printf("%s:", what);
    if (rc != 0)
        printf(" %s", errorText(link).c_str());
    else
        for (int i = 0; i < n; i++)
            printf(" %u", w[i]);
    putchar('\n');
}

void bytes(const char *what, ModBusTCP_Link link, int rc, const unsigned char *b, int n)
{
    printf("%s:", what);
    if (rc != 0)
        printf(" %s", errorText(link).c_str());
    else
        for (int i = 0; i < n; i++)
            printf(" %02X", b[i]);
    putchar('\n');
}

void done(const char *what, ModBusTCP_Link link, int rc)
{
    printf("%s: %s\n", what, rc == 0 ? "ok" : errorText(link).c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: zephrun-line-client serial DEVICE SETTINGS UNIT | rtutcp ADDRESS PORT UNIT\n");
        return 2;
    }
    unsigned char unit = static_cast<unsigned char>(atoi(argv[4]));
    ModBusTCP_Link link =
        strcmp(argv[1], "serial") == 0
            ? ZPR_InitSerial("peer", argv[2], argv[3], unit)
            : ZPR_InitRtuTcp("peer", argv[2], static_cast<unsigned short>(atoi(argv[3])), unit);
    if (!link || ZPR_Connect(link, limit) != 0)
        return 1;
    unsigned short w[8] = {};
    unsigned char b[4] = {};
    words("F3 5 3", link, ZPR_Function3(link, 5, 3, w, limit), w, 3);
    words("F4 17 2", link, ZPR_Function4(link, 17, 2, w, limit), w, 2);
    // Inputs 3, 6, 9 and 12 are on. Modbus packs the lowest address into the lowest bit, so the
    // bytes are 24 09.
    bytes("F2 1 12", link, ZPR_Function2(link, 1, 12, b, limit), b, 2);
    const unsigned short written[] = {0x1234, 0xABCD, 0x00FF};
    done("F16 40 3", link, ZPR_Function16(link, 40, 3, written, limit));
    done("F6 44 4660", link, ZPR_Function6(link, 44, 4660, limit));
    // Expected: 4660 43981 255 from function 16, 1043 untouched, and 4660 from function 6.
    words("F3 40 5", link, ZPR_Function3(link, 40, 5, w, limit), w, 5);
    const unsigned char coils[] = {0xA5, 0x02};
    done("F15 30 10", link, ZPR_Function15(link, 30, 10, coils, limit));
    done("F5 41 on", link, ZPR_Function5(link, 41, 1, limit));
    // Coils 30 to 37 give A5. In the second byte coil 39 is bit 1 and coil 41 is bit 3, giving 0A
    // if coil 40 was off.
    bytes("F1 30 12", link, ZPR_Function1(link, 30, 12, b, limit), b, 2);
    const unsigned short swapped[] = {0x0102, 0x0304};
    // Modbus performs function 23's write before its read, so this shows 4660 258, and the next
    // read adds 772 from register 42.
    words("F23 40 2 / 41 2", link, ZPR_Function23(link, 40, 2, w, 41, 2, swapped, limit), w, 2);
    words("F3 40 3", link, ZPR_Function3(link, 40, 3, w, limit), w, 3);
    words("F3 5000 1", link, ZPR_Function3(link, 5000, 1, w, limit), w, 1);
    ZPR_SetUNIT(link, static_cast<unsigned char>(unit + 1));
    words("F3 5 1 unit+1", link, ZPR_Function3(link, 5, 1, w, limit), w, 1);
    // Back to the served unit, so the next read shows whether the link still works after the
    // failed requests; register 6 should give 1006.
    ZPR_SetUNIT(link, unit);
    words("F3 6 1", link, ZPR_Function3(link, 6, 1, w, limit), w, 1);
    int stat = -1;
    ZPR_GetLinkStat(link, &stat);
    unsigned frameErrors = 0, noAnswers = 0;
    ZPR_GetFrameErrCnt(link, &frameErrors);
    ZPR_GetNoAnswerCnt(link, &noAnswers);
    printf("link %d, frame errors %u, unanswered %u\n", stat, frameErrors, noAnswers);
    ZPR_Release(link);
    return 0;
}
