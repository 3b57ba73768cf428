// The device layer's register types, on their own: how values lie in registers in every byte
// order, with the limits of each type.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

#include "devZephrunTypes.h"

using namespace zephrunDev;

namespace {

// Every name the table holds, in its order, and nothing else.
TEST(DevTypes, ShouldHoldEveryBaseTypeInEveryOrderItAllows)
{
    const std::vector<std::string> names = {
        "INT16", "INT16_BS", "UINT16", "UINT16_BS",
        "INT32", "INT32_SWAP", "INT32_BS", "INT32_SWAP_BS",
        "UINT32", "UINT32_SWAP", "UINT32_BS", "UINT32_SWAP_BS",
        "INT64", "INT64_SWAP", "INT64_BS", "INT64_SWAP_BS",
        "UINT64", "UINT64_SWAP", "UINT64_BS", "UINT64_SWAP_BS",
        "FLOAT32", "FLOAT32_SWAP", "FLOAT32_BS", "FLOAT32_SWAP_BS",
        "FLOAT64", "FLOAT64_SWAP", "FLOAT64_BS", "FLOAT64_SWAP_BS",
        "BCD", "BCD_BS", "BCD32", "BCD32_SWAP", "BCD32_BS", "BCD32_SWAP_BS",
        "STRING", "STRING_BS",
    };
    std::vector<std::string> have;
    for (size_t n = 0; n < registerTypeCount(); n++) {
        const RegisterType &type = registerTypeAt(n);
        have.push_back(type.name);
        // Compares addresses, not contents: a lookup has to return the table's own entry, which
        // also fails if two entries share a name.
        EXPECT_EQ(&type, findRegisterType(type.name)) << type.name;
        std::string name = type.name;
        EXPECT_EQ(type.swap, name.find("_SWAP") != std::string::npos) << name;
        // _BS has to end the name, while _SWAP may stand before it, as in INT32_SWAP_BS. The size
        // check keeps the subtraction from wrapping on a name shorter than the suffix.
        EXPECT_EQ(type.byteSwap, name.size() > 3 && name.compare(name.size() - 3, 3, "_BS") == 0) << name;
    }
    // The vectors are compared element by element, so a new type must be added to the list above
    // at the same place as in the table.
    EXPECT_EQ(names, have);
    EXPECT_STREQ("INT16", defaultRegisterType().name);
    EXPECT_EQ(nullptr, findRegisterType(nullptr));
    // The lookup is case-sensitive.
    EXPECT_EQ(nullptr, findRegisterType("int16"));
}

// The bytes of a value, most significant first, as letters: A is 0x11, B 0x22, ...
std::vector<uint16_t> wordsOf(const std::string &letters)
{
    std::vector<uint16_t> words;
    // Each pair of letters makes one register, the first letter in the high byte: "AB" gives
    // 0x1122 and "CD" gives 0x3344. The number of letters has to be even.
    for (size_t n = 0; n < letters.size(); n += 2)
        words.push_back(static_cast<uint16_t>((letters[n] - 'A' + 1) * 0x11 << 8 |
                                              (letters[n + 1] - 'A' + 1) * 0x11));
    return words;
}

// Gives the byte order a type must have in its registers. The row comes from the width, 1, 2 or 4
// registers giving 0, 1 or 2; the column adds 1 for swap and 2 for byteSwap. INT32_SWAP_BS takes
// row 1, column 3, "DCBA", which wordsOf() turns into 0x4433, 0x2211. The empty cells belong to a
// swapped single register, which the table does not have.
std::string orderOf(const RegisterType &type)
{
    static const char *const orders[3][4] = {
        {"AB", "", "BA", ""},
        {"ABCD", "CDAB", "BADC", "DCBA"},
        {"ABCDEFGH", "GHEFCDAB", "BADCFEHG", "HGFEDCBA"},
    };
    return orders[type.width / 2][(type.swap ? 1 : 0) + (type.byteSwap ? 2 : 0)];
}

// Every numeric type in every order: the registers of a value whose bytes all differ.
TEST(DevTypes, ShouldLayBytesOutInTheOrderOfTheTypeName)
{
    // The top bit is clear and the leading bytes make an ordinary number as a float, neither NaN
    // nor infinity, so decoding and encoding again gives back the same bits in the integer and
    // float types alike.
    const uint64_t raw = UINT64_C(0x1122334455667788);
    for (size_t n = 0; n < registerTypeCount(); n++) {
        const RegisterType &type = registerTypeAt(n);
        // Text has no numeric value, and BCD reads its nibbles as decimal digits; both have cases
        // of their own below.
        if (type.kind == kindString || type.kind == kindBcd)
            continue;
        std::vector<uint16_t> want = wordsOf(orderOf(type));
        // Keeps the leading 16 bits per register: a width of 2 shifts by 32 and leaves 0x11223344,
        // a width of 4 shifts by 0 and keeps all.
        uint64_t bits = raw >> (64 - 16 * type.width);
        EXPECT_EQ(bits, rawBits(type, want.data())) << type.name;
        Number value;
        ASSERT_TRUE(decode(type, want.data(), value)) << type.name;
        // No expected register is 0x5555, so one that encode() failed to write would show in the
        // comparison.
        std::vector<uint16_t> words(type.width, 0x5555);
        ASSERT_TRUE(encode(type, value, words.data())) << type.name;
        EXPECT_EQ(want, words) << type.name;
    }
}

// The words stand in register order, lowest address first. The expected values are all exact in a
// double, so they can be compared without a tolerance.
struct ValueCase {
    const char *type;
    std::vector<uint16_t> words;
    double value;
};

TEST(DevTypes, ShouldDecodeWhatTheDeviceHolds)
{
    // 0xA5C3 is 42435 unsigned and 42435 - 65536 = -23101 signed. FLOAT32_SWAP holds the low word
    // first: 0x0000, 0xBE80 is read as 0xBE800000, which is -0.25.
    const ValueCase cases[] = {
        {"INT16", {0xA5C3}, -23101},
        {"INT16_BS", {0xC3A5}, -23101},
        {"UINT16", {0xA5C3}, 42435},
        {"INT32", {0xFFFE, 0x7960}, -100000},
        {"UINT32", {0xB2D0, 0x5E00}, 3000000000.0},
        {"INT64", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, -2},
        {"UINT64", {0x8000, 0, 0, 0}, 9223372036854775808.0},
        {"FLOAT32", {0x3FC0, 0x0000}, 1.5},
        {"FLOAT32_SWAP", {0x0000, 0xBE80}, -0.25},
        {"FLOAT64", {0xC004, 0, 0, 0}, -2.5},
        {"BCD", {0x1234}, 1234},
        {"BCD_BS", {0x3412}, 1234},
        {"BCD32", {0x9876, 0x5432}, 98765432},
        {"BCD32_SWAP", {0x5432, 0x9876}, 98765432},
    };
    for (const ValueCase &c : cases) {
        // The result is dereferenced unchecked, so a name in the case table must be one the type
        // table holds.
        const RegisterType &type = *findRegisterType(c.type);
        Number value;
        ASSERT_TRUE(decode(type, c.words.data(), value)) << c.type;
        // Only the float types may give a Number in floating form; integers and BCD stay integers.
        EXPECT_EQ(type.kind == kindFloat, value.isFloat()) << c.type;
        EXPECT_EQ(c.value, value.asDouble()) << c.type;
    }
}

struct BitsCase {
    const char *type;
    std::vector<uint16_t> words;
    uint64_t bits;
};

// Bit patterns are never sign-extended, and go back as they came.
TEST(DevTypes, ShouldTakeBitPatternsAsTheRegistersHoldThem)
{
    // INT32 with its top bit set gives 0x80000001, not 0xFFFFFFFF80000001. BCD is the exception to
    // the plain copy: its bits are those of the decoded number, so 0x1234 gives decimal 1234,
    // which is 0x4D2.
    const BitsCase cases[] = {
        {"INT16", {0xA5C3}, 0xA5C3},
        {"INT16_BS", {0xC3A5}, 0xA5C3},
        {"UINT16", {0x8000}, 0x8000},
        {"INT32", {0x8000, 0x0001}, 0x80000001u},
        {"INT32_SWAP", {0x0001, 0x8000}, 0x80000001u},
        {"BCD", {0x1234}, 1234},
    };
    for (const BitsCase &c : cases) {
        const RegisterType &type = *findRegisterType(c.type);
        uint64_t bits = 0;
        ASSERT_TRUE(decodeBits(type, c.words.data(), bits)) << c.type;
        EXPECT_EQ(c.bits, bits) << c.type;
        std::vector<uint16_t> words(type.width, 0);
        ASSERT_TRUE(encodeBits(type, c.bits, words.data())) << c.type;
        EXPECT_EQ(c.words, words) << c.type;
    }
    uint16_t words[2] = {0x5555, 0x5555};
    // Each value is the first that no longer fits: 17 bits for one register, 33 bits for two, and
    // five digits for a BCD register of four. A refusal must not write even part of the value.
    EXPECT_FALSE(encodeBits(*findRegisterType("INT16"), 0x10000, words));
    EXPECT_FALSE(encodeBits(*findRegisterType("UINT32"), UINT64_C(0x100000000), words));
    EXPECT_FALSE(encodeBits(*findRegisterType("BCD"), 10000, words));
    EXPECT_EQ(0x5555, words[0]);
    uint16_t bad = 0x00A0;
    uint64_t bits;
    EXPECT_FALSE(decodeBits(*findRegisterType("BCD"), &bad, bits));
}

struct BitCase {
    const char *type;
    uint16_t word;   // as the device holds it
    unsigned bit;
    unsigned value;  // bit n of the value as the type reads it
    uint16_t flipped;  // the register with that bit changed and the others kept
};

// A bit numbers the value as its type reads it: UINT16_BS registers holding 0xC3A5 hold
// 0xA5C3, whose bits 1, 9 and 14 are 1, 0 and 0 (those of 0xC3A5 are 0, 1 and 1).
TEST(DevTypes, ShouldNumberTheBitsOfARegisterInTheValueAsItsTypeReadsIt)
{
    // For UINT16_BS bit 1, the register 0xC3A5 reads as 0xA5C3; clearing the bit gives 0xA5C1,
    // stored as 0xC1A5. For BCD the bit is taken from the number: 1234 has bit 1 set, and without
    // it is 1232, stored as 0x1232.
    const BitCase cases[] = {
        {"UINT16_BS", 0xC3A5, 1, 1, 0xC1A5},  {"UINT16_BS", 0xC3A5, 9, 0, 0xC3A7},
        {"UINT16_BS", 0xC3A5, 14, 0, 0xC3E5}, {"INT16_BS", 0xC3A5, 1, 1, 0xC1A5},
        {"INT16_BS", 0xC3A5, 9, 0, 0xC3A7},   {"INT16_BS", 0xC3A5, 14, 0, 0xC3E5},
        {"UINT16", 0xA5C3, 1, 1, 0xA5C1},     {"INT16", 0xA5C3, 9, 0, 0xA7C3},
        {"INT16", 0xA5C3, 15, 1, 0x25C3},     {"BCD", 0x1234, 1, 1, 0x1232},
    };
    for (const BitCase &c : cases) {
        const RegisterType &type = *findRegisterType(c.type);
        // Starts at 7, which no bit can be, so a call that succeeds without storing a result is
        // noticed.
        unsigned value = 7;
        ASSERT_TRUE(decodeBit(type, &c.word, c.bit, value)) << c.type << " bit " << c.bit;
        EXPECT_EQ(c.value, value) << c.type << " bit " << c.bit;
        uint16_t word = c.word;
        uint64_t mask = UINT64_C(1) << c.bit;
        // The mask selects the bits to change and the next argument holds their new values in
        // place, so passing 0 clears a set bit and passing the mask sets a clear one.
        ASSERT_TRUE(replaceBits(type, mask, c.value ? 0 : mask, &word)) << c.type << " bit " << c.bit;
        EXPECT_EQ(c.flipped, word) << c.type << " bit " << c.bit;
    }
    // A bit beyond the register, a BCD register that holds no number, and a BCD result beyond
    // 9999 are refused, the register left as it was.
    uint16_t word = 0x1234;
    unsigned value;
    EXPECT_FALSE(decodeBit(*findRegisterType("UINT16"), &word, 16, value));
    // Setting bit 14 would make 1234 + 16384 = 17618, more than four BCD digits hold.
    EXPECT_FALSE(replaceBits(*findRegisterType("BCD"), 1U << 14, 1U << 14, &word));
    EXPECT_EQ(0x1234, word);
    const uint16_t notBcd = 0x12A4;
    EXPECT_FALSE(decodeBit(*findRegisterType("BCD"), &notBcd, 0, value));
}

TEST(DevTypes, ShouldRefuseBcdWithANibbleAboveNine)
{
    // The bad nibble stands in the middle, at the front, and in the last digit of the second
    // register, so checking the first register alone is not enough.
    for (const ValueCase &c : {ValueCase{"BCD", {0x12A4}, 0}, ValueCase{"BCD", {0xF000}, 0},
                               ValueCase{"BCD32", {0x0000, 0x000A}, 0}}) {
        Number value;
        EXPECT_FALSE(decode(*findRegisterType(c.type), c.words.data(), value)) << c.type;
    }
}

struct LimitCase {
    const char *base;
    Number min, max, belowMin, aboveMax;
};

// The limits of every integer type in every order: both ends round trip, one beyond is refused
// and leaves the registers as they were.
TEST(DevTypes, ShouldHoldTheLimitsOfEveryIntegerTypeAndRefuseOneBeyond)
{
    // Below INT64_MIN and above UINT64_MAX no 64-bit integer exists, so those two cases go in as
    // doubles: -1e19, and 2^64, which a double holds exactly.
    const LimitCase cases[] = {
        {"INT16", Number::fromSigned(-32768), Number::fromSigned(32767), Number::fromSigned(-32769),
         Number::fromSigned(32768)},
        {"UINT16", Number::fromSigned(0), Number::fromSigned(65535), Number::fromSigned(-1),
         Number::fromSigned(65536)},
        {"INT32", Number::fromSigned(INT32_MIN), Number::fromSigned(INT32_MAX),
         Number::fromSigned(INT64_C(-2147483649)), Number::fromSigned(INT64_C(2147483648))},
        {"UINT32", Number::fromSigned(0), Number::fromUnsigned(UINT32_MAX), Number::fromSigned(-1),
         Number::fromUnsigned(UINT64_C(4294967296))},
        {"INT64", Number::fromSigned(INT64_MIN), Number::fromSigned(INT64_MAX),
         Number::fromDouble(-1e19), Number::fromUnsigned(UINT64_C(9223372036854775808))},
        {"UINT64", Number::fromSigned(0), Number::fromUnsigned(UINT64_MAX), Number::fromSigned(-1),
         Number::fromDouble(18446744073709551616.0)},
        {"BCD", Number::fromSigned(0), Number::fromSigned(9999), Number::fromSigned(-1),
         Number::fromSigned(10000)},
        {"BCD32", Number::fromSigned(0), Number::fromSigned(99999999), Number::fromSigned(-1),
         Number::fromSigned(100000000)},
    };
    for (const LimitCase &c : cases) {
        for (const char *suffix : {"", "_SWAP", "_BS", "_SWAP_BS"}) {
            std::string name = std::string(c.base) + suffix;
            const RegisterType *type = findRegisterType(name.c_str());
            if (!type)
                continue;  // a 16-bit type has no _SWAP
            for (const Number &fits : {c.min, c.max}) {
                std::vector<uint16_t> words(type->width, 0);
                ASSERT_TRUE(encode(*type, fits, words.data())) << name << " " << fits.asDouble();
                Number back;
                ASSERT_TRUE(decode(*type, words.data(), back)) << name;
                // As doubles INT64_MAX and its neighbour both round to 2^63, so this check alone
                // cannot tell them apart. The integer checks below apply where both numbers have
                // the same form; where the forms differ, this one stands alone.
                EXPECT_EQ(fits.asDouble(), back.asDouble()) << name;
                // Exactly, beyond the double's 53 bits.
                if (back.form == Number::signedInteger && fits.form == Number::signedInteger) {
                    EXPECT_EQ(fits.i, back.i) << name;
                }
                if (back.form == Number::unsignedInteger && fits.form == Number::unsignedInteger) {
                    EXPECT_EQ(fits.u, back.u) << name;
                }
            }
            for (const Number &beyond : {c.belowMin, c.aboveMax}) {
                std::vector<uint16_t> words(type->width, 0x5555);
                EXPECT_FALSE(encode(*type, beyond, words.data())) << name << " " << beyond.asDouble();
                EXPECT_EQ(std::vector<uint16_t>(type->width, 0x5555), words) << name;
            }
        }
    }
}

TEST(DevTypes, ShouldRoundFloatsIntoIntegerTypesAndRefuseWhatNoTypeHolds)
{
    // Rounding comes before the range check: -2.6 becomes -3, which is 0xFFFD, and 32767.4 becomes
    // 32767 and fits, while 32767.5 becomes 32768 and is refused. For the same reason -0.6 is too
    // low for UINT64, as it rounds to -1. NaN has no integer value.
    const RegisterType &int16 = *findRegisterType("INT16");
    uint16_t word = 0;
    EXPECT_TRUE(encode(int16, Number::fromDouble(-2.6), &word));
    EXPECT_EQ(0xFFFD, word);
    EXPECT_TRUE(encode(int16, Number::fromDouble(32767.4), &word));
    EXPECT_EQ(0x7FFF, word);
    EXPECT_FALSE(encode(int16, Number::fromDouble(32767.5), &word));
    EXPECT_FALSE(encode(int16, Number::fromDouble(NAN), &word));
    EXPECT_FALSE(encode(*findRegisterType("UINT64"), Number::fromDouble(-0.6), &word));

    const RegisterType &float32 = *findRegisterType("FLOAT32");
    // Four registers, because the same buffer takes a FLOAT64 at the end.
    uint16_t words[4] = {0, 0, 0, 0};
    EXPECT_TRUE(encode(float32, Number::fromSigned(3), words));
    Number back;
    ASSERT_TRUE(decode(float32, words, back));
    EXPECT_EQ(3.0, back.d);
    EXPECT_FALSE(encode(float32, Number::fromDouble(1e39), words));
    // What rounds to the largest float is sent as it (FLT_MAX as printed to 8 digits, and
    // the last double below the midpoint to infinity); the midpoint and beyond are refused.
    const double midpoint = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    // The largest float is 0x7F7FFFFF, so an accepted edge has 0x7F7F, or 0xFF7F when negative, in
    // the first register and 0xFFFF in the second.
    const struct {
        double value;
        bool fits;
        uint16_t high;
    } edges[] = {
        {3.4028235e38, true, 0x7F7F},   {-3.4028235e38, true, 0xFF7F},
        {nextafter(midpoint, 0), true, 0x7F7F}, {midpoint, false, 0},
        {-midpoint, false, 0},          {3.4028236e38, false, 0},
    };
    for (const auto &edge : edges) {
        uint16_t pair[2] = {0x5555, 0x5555};
        EXPECT_EQ(edge.fits, encode(float32, Number::fromDouble(edge.value), pair)) << edge.value;
        if (edge.fits) {
            EXPECT_EQ(edge.high, pair[0]) << edge.value;
            EXPECT_EQ(0xFFFF, pair[1]) << edge.value;
        } else {
            EXPECT_EQ(0x5555, pair[0]) << edge.value;
        }
        // toFloat32() has to draw the line at the same place as encode().
        float f = 0;
        EXPECT_EQ(edge.fits, Number::fromDouble(edge.value).toFloat32(f)) << edge.value;
    }
    // Infinity given as such is sent, unlike a finite value too large for the type. The decode
    // below reads the NaN, which was written last.
    EXPECT_TRUE(encode(float32, Number::fromDouble(INFINITY), words));
    EXPECT_TRUE(encode(float32, Number::fromDouble(NAN), words));
    ASSERT_TRUE(decode(float32, words, back));
    EXPECT_TRUE(isnan(back.d));
    EXPECT_TRUE(encode(*findRegisterType("FLOAT64"), Number::fromDouble(1e300), words));
}

// The count is in registers of two characters each, so two registers take up to four.
struct TextCase {
    const char *type;
    const char *text;
    unsigned count;
    std::vector<uint16_t> words;  // empty: does not fit
};

TEST(DevTypes, ShouldPadTextWithNulsAndEndItAtTheFirst)
{
    // "ABCD" fills both registers and leaves no room for a NUL, which is allowed; "ABCDE" is
    // refused rather than cut. In STRING_BS the first character goes into the low byte, so "AB" is
    // 0x4241.
    const TextCase cases[] = {
        {"STRING", "", 2, {0, 0}},
        {"STRING", "A", 2, {0x4100, 0}},
        {"STRING", "ABC", 2, {0x4142, 0x4300}},
        {"STRING", "ABCD", 2, {0x4142, 0x4344}},
        {"STRING", "ABCDE", 2, {}},
        {"STRING_BS", "ABC", 2, {0x4241, 0x0043}},
        {"STRING_BS", "ABCD", 2, {0x4241, 0x4443}},
    };
    for (const TextCase &c : cases) {
        const RegisterType &type = *findRegisterType(c.type);
        std::vector<uint16_t> words(c.count, 0x5555);
        bool fits = encodeText(type, c.text, c.count, words.data());
        EXPECT_EQ(!c.words.empty(), fits) << c.type << " " << c.text;
        if (!fits) {
            EXPECT_EQ(std::vector<uint16_t>(c.count, 0x5555), words) << c.text;
            continue;
        }
        EXPECT_EQ(c.words, words) << c.type << " " << c.text;
        // With "ABCD" there is no NUL to stop at, so the read must end at the register count.
        EXPECT_EQ(c.text, decodeText(type, words.data(), c.count)) << c.type;
    }
    // A read ends at the first NUL, whatever follows it.
    const uint16_t words[] = {0x4142, 0x0043, 0x4445};
    // The same registers differ by type: STRING meets the high byte of 0x0043 first and stops
    // after "AB", while STRING_BS reads the low byte 'C' before the NUL. The 0x4445 behind it must
    // not appear.
    EXPECT_EQ("AB", decodeText(*findRegisterType("STRING"), words, 3));
    EXPECT_EQ("BA", decodeText(*findRegisterType("STRING_BS"), words, 1));
    EXPECT_EQ("BAC", decodeText(*findRegisterType("STRING_BS"), words, 3));
    Number value;
    EXPECT_FALSE(decode(*findRegisterType("STRING"), words, value));
}

}  // namespace
