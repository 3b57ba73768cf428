// The device layer's register types, as a record's INP or OUT meets them: how each type lies
// in its registers.
#include <stdint.h>
#include <string.h>

#include <string>

#include "devZephrunTypes.h"
#include "epicsUnitTest.h"
#include "testMain.h"

using namespace zephrunDev;

namespace {

// One register type: the width, kind and order flags that findRegisterType must report for the
// name, and one value with its registers, checked by decoding and by encoding. A type narrower
// than 4 registers fills just the first width entries of words; the rest are zero and not
// compared.
struct TypeCase {
    const char *name;
    unsigned width;
    ValueKind kind;
    bool swap, byteSwap;
    uint16_t words[4];  // as they lie on the device
    double value;
};

// Types at values that need all their registers and bytes, in each order.
const TypeCase typeCases[] = {
    {"INT16", 1, kindSigned, false, false, {0x8000}, -32768},
    {"UINT16_BS", 1, kindUnsigned, false, true, {0x3412}, 0x1234},
    {"INT32", 2, kindSigned, false, false, {0x8000, 0x0001}, -2147483647.0},
    {"INT32_SWAP", 2, kindSigned, true, false, {0x0001, 0x8000}, -2147483647.0},
    {"UINT32", 2, kindUnsigned, false, false, {0xFFFF, 0xFFFE}, 4294967294.0},
    {"UINT32_SWAP_BS", 2, kindUnsigned, true, true, {0x7856, 0x3412}, 0x12345678},
    {"INT64", 4, kindSigned, false, false, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, -2},
    {"UINT64_SWAP", 4, kindUnsigned, true, false, {0x0005, 0x0000, 0x0100, 0x0000}, 1099511627781.0},
    {"FLOAT32", 2, kindFloat, false, false, {0xC2F6, 0xE979}, -123.456001281738},
    {"FLOAT32_SWAP", 2, kindFloat, true, false, {0xE979, 0xC2F6}, -123.456001281738},
    {"FLOAT64", 4, kindFloat, false, false, {0x4005, 0xBF0A, 0x8B14, 0x5769}, 2.718281828459045},
    {"FLOAT64_SWAP_BS", 4, kindFloat, true, true, {0x6957, 0x148B, 0x0ABF, 0x0540}, 2.718281828459045},
    {"BCD", 1, kindBcd, false, false, {0x1234}, 1234},
    {"BCD32", 2, kindBcd, false, false, {0x1234, 0x5678}, 12345678},
};

// The tolerance is relative to b, the listed value, since a decimal literal may stop short of the
// exact float: -123.456001281738 against a FLOAT32 is off by about 3e-13, within the 1.2e-10
// allowed. For b of 0 the match must be exact, and a NaN matches nothing.
bool sameValue(double a, double b)
{
    double scale = b < 0 ? -b : b;
    double diff = a - b < 0 ? b - a : a - b;
    return diff <= scale * 1e-12;
}

// BCD takes the unsigned path. The casts from double lose nothing for the listed integers, which
// all lie well below 2^53.
Number numberFor(ValueKind kind, double value)
{
    if (kind == kindFloat)
        return Number::fromDouble(value);
    if (kind == kindSigned)
        return Number::fromSigned(static_cast<int64_t>(value));
    return Number::fromUnsigned(static_cast<uint64_t>(value));
}

// Runs two tests for each row of typeCases, then twelve single ones; MAIN's plan counts on exactly
// that.
void testTypes()
{
    for (const TypeCase &c : typeCases) {
        const RegisterType *type = findRegisterType(c.name);
        if (!testOk(type && type->width == c.width && type->kind == c.kind && type->swap == c.swap &&
                        type->byteSwap == c.byteSwap,
                    "%s: %u register(s), kind %d, %s", c.name, c.width, c.kind,
                    c.swap ? (c.byteSwap ? "DCBA" : "CDAB") : (c.byteSwap ? "BADC" : "ABCD"))) {
            // Stands in for the round trip test, so that the row still counts as two, and keeps a
            // null type from being dereferenced below.
            testSkip(1, "the type is not as listed");
            continue;
        }
        Number number = Number::fromSigned(0);
        bool decoded = decode(*type, c.words, number);
        // The filler shows whether encode writes past its type: after a 2-register type, words[2]
        // must still be 0x5555. A 4-register type has no spare word, so the check below tests the
        // width before it indexes.
        uint16_t words[4] = {0x5555, 0x5555, 0x5555, 0x5555};
        bool encoded = encode(*type, numberFor(c.kind, c.value), words);
        bool same = decoded && encoded && number.isFloat() == (c.kind == kindFloat) &&
                    sameValue(number.asDouble(), c.value) &&
                    memcmp(words, c.words, c.width * sizeof words[0]) == 0 &&
                    (c.width == 4 || words[c.width] == 0x5555);
        if (!testOk(same, "%s: %.15g from and to its registers", c.name, c.value))
            testDiag("decoded %d: %.15g; encoded %d: %04X %04X %04X %04X", decoded,
                     number.asDouble(), encoded, words[0], words[1], words[2], words[3]);
    }
    // What a type cannot hold is refused, and the registers stay as they were.
    uint16_t word = 0x5555;
    // One above the INT16 maximum of 32767.
    testOk(!encode(*findRegisterType("INT16"), Number::fromSigned(32768), &word) && word == 0x5555,
           "INT16 refuses 32768");
    // Four digits fill the register, so 9999 is the most it can hold.
    testOk(!encode(*findRegisterType("BCD"), Number::fromUnsigned(10000), &word) && word == 0x5555,
           "BCD refuses 10000");
    Number number = Number::fromSigned(0);
    const uint16_t notBcd = 0x12A4;
    testOk(!decode(*findRegisterType("BCD"), &notBcd, number), "BCD refuses a nibble above 9");
    // Compares addresses: the default has to be the very entry that the lookup returns, not an
    // equal copy.
    testOk(&defaultRegisterType() == findRegisterType("INT16"), "INT16 is the default type");
    // Near misses: lower case, a trailing space, a missing width or underscore, a word swap on a
    // single register. The plan in MAIN counts these seven by a literal.
    const char *unknown[] = {"int16", "", "INT16 ", "INT8", "FLOAT", "UINT32SWAP", "INT16_SWAP"};
    for (const char *name : unknown)
        testOk(findRegisterType(name) == nullptr, "no type named '%s'", name);
    testOk(findRegisterType(nullptr) == nullptr, "no type without a name");
}

struct BitCase {
    const char *type;
    uint16_t word;     // as the device holds it
    unsigned bit;
    unsigned value;    // bit n of the value as the type reads it
    uint16_t flipped;  // the register with that bit changed, the others kept
};

// A bit numbers the value as its type reads it: UINT16_BS registers holding 0xC3A5 hold
// 0xA5C3, whose bits 1, 9 and 14 are 1, 0 and 0 (those of 0xC3A5: 0, 1 and 1).
const BitCase bitCases[] = {
    {"UINT16_BS", 0xC3A5, 1, 1, 0xC1A5}, {"UINT16_BS", 0xC3A5, 9, 0, 0xC3A7},
    {"UINT16_BS", 0xC3A5, 14, 0, 0xC3E5}, {"INT16_BS", 0xC3A5, 14, 0, 0xC3E5},
    {"UINT16", 0xA5C3, 9, 0, 0xA7C3},    {"BCD", 0x1234, 1, 1, 0x1232},
};

// Reads each bit, then writes its opposite and compares the whole register, so a change to a
// neighbouring bit fails too. BCD 0x1234 reads as 1234, whose bit 1 is 1; clearing it gives 1232,
// stored as 0x1232.
void testBits()
{
    for (const BitCase &c : bitCases) {
        const RegisterType &type = *findRegisterType(c.type);
        // No case expects 7, so a decodeBit that left value unset would fail.
        unsigned value = 7;
        uint16_t word = c.word;
        uint64_t mask = UINT64_C(1) << c.bit;
        bool read = decodeBit(type, &c.word, c.bit, value);
        // The mask selects the bit to replace and the next argument gives its new state: 0 clears
        // a bit that was 1, the mask itself sets one that was 0.
        bool written = replaceBits(type, mask, c.value ? 0 : mask, &word);
        if (!testOk(read && value == c.value && written && word == c.flipped,
                    "%s 0x%04X: bit %u is %u; flipped 0x%04X", c.type, c.word, c.bit, c.value, c.flipped))
            testDiag("read %d: %u; written %d: 0x%04X", read, value, written, word);
    }
}

// What rounds to the largest float is sent as it; from the midpoint to infinity on, refused.
void testFloatEdges()
{
    const RegisterType &float32 = *findRegisterType("FLOAT32");
    // Halfway between the largest float, 2^128 - 2^104, and 2^128. 3.4028235e38 lies just below
    // this point and 3.4028236e38 just above.
    const double midpoint = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    const struct {
        double value;
        bool fits;
        // First register of the pair when the value fits, the second then being 0xFFFF; not looked
        // at for a refused value.
        uint16_t high;
    } edges[] = {
        {3.4028235e38, true, 0x7F7F}, {-3.4028235e38, true, 0xFF7F}, {midpoint, false, 0},
        {3.4028236e38, false, 0},
    };
    for (const auto &edge : edges) {
        uint16_t pair[2] = {0x5555, 0x5555};
        bool sent = encode(float32, Number::fromDouble(edge.value), pair);
        testOk(sent == edge.fits && (edge.fits ? pair[0] == edge.high && pair[1] == 0xFFFF : pair[0] == 0x5555),
               "FLOAT32 %.17g %s", edge.value, edge.fits ? "is the largest float" : "is refused");
    }
}

}  // namespace

MAIN(devZephrunTypesTest)
{
    // Comes to 50 tests. Rows added to typeCases or bitCases are counted by themselves, but the
    // literals for the single checks, the unknown names and the four float edges have to be
    // changed by hand.
    testPlan(static_cast<int>(2 * (sizeof typeCases / sizeof typeCases[0]) + 3 + 1 + 7 + 1 +
                              sizeof bitCases / sizeof bitCases[0] + 4));
    testTypes();
    testBits();
    testFloatEdges();
    return testDone();
}
