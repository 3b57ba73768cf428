// The device layer's link text and register types, on their own: what a record's INP or OUT
// names, and how values lie in registers in both word orders.
#include <gtest/gtest.h>

#include <math.h>
#include <string>
#include <vector>

#include "devZephrunTypes.h"

using namespace zephrunDev;

namespace {

struct AddressCase {
    const char *text;
    const char *fault;  // empty: parses
    unsigned fcode, offset;
    int bit;
    const char *type;
    LinkItem item;
    bool readback;
};

TEST(DevTypes, ShouldParseLinkTextsAndNameWhatIsWrong)
{
    const AddressCase cases[] = {
        {"plc1 3 100", "", 3, 100, -1, "INT16", itemNone, false},
        {"  plc1   4  0x10  FLOAT32_SWAP ", "", 4, 16, -1, "FLOAT32_SWAP", itemNone, false},
        {"plc1 3 7.15 UINT16", "", 3, 7, 15, "UINT16", itemNone, false},
        {"plc1 1 65535", "", 1, 65535, -1, "INT16", itemNone, false},
        {"plc1 STATUS", "", 0, 0, -1, "INT16", itemStatus, false},
        {"plc1 LAST_ERROR", "", 0, 0, -1, "INT16", itemLastError, false},
        {"plc1 RTT_P99", "", 0, 0, -1, "INT16", itemRoundTripP99, false},
        {"plc1 ENABLE", "", 0, 0, -1, "INT16", itemEnable, false},
        {"plc1 6 100 UINT16 readback", "", 6, 100, -1, "UINT16", itemNone, true},
        {"plc1 5 50 readback", "", 5, 50, -1, "INT16", itemNone, true},
        {"plc1 readback", "unknown link item 'readback'", 0, 0, -1, "", itemNone, false},
        {"plc1 5 readback", "bad offset 'readback'", 0, 0, -1, "", itemNone, false},
        {"plc1 6 1 readback INT16", "expected 'link fcode offset[.bit] [type] [readback]'", 0, 0, -1, "", itemNone, false},
        {"plc1 6 1 INT16 readback readback", "expected 'link fcode offset[.bit] [type] [readback]'", 0, 0, -1, "", itemNone, false},
        {"", "no link name", 0, 0, -1, "", itemNone, false},
        {"plc1", "expected 'link fcode offset[.bit] [type] [readback]'", 0, 0, -1, "", itemNone, false},
        {"plc1 3", "expected 'link fcode offset[.bit] [type] [readback]'", 0, 0, -1, "", itemNone, false},
        {"plc1 3 1 INT16 more", "expected 'link fcode offset[.bit] [type] [readback]'", 0, 0, -1, "", itemNone, false},
        {"plc1 STATE", "unknown link item 'STATE'", 0, 0, -1, "", itemNone, false},
        {"plc1 x3 1", "bad function code 'x3'", 0, 0, -1, "", itemNone, false},
        {"plc1 3 65536", "bad offset '65536'", 0, 0, -1, "", itemNone, false},
        {"plc1 3 -1", "bad offset '-1'", 0, 0, -1, "", itemNone, false},
        {"plc1 3 1.16", "bad bit '16'", 0, 0, -1, "", itemNone, false},
        {"plc1 3 1.", "bad bit ''", 0, 0, -1, "", itemNone, false},
        {"plc1 3 1 INT8", "unknown type 'INT8'", 0, 0, -1, "", itemNone, false},
    };
    for (const AddressCase &c : cases) {
        Address address;
        std::string fault;
        bool ok = parseAddress(c.text, address, fault);
        EXPECT_EQ(std::string(c.fault).empty(), ok) << c.text;
        if (!ok) {
            EXPECT_EQ(c.fault, fault) << c.text;
            continue;
        }
        EXPECT_EQ("plc1", address.link) << c.text;
        EXPECT_EQ(c.item, address.item) << c.text;
        if (c.item != itemNone)
            continue;
        EXPECT_EQ(c.fcode, address.fcode) << c.text;
        EXPECT_EQ(c.offset, address.offset) << c.text;
        EXPECT_EQ(c.bit, address.bit) << c.text;
        EXPECT_STREQ(c.type, address.type->name) << c.text;
        EXPECT_EQ(c.readback, address.readback) << c.text;
    }
    Address address;
    std::string fault;
    EXPECT_FALSE(parseAddress(nullptr, address, fault));
}

struct WordsCase {
    const char *type;
    std::vector<uint16_t> words;
    double value;
};

TEST(DevTypes, ShouldDecodeAndEncodeEveryTypeInBothWordOrders)
{
    const WordsCase cases[] = {
        {"INT16", {0xFFFE}, -2},
        {"UINT16", {0xFFFE}, 65534},
        {"INT32", {0xFFFE, 0x7960}, -100000},
        {"INT32_SWAP", {0x7960, 0xFFFE}, -100000},
        {"UINT32", {0xB2D0, 0x5E00}, 3000000000.0},
        {"UINT32_SWAP", {0x5E00, 0xB2D0}, 3000000000.0},
        {"FLOAT32", {0x3FC0, 0x0000}, 1.5},
        {"FLOAT32_SWAP", {0x0000, 0xBE80}, -0.25},
        {"FLOAT64", {0xC004, 0, 0, 0}, -2.5},
        {"FLOAT64_SWAP", {0, 0, 0, 0xC004}, -2.5},
    };
    for (const WordsCase &c : cases) {
        const RegisterType *type = findRegisterType(c.type);
        ASSERT_NE(nullptr, type) << c.type;
        ASSERT_EQ(c.words.size(), type->width) << c.type;
        Number number = decode(*type, c.words.data());
        EXPECT_EQ(type->isFloat, number.isFloat) << c.type;
        EXPECT_EQ(c.value, number.asDouble()) << c.type;
        std::vector<uint16_t> words(type->width, 0x5555);
        if (type->isFloat)
            encodeDouble(*type, c.value, words.data());
        else
            encodeInteger(*type, static_cast<int64_t>(c.value), words.data());
        EXPECT_EQ(c.words, words) << c.type;
    }
}

TEST(DevTypes, ShouldRoundFloatsIntoIntegerTypesAndKeepTheLowBits)
{
    const RegisterType &int16 = *findRegisterType("INT16");
    uint16_t word = 0;
    encodeDouble(int16, -2.6, &word);
    EXPECT_EQ(0xFFFD, word);
    encodeDouble(int16, NAN, &word);
    EXPECT_EQ(0, word);
    encodeInteger(int16, 65536 + 7, &word);
    EXPECT_EQ(7, word);
    uint16_t words[2];
    encodeInteger(*findRegisterType("FLOAT32"), 3, words);
    EXPECT_EQ(3.0, decode(*findRegisterType("FLOAT32"), words).d);
    EXPECT_EQ(nullptr, findRegisterType(nullptr));
}

}  // namespace
