// The device layer's link text on its own: what a record's INP or OUT names, or why it is
// refused, with the limits of every part, the separators a database may carry and each kind
// of fault.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "devZephrunAddress.h"

using namespace zephrunDev;

namespace {

// One link text and what parseAddress must make of it. In a row with a fault the columns after it
// are fillers that no check reads, and in a row for a link item only the item counts.
struct AddressCase {
    const char *text;
    std::string fault;  // empty: parses
    // Both compare as numbers, so 0x10 in the text is 16 here. The rows take codes up to 255 and
    // offsets up to 65535, and refuse 256 and 65536.
    unsigned fcode, offset;
    // -1 means that no bit was written, which keeps "7" apart from "7.0", where the bit is 0. The
    // highest bit taken is 15.
    int bit;
    // The name of the type found; INT16 is also what a text without a type gets.
    const char *type;
    // 0 means that no count was written, so a written 0 is refused like 126; 125 is the highest
    // taken.
    unsigned count;
    // itemNone for a text with function code and offset, otherwise which of the link's own values
    // it names.
    LinkItem item;
    bool readback;
};

// Runs every row through parseAddress. The checks do not stop at a failure and carry the row's
// text, so one run shows all the rows that went wrong.
TEST(DevAddress, ShouldParseLinkTextsAndNameWhatIsWrong)
{
    // Ends the faults for a text that stops before its function code or offset; the other faults
    // name only the word that is wrong.
    const std::string usage = "expected 'link fcode offset[.bit] [type [count]] [readback]'";
    // Some rows settle which reading or which fault wins. A single word after the link is looked
    // up as an item unless it is a number, so "plc1 STATE" is an unknown item while "plc1 3" lacks
    // an offset; with more words behind it, even STATUS is read as a function code. The offset is
    // judged before its bit, so "x.16" is a bad offset, and the text splits at the first dot, so
    // "1.2.3" has the bad bit "2.3". Type names and items are matched in capitals only.
    const AddressCase cases[] = {
        {"plc1 3 100", "", 3, 100, -1, "INT16", 0, itemNone, false},
        {"  plc1   4  0x10  FLOAT32_SWAP_BS ", "", 4, 16, -1, "FLOAT32_SWAP_BS", 0, itemNone, false},
        {"plc1 3 7.15 UINT16_BS", "", 3, 7, 15, "UINT16_BS", 0, itemNone, false},
        {"plc1 1 65535", "", 1, 65535, -1, "INT16", 0, itemNone, false},
        {"plc1 3 200 STRING 8", "", 3, 200, -1, "STRING", 8, itemNone, false},
        {"plc1 16 200 STRING_BS 125", "", 16, 200, -1, "STRING_BS", 125, itemNone, false},
        {"plc1 STATUS", "", 0, 0, -1, "INT16", 0, itemStatus, false},
        {"plc1 LAST_ERROR", "", 0, 0, -1, "INT16", 0, itemLastError, false},
        {"", "no link name", 0, 0, -1, "", 0, itemNone, false},
        {"plc1", "no function code after 'plc1': " + usage, 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3", "no offset after function code '3': " + usage, 0, 0, -1, "", 0, itemNone, false},
        {"plc1   0", "no offset after function code '0': " + usage, 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 STRING 2 more", "'more' after the count '2'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 STRING 2 3", "'3' after the count '2'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 60 INT32_SWAP INT64", "a second type 'INT64' after 'INT32_SWAP'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 60 STRING 4 INT16", "a second type 'INT16' after '4'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 readback readback 60", "bad offset 'readback'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 x.16", "bad offset 'x.16'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 .3", "bad offset '.3'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 STATE", "unknown link item 'STATE'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 x3 1", "bad function code 'x3'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 65536", "bad offset '65536'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 -1", "bad offset '-1'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1.16", "bad bit '16'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1.", "bad bit ''", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 INT8", "unknown type 'INT8'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 INT16_SWAP", "unknown type 'INT16_SWAP'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 INT32 2", "count '2' after 'INT32': a count follows a STRING type only", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 UINT16_BS x", "count 'x' after 'UINT16_BS': a count follows a STRING type only", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 STRING 0", "bad count '0'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 STRING 126", "bad count '126'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 STRING x", "bad count 'x'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 RTT_P99", "", 0, 0, -1, "INT16", 0, itemRoundTripP99, false},
        {"plc1 ENABLE", "", 0, 0, -1, "INT16", 0, itemEnable, false},
        {"plc1 6 100 UINT16 readback", "", 6, 100, -1, "UINT16", 0, itemNone, true},
        {"plc1 5 50 readback", "", 5, 50, -1, "INT16", 0, itemNone, true},
        {"plc1 16 200 STRING 8 readback", "", 16, 200, -1, "STRING", 8, itemNone, true},
        {"plc1 readback", "unknown link item 'readback'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 5 readback", "bad offset 'readback'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 6 1 readback INT16", "'INT16' after 'readback', which comes last", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 16 1 STRING readback 4", "'4' after 'readback', which comes last", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 6 1 INT16 readback readback", "a second 'readback'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 6 1 readback readback", "a second 'readback'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1\t4\t0x10\tFLOAT32_SWAP", "", 4, 16, -1, "FLOAT32_SWAP", 0, itemNone, false},
        {"  plc1  255  0  ", "", 255, 0, -1, "INT16", 0, itemNone, false},
        {"plc1 3 0xFFFF UINT16", "", 3, 65535, -1, "UINT16", 0, itemNone, false},
        {"plc1 3 7.0", "", 3, 7, 0, "INT16", 0, itemNone, false},
        {"plc1 16 200 FLOAT64", "", 16, 200, -1, "FLOAT64", 0, itemNone, false},
        {"plc1 CONNECTS", "", 0, 0, -1, "INT16", 0, itemConnects, false},
        {"plc1 PACKETS", "", 0, 0, -1, "INT16", 0, itemPackets, false},
        {"plc1 REMOTE_ERRORS", "", 0, 0, -1, "INT16", 0, itemRemoteErrors, false},
        {"plc1 RTT_P50", "", 0, 0, -1, "INT16", 0, itemRoundTripP50, false},
        {" \t ", "no link name", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 STATUS 1", "bad function code 'STATUS'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 INT16 2", "count '2' after 'INT16': a count follows a STRING type only", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 STRING 4 x", "'x' after the count '4'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 status", "unknown link item 'status'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 256 0", "bad function code '256'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 -3 0", "bad function code '-3'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3x 0", "bad function code '3x'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 0x10000", "bad offset '0x10000'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 +1", "bad offset '+1'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1.2.3", "bad bit '2.3'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 int16", "unknown type 'int16'", 0, 0, -1, "", 0, itemNone, false},
        {"plc1 3 1 FLOAT32_", "unknown type 'FLOAT32_'", 0, 0, -1, "", 0, itemNone, false},
    };
    for (const AddressCase &c : cases) {
        // New for each row, so that nothing left by an earlier text can satisfy a later check.
        Address address;
        std::string fault;
        bool ok = parseAddress(c.text, address, fault);
        // An empty fault column means that the text must parse; a filled one, that it must be
        // refused.
        EXPECT_EQ(c.fault.empty(), ok) << c.text;
        if (!ok) {
            // A refusal is judged by its complete message. What address holds after one is not
            // checked.
            EXPECT_EQ(c.fault, fault) << c.text;
            continue;
        }
        // Every row that parses names plc1, some with blanks or tabs around it, which must not end
        // up in the name.
        EXPECT_EQ("plc1", address.link) << c.text;
        EXPECT_EQ(c.item, address.item) << c.text;
        // An item has no function code, offset or type to compare; the row's values for them are
        // fillers.
        if (c.item != itemNone)
            continue;
        EXPECT_EQ(c.fcode, address.fcode) << c.text;
        EXPECT_EQ(c.offset, address.offset) << c.text;
        EXPECT_EQ(c.bit, address.bit) << c.text;
        // type is followed as a pointer here, so a successful parse has to set it even when the
        // text names no type.
        EXPECT_STREQ(c.type, address.type->name) << c.text;
        // typeGiven tells a written type from the default. The expected name is searched for in
        // the text: "plc1 3 100" does not contain INT16, so false is expected, while "plc1 3
        // 0xFFFF UINT16" contains UINT16, so true.
        EXPECT_EQ(strstr(c.text, c.type) != nullptr, address.typeGiven) << c.text;
        EXPECT_EQ(c.count, address.count) << c.text;
        EXPECT_EQ(c.readback, address.readback) << c.text;
    }
    Address address;
    std::string fault;
    // A missing text must be refused with the same fault as an empty or blank one, and not be
    // read.
    EXPECT_FALSE(parseAddress(nullptr, address, fault));
    EXPECT_EQ("no link name", fault);
}

}  // namespace
