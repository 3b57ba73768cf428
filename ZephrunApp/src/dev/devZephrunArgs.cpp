/*
 * Checks shell arguments given as text and converts them, keeping the first refusal as a line for
 * the user. Each check returns the same ArgCheck, so calls chain; an empty fault_ means good, and
 * once it is set the later checks leave it and their outputs alone. Numbers go through
 * wholeNumber, which takes the whole text or nothing, and are compared with their range before
 * they are narrowed. Refusals are worded by refuse, except for serial settings, whose reason comes
 * from the library's parser.
 */
#include "devZephrunArgs.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Zephrun.h"

namespace zephrunDev {

namespace {

bool missing(const char *text)
{
    return !text || !*text;
}

// The whole text as a number within long long; false for anything else.
bool wholeNumber(const char *text, long long &value)
{
    // Steps over one sign; text must not be null, which number() makes sure of by testing
    // missing() first.
    const char *digits = text + (*text == '-' || *text == '+');
    bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const char *first = hex ? digits + 2 : digits;
    if (!*first)
        return false;
    // Each character is tested beforehand because strtoull alone would accept blanks, a second
    // sign or a second 0x, as in "0x0x10". A lone sign or "0x" was refused above.
    for (const char *c = first; *c; c++)
        if (!(hex ? isxdigit(static_cast<unsigned char>(*c)) : isdigit(static_cast<unsigned char>(*c))))
            return false;
    errno = 0;
    unsigned long long magnitude = strtoull(first, nullptr, hex ? 16 : 10);
    // The limit is the largest long long, so the negation below cannot overflow; the one more
    // negative value, -2^63, is refused with the rest.
    if (errno != 0 || magnitude > 0x7FFFFFFFFFFFFFFFull)
        return false;
    value = *text == '-' ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

std::string range(long low, long high)
{
    return std::to_string(low) + " to " + std::to_string(high);
}

std::string secondsText(unsigned ms)
{
    std::string text = std::to_string(ms / 1000);
    unsigned fraction = ms % 1000;
    if (fraction) {
        // Adding 1000 keeps the leading zeros: for 2050 ms the fraction 50 becomes "1050", then
        // "050", then "05", giving "2.05".
        std::string digits = std::to_string(1000 + fraction).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

}  // namespace

bool ArgCheck::refuse(const char *what, const char *text, const std::string &allowed)
{
    if (missing(text))
        fault_ = std::string("missing ") + what + " (" + allowed + ")";
    else
        fault_ = std::string("bad ") + what + " '" + text + "' (" + allowed + ")";
    return false;
}

ArgCheck &ArgCheck::number(const char *what, const char *text, long low, long high, long &value,
                           const char *allowed)
{
    if (!good())
        return *this;
    long long taken = 0;
    // A missing text leaves taken at 0, which must still lie within the range: for 1 to 4 it is
    // refused, for 0 to 65535 it yields 0.
    if ((missing(text) || wholeNumber(text, taken)) && taken >= low && taken <= high)
        value = static_cast<long>(taken);
    else
        refuse(what, text, allowed ? allowed : range(low, high));
    return *this;
}

ArgCheck &ArgCheck::given(const char *what, const char *text, const char *allowed)
{
    return require(!missing(text), what, text, allowed);
}

ArgCheck &ArgCheck::unit(const char *what, const char *text, long &value, int kind, bool required)
{
    const char *allowed = kind == ZPR_KIND_TCP ? "0 to 247 or 255" : "0 to 247";
    // Must come before number(), which would read a missing unit as 0.
    if (required)
        given(what, text, allowed);
    return number(what, text, 0, 255, value, allowed).require(ZPR_UNIT_FITS(kind, value), what, text, allowed);
}

ArgCheck &ArgCheck::serialDevice(const char *what, const char *text)
{
    if (!good())
        return *this;
    struct stat status;
    if (missing(text) || stat(text, &status) != 0) {
        refuse(what, text, std::string("a serial device: ") + (missing(text) ? "none given" : strerror(errno)));
        return *this;
    }
    // Anything but a character device is turned away unopened. stat follows symbolic links, so a
    // link to a device is judged by its target.
    bool terminal = S_ISCHR(status.st_mode);
    if (terminal) {
        // Opened without waiting for a modem line and without becoming the IOC's terminal.
        int fd = open(text, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            terminal = isatty(fd) != 0;
            close(fd);
        }
    }
    if (!terminal)
        refuse(what, text, "a serial device: not a terminal");
    return *this;
}

ArgCheck &ArgCheck::serialSettings(const char *text)
{
    if (!good())
        return *this;
    // The parsed settings are dropped; the call is made for its verdict and its reason.
    ZPR_SerialSettings settings;
    char why[120];
    if (ZPR_ParseSerialSettings(text, &settings, why, sizeof why) != 0)
        fault_ = why;
    return *this;
}

ArgCheck &ArgCheck::require(bool holds, const char *what, const char *text, const char *allowed)
{
    // good() comes first so that an earlier refusal keeps its text.
    if (good() && !holds)
        refuse(what, text, allowed);
    return *this;
}

ArgCheck &ArgCheck::seconds(const char *what, const char *text, unsigned lowMs, unsigned highMs,
                            unsigned &ms)
{
    if (!good())
        return *this;
    unsigned long long taken = 0;
    bool whole = true;
    if (!missing(text)) {
        const char *c = text;
        unsigned digits = 0, places = 0;
        // Stops once taken passes highMs, which keeps the arithmetic far from overflow however
        // many digits follow; such a value is then refused for its leftover digits or its size.
        for (; isdigit(static_cast<unsigned char>(*c)) && taken <= highMs; c++, digits++)
            taken = taken * 10 + static_cast<unsigned>(*c - '0');
        taken *= 1000;
        if (*c == '.')
            for (c++; isdigit(static_cast<unsigned char>(*c)) && places < 3; c++, places++, digits++)
                taken += static_cast<unsigned>(*c - '0') * (places == 0 ? 100u : places == 1 ? 10u : 1u);
        whole = digits > 0 && *c == '\0';
    }
    // Zero passes even below lowMs, whether typed or from a missing text.
    if (whole && (taken == 0 || (taken >= lowMs && taken <= highMs)))
        ms = static_cast<unsigned>(taken);
    else
        refuse(what, text, secondsText(lowMs) + " to " + secondsText(highMs) + " s, at most 3 decimals");
    return *this;
}

ArgCheck &ArgCheck::name(const char *what, const char *text)
{
    if (!good())
        return *this;
    bool whole = !missing(text);
    // A blank would split the name in parseAddress, which cuts the link text into words. For a
    // null text whole is already false, so c is not read.
    for (const char *c = text; whole && *c; c++)
        whole = isgraph(static_cast<unsigned char>(*c)) != 0;
    if (!whole)
        refuse(what, text, "one word of printable characters, as a link text names it");
    return *this;
}

ArgCheck &ArgCheck::address(const char *what, const char *text)
{
    if (!good())
        return *this;
    struct in_addr ip;
    bool usable = !missing(text) && inet_pton(AF_INET, text, &ip) == 1;
    if (usable) {
        unsigned first = ntohl(ip.s_addr) >> 24;
        usable = first != 0 && first < 224;
    }
    if (!usable)
        refuse(what, text, "a device's dotted IPv4 address");
    return *this;
}

}  // namespace zephrunDev
