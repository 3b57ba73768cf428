// A serial port's settings: "BAUD:FORMAT[:ascii]" read into ZPR_SerialSettings, and what they
// mean for the terminal (its speed constant) and on the wire (one character's time).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>

#include "ZephrunLinkOwn.h"
#include "ZephrunSerialOwn.h"

namespace {

struct Speed {
    unsigned baud;
    speed_t constant;
};

// The speeds a Linux terminal can be set to.
const Speed speeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

struct Format {
    const char *name;
    unsigned char dataBits;
    char parity;
    unsigned char stopBits;
};

const Format formats[] = {
    {"8N1", 8, 'N', 1}, {"8E1", 8, 'E', 1}, {"8O1", 8, 'O', 1}, {"8N2", 8, 'N', 2},
    {"7E1", 7, 'E', 1}, {"7O1", 7, 'O', 1}, {"7N2", 7, 'N', 2},
};

// Returns -1 so that a caller can refuse in one statement. The format must take exactly one
// string, which is why fixed messages end in %s and pass an empty one. A null or zero-sized buffer
// gets no text, and a small one a truncated text.
int refuse(char *why, int whyLen, const char *fmt, const char *what)
{
    if (why && whyLen > 0)
        snprintf(why, static_cast<size_t>(whyLen), fmt, what);
    return -1;
}

}  // namespace

// Only an exact match counts, with no rounding to a near speed; on false *constant is left
// unwritten.
bool zprSerialSpeed(unsigned baud, speed_t *constant)
{
    for (size_t i = 0; i < sizeof speeds / sizeof speeds[0]; i++)
        if (speeds[i].baud == baud) {
            *constant = speeds[i].constant;
            return true;
        }
    return false;
}

int64_t zprCharacterUs(const ZPR_SerialSettings &settings)
{
    // The leading 1 is the start bit: 8N1 makes 10 bits and 8E1 makes 11.
    unsigned bits = 1u + settings.dataBits + (settings.parity != 'N' ? 1u : 0u) + settings.stopBits;
    // Rounds up, so that a wait is not shorter than the character: 10 bits at 9600 baud take
    // 1041.67 us and give 1042. The baud must not be 0.
    return (static_cast<int64_t>(bits) * 1000000 + settings.baud - 1) / settings.baud;
}

// Cuts a copy of the text at its colons, then checks baud, format and mode in that order. The
// settings are written only after every check has passed, so a refusal leaves them as they were.
int ZPR_ParseSerialSettings(const char *text, ZPR_SerialSettings *settings, char *why,
                            int whyLen)
{
    if (!text || !*text)
        return refuse(why, whyLen, "no serial settings given%s", "");
    if (!settings)
        return refuse(why, whyLen, "no place for the serial settings%s", "");
    char copy[64];
    if (strlen(text) >= sizeof copy)
        return refuse(why, whyLen, "serial settings '%.40s...' are too long", text);
    strcpy(copy, text);
    // For "9600:8N1:ascii" the two cuts leave "9600" in copy, "8N1" in format and "ascii" in mode.
    char *format = strchr(copy, ':');
    if (!format)
        return refuse(why, whyLen, "serial settings '%s' are not BAUD:FORMAT[:ascii]", text);
    *format++ = '\0';
    char *mode = strchr(format, ':');
    if (mode)
        *mode++ = '\0';

    char *end = 0;
    // strtoul alone would accept leading blanks or a sign; without a first digit it is not called,
    // and end stays null for the test below.
    unsigned long baud = copy[0] >= '0' && copy[0] <= '9' ? strtoul(copy, &end, 10) : 0;
    speed_t constant;
    // The upper bound comes before the cast, which could otherwise shorten a huge number to a
    // valid baud.
    if (!end || *end || baud > 4000000 || !zprSerialSpeed(static_cast<unsigned>(baud), &constant))
        return refuse(why, whyLen, "baud '%s' is not one a serial port can be set to", copy);
    const Format *found = 0;
    for (size_t i = 0; i < sizeof formats / sizeof formats[0]; i++)
        if (strcmp(formats[i].name, format) == 0)
            found = &formats[i];
    if (!found)
        return refuse(why, whyLen, "format '%s' is not one of 8N1 8E1 8O1 8N2 7E1 7O1 7N2",
                      format);
    // A second colon with nothing after it gives an empty mode, which is refused too.
    if (mode && strcmp(mode, "ascii") != 0)
        return refuse(why, whyLen, "mode '%s' is not ascii (RTU is the default)", mode);

    settings->baud = static_cast<unsigned>(baud);
    settings->dataBits = found->dataBits;
    settings->parity = found->parity;
    settings->stopBits = found->stopBits;
    settings->ascii = mode ? 1 : 0;
    return 0;
}
