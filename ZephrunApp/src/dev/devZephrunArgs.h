// The device layer's shell arguments, taken as text and checked whole, so that nothing is cut
// to fit a type on the way (R7's shell cuts an int without a word; 3.14's refuses it). Checks
// chain and stop at the first refusal, whose one line fault() holds:
//
//     ArgCheck check;
//     check.name("link name", args[0]).number("port", args[2], 0, 65535, port);
//     if (!check.good())
//         reply("%s: %s\n", command, check.fault().c_str());
//
// An output is written only when its argument is good. A number or a time that is missing
// (the shell's null, or empty text) is 0, where 0 is allowed.
#ifndef INC_devZephrunArgs_H
#define INC_devZephrunArgs_H

#include <string>

namespace zephrunDev {

// The longest period of a poll, configured or planned, in ms: an hour.
const long longestPeriodMs = 3600000;

class ArgCheck {
public:
    // Decimal digits with an optional sign, or hexadecimal after 0x, from low to high; the
    // refusal names what it takes ("1 to 4"), or low to high.
    ArgCheck &number(const char *what, const char *text, long low, long high, long &value,
                     const char *allowed = nullptr);
    // Seconds as a decimal of at most three places ("2", "0.25", ".5"), into ms: 0 (the
    // command's own default), or lowMs to highMs.
    ArgCheck &seconds(const char *what, const char *text, unsigned lowMs, unsigned highMs,
                      unsigned &ms);
    // What a record's link text can name: one word of printable characters, no blank.
    ArgCheck &name(const char *what, const char *text);
    // A dotted IPv4 address that a device can have: not 0.0.0.0 or another of "this
    // network", not multicast, reserved or broadcast.
    ArgCheck &address(const char *what, const char *text);

    // A unit identifier that a link of the kind carries: 0 to 247, or 255 too on Modbus/TCP;
    // when required, a missing one is refused rather than 0.
    ArgCheck &unit(const char *what, const char *text, long &value, int kind = 0, bool required = false);
    // A serial device that exists and is a terminal. One that cannot be opened now (taken, not
    // permitted) passes: the link finds it down, with the reason, and tries it again.
    ArgCheck &serialDevice(const char *what, const char *text);
    // "BAUD:FORMAT[:ascii]", refused with the library's reason.
    ArgCheck &serialSettings(const char *text);

    // Refuses an argument that is missing, where 0 would otherwise stand for it.
    ArgCheck &given(const char *what, const char *text, const char *allowed);
    // Refuses the argument when holds is false: a rule beyond its range.
    ArgCheck &require(bool holds, const char *what, const char *text, const char *allowed);

    bool good() const { return fault_.empty(); }
    const std::string &fault() const { return fault_; }

private:
    bool refuse(const char *what, const char *text, const std::string &allowed);
    std::string fault_;
};

}  // namespace zephrunDev

#endif
