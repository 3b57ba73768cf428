/*
 * Converts between Modbus registers and values, driven by a table of register types built on first
 * use. Reads gather the registers into one 64-bit number, most significant part first, and
 * interpret it by kind. Writes check the value against the type, form the same kind of number and
 * spread it over the registers. For numbers, register and byte order matter only in those gather
 * and spread steps. Callers supply arrays of at least the type's width, or of count registers for
 * text; nothing here checks that.
 */
#include "devZephrunTypes.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace zephrunDev {

namespace {

// The base types; every one also comes with _BS, and those wider than a register with _SWAP
// and _SWAP_BS.
const struct {
    const char *name;
    ValueKind kind;
    unsigned width;
    // Both limits are 0 for the float and string rows, whose conversions do not consult them.
    int64_t min;
    uint64_t max;
} baseTypes[] = {
    {"INT16", kindSigned, 1, INT16_MIN, INT16_MAX},
    {"UINT16", kindUnsigned, 1, 0, UINT16_MAX},
    {"INT32", kindSigned, 2, INT32_MIN, INT32_MAX},
    {"UINT32", kindUnsigned, 2, 0, UINT32_MAX},
    {"INT64", kindSigned, 4, INT64_MIN, INT64_MAX},
    {"UINT64", kindUnsigned, 4, 0, UINT64_MAX},
    {"FLOAT32", kindFloat, 2, 0, 0},
    {"FLOAT64", kindFloat, 4, 0, 0},
    {"BCD", kindBcd, 1, 0, 9999},
    {"BCD32", kindBcd, 2, 0, 99999999},
    {"STRING", kindString, 1, 0, 0},
};

// The types point into the strings of names, so names must not change once types is filled, and a
// copied Table would still point into the original.
struct Table {
    std::vector<std::string> names;
    std::vector<RegisterType> types;

    Table()
    {
        // The index is a pair of flags: bit 0 is swap, bit 1 is byteSwap, so order 3 is _SWAP_BS.
        // One-register types skip the odd orders, having no register order to reverse.
        static const char *const suffixes[] = {"", "_SWAP", "_BS", "_SWAP_BS"};
        for (const auto &base : baseTypes)
            for (unsigned order = 0; order < 4; order++)
                if (base.width > 1 || !(order & 1))
                    names.push_back(std::string(base.name) + suffixes[order]);
        // A second pass, because growing names could move the strings and leave earlier c_str()
        // pointers dangling. Its loops and condition must match the first pass, or n pairs names
        // with the wrong types.
        size_t n = 0;
        for (const auto &base : baseTypes)
            for (unsigned order = 0; order < 4; order++)
                if (base.width > 1 || !(order & 1))
                    types.push_back(RegisterType{names[n++].c_str(), base.kind, base.width,
                                                 (order & 1) != 0, (order & 2) != 0, base.min,
                                                 base.max});
    }
};

// Never destroyed: records keep pointers to its types, and scan threads of some bases still
// process them while the process runs its exit handlers.
const Table &table()
{
    static const Table *instance = new Table;
    return *instance;
}

// Swapping twice restores the word (0xA5C3, 0xC3A5, 0xA5C3), so the same function serves reading
// and writing.
uint16_t inOrder(const RegisterType &type, uint16_t word)
{
    return type.byteSwap ? static_cast<uint16_t>((word << 8) | (word >> 8)) : word;
}

// Takes the low 16 bits first and fills from the least significant slot: 0x12345678 becomes
// 0x1234, 0x5678, or 0x5678, 0x1234 with swap. Bits above the type's width are dropped, which is
// what lets encode pass a sign-extended negative number.
void scatter(const RegisterType &type, uint64_t raw, uint16_t *words)
{
    for (unsigned n = 0; n < type.width; n++) {
        unsigned slot = type.swap ? n : type.width - 1 - n;
        words[slot] = inOrder(type, static_cast<uint16_t>(raw & 0xFFFF));
        raw >>= 16;
    }
}

unsigned bitCount(const RegisterType &type)
{
    return 16 * type.width;
}

}  // namespace

size_t registerTypeCount()
{
    return table().types.size();
}

const RegisterType &registerTypeAt(size_t n)
{
    // An index past the end throws std::out_of_range.
    return table().types.at(n);
}

const RegisterType *findRegisterType(const char *name)
{
    for (const RegisterType &type : table().types)
        if (name && strcmp(type.name, name) == 0)
            return &type;
    return nullptr;
}

