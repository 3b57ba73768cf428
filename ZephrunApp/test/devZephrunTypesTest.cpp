// The device layer's link text and register types, as a record's INP or OUT meets them: what
// each text names or why it is refused, and how each type lies in its registers.
#include <stdint.h>
#include <string.h>

#include <string>

#include "devZephrunTypes.h"
#include "epicsUnitTest.h"
#include "testMain.h"

using namespace zephrunDev;

namespace {

struct AddressCase {
    const char *text;
    const char *fault;  // empty: parses
    LinkItem item;
    unsigned fcode, offset;
    int bit;
    const char *type;
};

// The limits of every part, the separators a database may carry, and each kind of fault.
const AddressCase addressCases[] = {
    {"plc1 3 100", "", itemNone, 3, 100, -1, "INT16"},
    {"plc1\t4\t0x10\tFLOAT32_SWAP", "", itemNone, 4, 16, -1, "FLOAT32_SWAP"},
    {"  plc1  255  0  ", "", itemNone, 255, 0, -1, "INT16"},
    {"plc1 1 65535", "", itemNone, 1, 65535, -1, "INT16"},
    {"plc1 3 0xFFFF UINT16", "", itemNone, 3, 65535, -1, "UINT16"},
    {"plc1 3 7.0", "", itemNone, 3, 7, 0, "INT16"},
    {"plc1 3 7.15 UINT16", "", itemNone, 3, 7, 15, "UINT16"},
    {"plc1 16 200 FLOAT64", "", itemNone, 16, 200, -1, "FLOAT64"},
    {"plc1 STATUS", "", itemStatus, 0, 0, -1, "INT16"},
    {"plc1 CONNECTS", "", itemConnects, 0, 0, -1, "INT16"},
    {"plc1 PACKETS", "", itemPackets, 0, 0, -1, "INT16"},
    {"plc1 REMOTE_ERRORS", "", itemRemoteErrors, 0, 0, -1, "INT16"},
    {"plc1 LAST_ERROR", "", itemLastError, 0, 0, -1, "INT16"},
    {"", "no link name", itemNone, 0, 0, -1, ""},
    {" \t ", "no link name", itemNone, 0, 0, -1, ""},
    {"plc1", "expected 'link fcode offset[.bit] [type]'", itemNone, 0, 0, -1, ""},
    {"plc1 3", "expected 'link fcode offset[.bit] [type]'", itemNone, 0, 0, -1, ""},
    {"plc1 STATUS 1", "bad function code 'STATUS'", itemNone, 0, 0, -1, ""},
    {"plc1 3 1 INT16 x", "expected 'link fcode offset[.bit] [type]'", itemNone, 0, 0, -1, ""},
    {"plc1 status", "unknown link item 'status'", itemNone, 0, 0, -1, ""},
    {"plc1 256 0", "bad function code '256'", itemNone, 0, 0, -1, ""},
    {"plc1 -3 0", "bad function code '-3'", itemNone, 0, 0, -1, ""},
    {"plc1 3x 0", "bad function code '3x'", itemNone, 0, 0, -1, ""},
    {"plc1 3 65536", "bad offset '65536'", itemNone, 0, 0, -1, ""},
    {"plc1 3 0x10000", "bad offset '0x10000'", itemNone, 0, 0, -1, ""},
    {"plc1 3 +1", "bad offset '+1'", itemNone, 0, 0, -1, ""},
    {"plc1 3 .3", "bad offset ''", itemNone, 0, 0, -1, ""},
    {"plc1 3 1.16", "bad bit '16'", itemNone, 0, 0, -1, ""},
    {"plc1 3 1.", "bad bit ''", itemNone, 0, 0, -1, ""},
    {"plc1 3 1.2.3", "bad bit '2.3'", itemNone, 0, 0, -1, ""},
    {"plc1 3 1 int16", "unknown type 'int16'", itemNone, 0, 0, -1, ""},
    {"plc1 3 1 FLOAT32_", "unknown type 'FLOAT32_'", itemNone, 0, 0, -1, ""},
};

void testAddresses()
{
    for (const AddressCase &c : addressCases) {
        Address address;
        std::string fault;
        bool parsed = parseAddress(c.text, address, fault);
        bool expected;
        if (*c.fault)
            expected = !parsed && fault == c.fault;
        else
            expected = parsed && address.link == "plc1" && address.item == c.item &&
                       (c.item != itemNone ||
                        (address.fcode == c.fcode && address.offset == c.offset &&
                         address.bit == c.bit && strcmp(address.type->name, c.type) == 0 &&
                         address.typeGiven == (strstr(c.text, c.type) != nullptr)));
        if (!testOk(expected, "'%s' %s", c.text, *c.fault ? c.fault : "parses"))
            testDiag("parsed %d, fault '%s', link '%s', item %d, fcode %u, offset %u, bit %d, type %s",
                     parsed, fault.c_str(), address.link.c_str(), address.item, address.fcode,
                     address.offset, address.bit, address.type ? address.type->name : "none");
    }
    Address address;
    std::string fault;
    testOk(!parseAddress(nullptr, address, fault) && fault == "no link name",
           "no text at all: no link name");
}

struct TypeCase {
    const char *name;
    unsigned width;
    bool isFloat, isSigned, swap;
    uint16_t words[4];  // as they lie on the device
    double value;
};

// Every type at a value that needs all its registers, in both word orders.
const TypeCase typeCases[] = {
    {"INT16", 1, false, true, false, {0x8000}, -32768},
    {"UINT16", 1, false, false, false, {0xFFFF}, 65535},
    {"INT32", 2, false, true, false, {0x8000, 0x0001}, -2147483647.0},
    {"INT32_SWAP", 2, false, true, true, {0x0001, 0x8000}, -2147483647.0},
    {"UINT32", 2, false, false, false, {0xFFFF, 0xFFFE}, 4294967294.0},
    {"UINT32_SWAP", 2, false, false, true, {0xFFFE, 0xFFFF}, 4294967294.0},
    {"FLOAT32", 2, true, true, false, {0xC2F6, 0xE979}, -123.456001281738},
    {"FLOAT32_SWAP", 2, true, true, true, {0xE979, 0xC2F6}, -123.456001281738},
    {"FLOAT64", 4, true, true, false, {0x4005, 0xBF0A, 0x8B14, 0x5769}, 2.718281828459045},
    {"FLOAT64_SWAP", 4, true, true, true, {0x5769, 0x8B14, 0xBF0A, 0x4005}, 2.718281828459045},
};

bool sameValue(double a, double b)
{
    double scale = b < 0 ? -b : b;
    double diff = a - b < 0 ? b - a : a - b;
    return diff <= scale * 1e-12;
}

void testTypes()
{
    for (const TypeCase &c : typeCases) {
        const RegisterType *type = findRegisterType(c.name);
        if (!testOk(type && type->width == c.width && type->isFloat == c.isFloat &&
                        type->isSigned == c.isSigned && type->swap == c.swap,
                    "%s: %u register(s), %s, %s, %s first", c.name, c.width,
                    c.isFloat ? "floating" : "integer", c.isSigned ? "signed" : "unsigned",
                    c.swap ? "least significant" : "most significant")) {
            testSkip(1, "the type is not as listed");
            continue;
        }
        Number number = decode(*type, c.words);
        uint16_t words[4] = {0x5555, 0x5555, 0x5555, 0x5555};
        if (c.isFloat)
            encodeDouble(*type, c.value, words);
        else
            encodeInteger(*type, static_cast<int64_t>(c.value), words);
        bool same = number.isFloat == c.isFloat && sameValue(number.asDouble(), c.value) &&
                    memcmp(words, c.words, c.width * sizeof words[0]) == 0 &&
                    (c.width == 4 || words[c.width] == 0x5555);
        if (!testOk(same, "%s: %.15g from and to its registers", c.name, c.value))
            testDiag("decoded %.15g; encoded %04X %04X %04X %04X", number.asDouble(), words[0],
                     words[1], words[2], words[3]);
    }
    testOk(&defaultRegisterType() == findRegisterType("INT16"), "INT16 is the default type");
    const char *unknown[] = {"int16", "", "INT16 ", "INT8", "FLOAT", "UINT32SWAP"};
    for (const char *name : unknown)
        testOk(findRegisterType(name) == nullptr, "no type named '%s'", name);
    testOk(findRegisterType(nullptr) == nullptr, "no type without a name");
}

}  // namespace

MAIN(devZephrunTypesTest)
{
    testPlan(static_cast<int>(sizeof addressCases / sizeof addressCases[0] + 1 +
                              2 * (sizeof typeCases / sizeof typeCases[0]) + 1 + 6 + 1));
    testAddresses();
    testTypes();
    return testDone();
}
