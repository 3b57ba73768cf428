// The function codes that the device layer sends, on their own: what each one carries and how
// the shell commands and the poll blocks' configuration name a range that does not fit.
#include <gtest/gtest.h>

#include <string>

#include "devZephrunFunctions.h"

using namespace zephrunDev;

namespace {

TEST(DevFunctions, ShouldKnowWhatEachCodeCarries)
{
    struct Case {
        unsigned code;
        bool bits, write;
        unsigned maxCount, readCode;
        bool masks;
    } const cases[] = {
        {1, true, false, 2000, 1, false}, {2, true, false, 2000, 2, false}, {3, false, false, 125, 3, false},
        {4, false, false, 125, 4, false}, {5, true, true, 1, 1, false},     {6, false, true, 1, 3, false},
        {15, true, true, 1968, 1, false}, {16, false, true, 123, 3, false}, {22, false, true, 1, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const FunctionCode *function = findFunction(c.code);
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(function->code, c.code);
        EXPECT_EQ(function->bits, c.bits);
        EXPECT_EQ(isBitCode(c.code), c.bits);
        EXPECT_EQ(function->write, c.write);
        EXPECT_EQ(function->maxCount, c.maxCount);
        EXPECT_EQ(function->readCode, c.readCode);
        EXPECT_EQ(function->masks, c.masks);
        // The code that reads what a code addresses is a read of the same kind of table.
        const FunctionCode *read = findFunction(function->readCode);
        ASSERT_NE(read, nullptr);
        EXPECT_FALSE(read->write);
        EXPECT_EQ(read->bits, function->bits);
    }
    for (unsigned code : {0U, 7U, 8U, 17U, 23U, 255U}) {
        EXPECT_EQ(findFunction(code), nullptr) << code;
        EXPECT_FALSE(isBitCode(code)) << code;
    }
}

TEST(DevFunctions, ShouldNameWhatIsWrongWithARange)
{
    struct Case {
        unsigned code;
        long offset, count;
        const char *fault;
    } const cases[] = {
        {3, 0, 125, ""},
        {3, 65411, 125, ""},
        {3, 65535, 1, ""},
        {1, 63536, 2000, ""},
        {16, 65413, 123, ""},
        {3, 0, 126, "bad count 126"},
        {3, 0, 0, "bad count 0"},
        {3, 0, -1, "bad count -1"},
        {1, 0, 2001, "bad count 2001"},
        {15, 0, 1969, "bad count 1969"},
        {6, 0, 2, "bad count 2"},
        {3, -1, 1, "bad offset -1"},
        {3, 65536, 1, "bad offset 65536"},
        {3, 65530, 10, "offset 65530 and count 10 pass 65535"},
        {3, 65412, 125, "offset 65412 and count 125 pass 65535"},
        {1, 65535, 2, "offset 65535 and count 2 pass 65535"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.offset) + " " + std::to_string(c.count));
        EXPECT_EQ(rangeFault(*findFunction(c.code), c.offset, c.count), c.fault);
    }
}

}  // namespace