const RegisterType &defaultRegisterType()
{
    // This is the first row of baseTypes in plain order; reordering that table changes the
    // default.
    return table().types[0];
}

double Number::asDouble() const
{
    return form == real ? d : form == signedInteger ? static_cast<double>(i) : static_cast<double>(u);
}

bool Number::toSigned(int64_t lo, int64_t hi, int64_t &out) const
{
    int64_t value;
    if (form == signedInteger) {
        value = i;
    } else if (form == unsignedInteger) {
        if (u > static_cast<uint64_t>(INT64_MAX))
            return false;
        value = static_cast<int64_t>(u);
    } else {
        // round() takes halves away from zero, and the limits apply to the result: for INT16,
        // 32767.4 fits as 32767 but 32767.5 becomes 32768 and is refused.
        double r = round(d);
        // 2^63 is the first double beyond int64_t; -2^63 itself fits.
        if (isnan(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
            return false;
        value = static_cast<int64_t>(r);
    }
    if (value < lo || value > hi)
        return false;
    out = value;
    return true;
}

bool Number::toUnsigned(uint64_t hi, uint64_t &out) const
{
    uint64_t value;
    if (form == signedInteger) {
        if (i < 0)
            return false;
        value = static_cast<uint64_t>(i);
    } else if (form == unsignedInteger) {
        value = u;
    } else {
        double r = round(d);
        // The test follows the rounding, so -0.4 becomes 0 and passes while -0.5 becomes -1 and
        // fails. The upper bound is 2^64, checked before the cast because an out-of-range cast is
        // undefined.
        if (isnan(r) || r < 0 || r >= 18446744073709551616.0)
            return false;
        value = static_cast<uint64_t>(r);
    }
    if (value > hi)
        return false;
    out = value;
    return true;
}

bool Number::toFloat32(float &out) const
{
    // Half a unit in the last place beyond FLT_MAX: from there on a double rounds to infinity
    // (the tie too, to even). Exact in a double.
    static const double limit = static_cast<double>(FLT_MAX) + ldexp(1.0, 103);
    double value = asDouble();
    if (isfinite(value) && fabs(value) >= limit)
        return false;
    out = static_cast<float>(value);
    return true;
}

uint64_t rawBits(const RegisterType &type, const uint16_t *words)
{
    uint64_t raw = 0;
    for (unsigned n = 0; n < type.width; n++)
        raw = (raw << 16) | inOrder(type, words[type.swap ? type.width - 1 - n : n]);
    return raw;
}

bool decode(const RegisterType &type, const uint16_t *words, Number &value)
{
    uint64_t raw = rawBits(type, words);
    switch (type.kind) {
    case kindSigned: {
        // Sign-extended from the type's own width.
        uint64_t sign = UINT64_C(1) << (bitCount(type) - 1);
        // For INT16 holding 0xFFFE, the XOR with 0x8000 gives 0x7FFE, and subtracting 0x8000 wraps
        // to -2.
        value = Number::fromSigned(static_cast<int64_t>((raw ^ sign) - sign));
        return true;
    }
    case kindUnsigned:
        value = Number::fromUnsigned(raw);
        return true;
    case kindFloat:
        if (type.width == 2) {
            uint32_t bits32 = static_cast<uint32_t>(raw);
            float f;
            memcpy(&f, &bits32, sizeof f);
            value = Number::fromDouble(f);
        } else {
            double f;
            memcpy(&f, &raw, sizeof f);
            value = Number::fromDouble(f);
        }
        return true;
    case kindBcd: {
        uint64_t number = 0;
        // Goes from the top digit down, so 0x1234 yields 1234. The shift is signed so that the
        // loop can end below zero.
        for (int shift = static_cast<int>(bitCount(type)) - 4; shift >= 0; shift -= 4) {
            unsigned digit = (raw >> shift) & 0xF;
            if (digit > 9)
                return false;
            number = number * 10 + digit;
        }
        value = Number::fromUnsigned(number);
        return true;
    }
    case kindString:
        break;
    }
    return false;
}

bool encode(const RegisterType &type, const Number &value, uint16_t *words)
{
    uint64_t raw = 0;
    switch (type.kind) {
    case kindSigned: {
        int64_t number;
        if (!value.toSigned(type.min, static_cast<int64_t>(type.max), number))
            return false;
        raw = static_cast<uint64_t>(number);  // two's complement: the low bits are the value
        break;
    }
    case kindUnsigned:
        if (!value.toUnsigned(type.max, raw))
            return false;
        break;
    case kindFloat: {
        double d = value.asDouble();
        if (type.width == 2) {
            float f;
            if (!value.toFloat32(f))
                return false;
            uint32_t bits32;
            memcpy(&bits32, &f, sizeof bits32);
            raw = bits32;
        } else {
            memcpy(&raw, &d, sizeof raw);
        }
        break;
    }
    case kindBcd: {
        uint64_t number;
        if (!value.toUnsigned(type.max, number))
            return false;
        // Places decimal digits from the lowest nibble up: 1234 becomes 0x1234. The limit checked
        // above keeps the digits within the type's width.
        for (unsigned shift = 0; number; shift += 4, number /= 10)
            raw |= (number % 10) << shift;
        break;
    }
    case kindString:
        return false;
    }
    // The registers are first written here, after every check, so a refusal leaves them untouched.
    scatter(type, raw, words);
    return true;
}

bool decodeBits(const RegisterType &type, const uint16_t *words, uint64_t &bits)
{
    if (type.kind != kindBcd) {
        bits = rawBits(type, words);
        return true;
    }
    Number value;
    if (!decode(type, words, value))
        return false;
    // Reading u directly relies on decode returning BCD numbers in unsigned form.
    bits = value.u;
    return true;
}

bool registerMasks(const RegisterType &type, uint64_t mask, uint16_t *words)
{
    // isInteger() counts BCD as an integer, hence the separate test.
    if (type.kind == kindBcd || !type.isInteger())
        return false;
    scatter(type, mask, words);
    return true;
}

unsigned valueBits(const RegisterType &type)
{
    return bitCount(type);
}

bool encodeBits(const RegisterType &type, uint64_t bits, uint16_t *words)
{
    if (type.kind == kindBcd)
        return encode(type, Number::fromUnsigned(bits), words);
    // Only the width is checked, not the range, so INT16 accepts 0xFFFF as a pattern. The width
    // test comes first because shifting a 64-bit number by 64 is undefined.
    if (!type.isInteger() || (type.width < 4 && bits >> bitCount(type)))
        return false;
    scatter(type, bits, words);
    return true;
}

bool decodeBit(const RegisterType &type, const uint16_t *words, unsigned bit, unsigned &value)
{
    uint64_t bits;
    if (bit >= bitCount(type) || !decodeBits(type, words, bits))
        return false;
    value = static_cast<unsigned>((bits >> bit) & 1U);
    return true;
}

bool replaceBits(const RegisterType &type, uint64_t mask, uint64_t bits, uint16_t *words)
{
    uint64_t value;
    if (!decodeBits(type, words, value))
        return false;
    // The merged number is checked again as a whole: setting bit 4 of a BCD register holding 9984
    // would give 10000, which is refused. Float types are refused here too.
    return encodeBits(type, (value & ~mask) | (bits & mask), words);
}

std::string decodeText(const RegisterType &type, const uint16_t *words, unsigned count)
{
    std::string text;
    for (unsigned n = 0; n < count; n++) {
        uint16_t word = inOrder(type, words[n]);
        char pair[2] = {static_cast<char>(word >> 8), static_cast<char>(word & 0xFF)};
        for (char c : pair) {
            if (c == '\0')
                return text;
            text += c;
        }
    }
    return text;
}

bool encodeText(const RegisterType &type, const char *text, unsigned count, uint16_t *words)
{
    size_t length = strlen(text);
    // Text may fill the registers exactly, with no NUL after it: four characters fit two
    // registers.
    if (length > 2 * static_cast<size_t>(count))
        return false;
    for (unsigned n = 0; n < count; n++) {
        // An odd length leaves the last low byte 0, so "ABC" becomes 0x4142, 0x4300. The unsigned
        // casts keep characters above 0x7F from sign-extending into the other byte.
        unsigned char high = 2 * n < length ? static_cast<unsigned char>(text[2 * n]) : 0;
        unsigned char low = 2 * n + 1 < length ? static_cast<unsigned char>(text[2 * n + 1]) : 0;
        words[n] = inOrder(type, static_cast<uint16_t>((high << 8) | low));
    }
    return true;
}

}  // namespace zephrunDev
