// The device layer's planned polls, on their own: how records' ranges become blocks within a
// link's limits, and how a block that the device refuses whole is read in segments.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Zephrun.h"
#include "devZephrunPlan.h"
#include "devZephrunSegments.h"

using namespace zephrunDev;

namespace {

// "code period first..last" per block, its parts in brackets when it bridges gaps, and how many
// ranges it serves after an x.
std::string describe(const Plan &plan)
{
    // The text is compared whole with the case's string, so the order of the blocks matters as
    // much as their content: the tables expect them by code, then period, then address.
    std::string text;
    char line[64];
    for (const PlannedBlock &block : plan.blocks) {
        // The last address is printed inclusive, offset + count - 1, so a block at 10 of 7
        // registers reads 10..16. %g keeps a period of 0.1 or 10 as short as the tables write it,
        // and the separator is left out only while the text is still empty.
        snprintf(line, sizeof line, "%s%u %g %u..%u", text.empty() ? "" : "; ", block.fcode,
                 block.period, block.offset, block.offset + block.count - 1);
        text += line;
        // A block of one part is told in full by its first..last, so ranges that overlap into a
        // single part show no brackets. Adjacent ranges do show them: 10..15 and 16..16 are two
        // parts although no gap lies between them.
        if (block.parts.size() > 1) {
            text += " [";
            for (size_t n = 0; n < block.parts.size(); n++) {
                const PlanPart &part = block.parts[n];
                snprintf(line, sizeof line, "%s%u..%u", n ? " " : "", part.offset,
                         part.offset + part.count - 1);
                text += line;
            }
            text += "]";
        }
        // This counts the ranges given by the caller, not the parts: four ranges that make two
        // parts end in x4.
        snprintf(line, sizeof line, " x%u", block.ranges);
        text += line;
    }
    return text;
}

// blockOf and partOf run parallel to ranges, in the order the ranges were given and not in that of
// the planned blocks. A range that is left out has none as its block and 0 as its part.
struct PlanCase {
    const char *what;
    std::vector<PlanRange> ranges;
    const char *blocks;
    std::vector<size_t> blockOf, partOf;
    PlanLimits limits;
};

// A case that names only the gaps keeps reads of 125 registers and 2000 bits, so that what it
// shows comes from the gaps alone.
PlanLimits limitsOf(unsigned registerGap, unsigned bitGap, unsigned maxRegisters = 125, unsigned maxBits = 2000)
{
    PlanLimits limits;
    limits.registerGap = registerGap;
    limits.bitGap = bitGap;
    limits.maxRegisters = maxRegisters;
    limits.maxBits = maxBits;
    return limits;
}

// A short name for the tables below, where it marks a range that no block serves.
const size_t none = noBlock;

// Each case checks three results that must agree: the blocks themselves, and for each range the
// block and the part within it where its values are found.
TEST(DevPlan, ShouldMergeRangesIntoFewBlocksWithinTheCodesLimits)
{
    // A gap counts the addresses between one part's end and the next one's start. Registers 0..1
    // end before 2, so a start at 18 leaves 16 and is bridged; that block ends before 19, so a
    // start at 36 leaves 17 and opens a new block. The length limit counts the bridged addresses
    // too: 0..124 is 125 registers, and a range that reaches 125 has to go elsewhere, even if it
    // begins inside the block.
    const PlanCase cases[] = {
        {"overlapping and nested ranges make one part; an adjacent one is a part of its own",
         {{3, 0.1, 10, 4}, {3, 0.1, 12, 4}, {3, 0.1, 16, 1}, {3, 0.1, 11, 2}},
         "3 0.1 10..16 [10..15 16..16] x4", {0, 0, 0, 0}, {0, 0, 1, 0}, PlanLimits()},
        {"a gap of 16 registers is read along, one of 17 is not",
         {{3, 0.1, 0, 2}, {3, 0.1, 18, 1}, {3, 0.1, 36, 2}},
         "3 0.1 0..18 [0..1 18..18] x2; 3 0.1 36..37 x1", {0, 0, 1}, {0, 1, 0}, PlanLimits()},
        {"a gap of 256 bits is read along, one of 257 is not",
         {{1, 0.1, 0, 1}, {1, 0.1, 257, 1}, {1, 0.1, 515, 1}},
         "1 0.1 0..257 [0..0 257..257] x2; 1 0.1 515..515 x1", {0, 0, 1}, {0, 1, 0}, PlanLimits()},
        {"a block spans at most 125 registers",
         {{4, 1, 0, 100}, {4, 1, 110, 15}, {4, 1, 120, 6}},
         "4 1 0..124 [0..99 110..124] x2; 4 1 120..125 x1", {0, 0, 1}, {0, 1, 0}, PlanLimits()},
        {"and at most 2000 bits",
         {{2, 1, 0, 1000}, {2, 1, 1000, 1000}, {2, 1, 2000, 1}},
         "2 1 0..1999 [0..999 1000..1999] x2; 2 1 2000..2000 x1", {0, 0, 1}, {0, 1, 0}, PlanLimits()},
        {"periods and codes are never mixed; the order given does not matter",
         {{4, 0.1, 5, 1}, {3, 10, 1, 1}, {3, 0.1, 2, 1}, {3, 0.1, 0, 1}, {4, 0.1, 4, 1}},
         "3 0.1 0..2 [0..0 2..2] x2; 3 10 1..1 x1; 4 0.1 4..5 [4..4 5..5] x2", {2, 1, 0, 0, 2}, {1, 0, 1, 0, 0}, PlanLimits()},
        {"a range longer than one request of its code is left out",
         {{3, 0.1, 0, 126}, {3, 0.1, 0, 125}, {1, 0.1, 0, 2001}},
         "3 0.1 0..124 x1", {none, 0, none}, {none, 0, none}, PlanLimits()},
        {"the last addresses",
         {{3, 0.1, 65530, 6}, {1, 0.1, 65535, 1}},
         "1 0.1 65535..65535 x1; 3 0.1 65530..65535 x1", {1, 0}, {0, 0}, PlanLimits()},
        {"nothing to plan", {}, "", {}, {}, PlanLimits()},
        // A link's own limits.
        {"gaps of 20 registers and 260 bits bridged when the link allows them, not 21 and 261",
         {{3, 0.1, 0, 1}, {3, 0.1, 21, 2}, {3, 0.1, 44, 1}, {2, 0.1, 7, 1}, {2, 0.1, 268, 1}, {2, 0.1, 530, 1}},
         "2 0.1 7..268 [7..7 268..268] x2; 2 0.1 530..530 x1; 3 0.1 0..22 [0..0 21..22] x2; 3 0.1 44..44 x1",
         {2, 2, 3, 0, 0, 1}, {0, 1, 0, 0, 1, 0}, limitsOf(20, 260)},
        {"gaps of none: only adjacent ranges share a block",
         {{4, 1, 3, 2}, {4, 1, 5, 1}, {4, 1, 7, 1}, {1, 1, 9, 1}, {1, 1, 10, 1}, {1, 1, 12, 1}},
         "1 1 9..10 [9..9 10..10] x2; 1 1 12..12 x1; 4 1 3..5 [3..4 5..5] x2; 4 1 7..7 x1",
         {2, 2, 3, 0, 0, 1}, {0, 1, 0, 0, 1, 0}, limitsOf(0, 0)},
        {"the largest reads set outright: 32 registers, 100 bits; a longer range is left out",
         {{3, 1, 0, 20}, {3, 1, 20, 12}, {3, 1, 32, 1}, {3, 1, 40, 33}, {2, 1, 0, 60}, {2, 1, 60, 41}},
         "2 1 0..59 x1; 2 1 60..100 x1; 3 1 0..31 [0..19 20..31] x2; 3 1 32..32 x1",
         {2, 2, 3, none, 0, 1}, {0, 1, 0, none, 0, 0}, limitsOf(16, 256, 32, 100)},
        {"the widest gaps: one block as long as the largest read, whatever lies between",
         {{3, 1, 0, 1}, {3, 1, 124, 1}, {3, 1, 125, 1}, {1, 1, 0, 1}, {1, 1, 1999, 1}},
         "1 1 0..1999 [0..0 1999..1999] x2; 3 1 0..124 [0..0 124..124] x2; 3 1 125..125 x1",
         {1, 1, 2, 0, 0}, {0, 1, 0, 0, 1}, limitsOf(125, 2000)},
    };
    for (const PlanCase &c : cases) {
        Plan plan = planBlocks(c.ranges, c.limits);
        EXPECT_EQ(c.blocks, describe(plan)) << c.what;
        EXPECT_EQ(c.blockOf, plan.blockOf) << c.what;
        EXPECT_EQ(c.partOf, plan.partOf) << c.what;
    }
}

// Many ranges at random: every range lies in its block's part, no block breaks the limits, and
// no two neighbouring blocks of a group could have been one. With the widest gaps that last
// proves the plan has the fewest blocks: the first ranges of a group's blocks are in address
// order and no two of them fit one read, so no plan has fewer.
TEST(DevPlan, ShouldKeepEveryRangeInItsBlockAndLeaveNoBlockThatCouldJoinItsNeighbour)
{
    // maxLength is the longest range drawn at random. In each run it is above the largest register
    // read (140 over 125, 12 over 10, 40 over 33), so that ranges too long to plan turn up among
    // the others.
    struct Limited {
        const char *what;
        PlanLimits limits;
        unsigned maxLength;
    };
    const Limited runs[] = {{"the default limits", PlanLimits(), 140},
                            {"tight limits", limitsOf(2, 2, 10, 10), 12},
                            {"the widest gaps", limitsOf(125, 2000), 140},
                            {"odd limits", limitsOf(7, 301, 33, 777), 40}};
    for (const Limited &run : runs) {
        // The fixed seed draws the same ranges each time the test runs, so a failure comes back
        // with the same block number. It is set again for each set of limits, and no run depends
        // on the ones before it.
        std::mt19937 random(18);
        std::vector<PlanRange> ranges;
        const unsigned codes[] = {1, 2, 3, 4};
        const double periods[] = {0.1, 1, 10};
        for (unsigned n = 0; n < 20000; n++) {
            unsigned fcode = codes[random() % 4];
            unsigned count = 1 + static_cast<unsigned>(random() % run.maxLength);
            // The largest offset drawn is 65536 - count, which puts the last address at 65535 at
            // most. With a count of 140 the offsets run from 0 to 65396, and 65396 + 140 - 1 =
            // 65535.
            unsigned offset = static_cast<unsigned>(random() % (65537 - count));
            ranges.push_back(PlanRange{fcode, periods[random() % 3], offset, count});
        }
        Plan plan = planBlocks(ranges, run.limits);
        std::vector<unsigned> served(plan.blocks.size(), 0);
        for (size_t n = 0; n < ranges.size(); n++) {
            const PlanRange &r = ranges[n];
            // The limit is that of the range's own code: under the default limits a count of 130
            // is too long for codes 3 and 4 but fits codes 1 and 2.
            if (r.count > codeLimits(r.fcode, run.limits).maxCount) {
                EXPECT_EQ(noBlock, plan.blockOf[n]) << run.what;
                continue;
            }
            // An ASSERT and not an EXPECT, because the value is the index of the next line; the
            // same holds for the part's index below.
            ASSERT_LT(plan.blockOf[n], plan.blocks.size()) << run.what;
            const PlannedBlock &block = plan.blocks[plan.blockOf[n]];
            ASSERT_LT(plan.partOf[n], block.parts.size()) << run.what;
            const PlanPart &part = block.parts[plan.partOf[n]];
            EXPECT_EQ(r.fcode, block.fcode);
            EXPECT_EQ(r.period, block.period);
            // The range must lie inside one part and not just inside the block. Both ends are
            // compared as one past the last address, so a range that ends exactly with its part
            // passes.
            EXPECT_LE(part.offset, r.offset);
            EXPECT_GE(part.offset + part.count, r.offset + r.count);
            // Counted here from the ranges' side and compared below with the block's own count,
            // which shows a range counted twice or forgotten.
            served[plan.blockOf[n]]++;
        }
        for (size_t b = 0; b < plan.blocks.size(); b++) {
            const PlannedBlock &block = plan.blocks[b];
            CodeLimits limit = codeLimits(block.fcode, run.limits);
            EXPECT_EQ(served[b], block.ranges);
            EXPECT_LE(block.count, limit.maxCount);
            ASSERT_FALSE(block.parts.empty());
            // A block begins with its first part and ends with its last one, so no request reads
            // addresses before or after what the ranges need.
            EXPECT_EQ(block.offset, block.parts.front().offset);
            EXPECT_EQ(block.offset + block.count, block.parts.back().offset + block.parts.back().count);
            for (size_t p = 1; p < block.parts.size(); p++) {
                // One past the last address of the part before. A part may start right there, with
                // a gap of 0. If it started earlier, the unsigned difference below would wrap to a
                // huge number and fail the gap check as well.
                unsigned end = block.parts[p - 1].offset + block.parts[p - 1].count;
                EXPECT_GE(block.parts[p].offset, end) << "parts that overlap are one part";
                EXPECT_LE(block.parts[p].offset - end, limit.maxGap);
            }
            if (b == 0)
                continue;
            // Comparing only with the block before is enough when the blocks of a group, those of
            // one code and period, stand together in address order. The first block of a group has
            // no neighbour to join.
            const PlannedBlock &previous = plan.blocks[b - 1];
            if (previous.fcode != block.fcode || previous.period != block.period)
                continue;
            unsigned end = previous.offset + previous.count;
            const PlanPart &first = block.parts.front();
            // Joining needs both a gap that may be bridged and a span that one read can hold. By
            // default, after a block 0..18 the end is 19 and a part at 36 is past 19 + 16 = 35, so
            // it could not join. The max covers a first part that starts inside the previous
            // block: after 0..124, a part 120..125 would make a span of 126, one over the limit.
            bool couldJoin = first.offset <= end + limit.maxGap &&
                             std::max(end, first.offset + first.count) - previous.offset <= limit.maxCount;
            EXPECT_FALSE(couldJoin) << "block " << b << " of " << run.what;
        }
    }
}

TEST(DevPlan, ShouldCheckTheLinksLimitsAsTheShellGivesThem)
{
    // The arguments stand in the order register gap, bit gap, largest register read, largest bit
    // read. An empty fault means that they are accepted; where there is a fault, the four numbers
    // are not looked at.
    struct LimitsCase {
        const char *args[4];
        const char *fault;
        unsigned registerGap, bitGap, maxRegisters, maxBits;
    };
    // Both gaps must be given, while a null for either largest read means the limit of the code,
    // 125 or 2000. An empty string is not the same as a null: it is refused as missing. Numbers
    // may be hexadecimal, 0x20 being 32.
    const LimitsCase cases[] = {
        {{"20", "260", nullptr, nullptr}, "", 20, 260, 125, 2000},
        {{"0", "0", "1", "1"}, "", 0, 0, 1, 1},
        {{"125", "2000", "0x20", "999"}, "", 125, 2000, 32, 999},
        {{"7", "9", "33", nullptr}, "", 7, 9, 33, 2000},
        {{"126", "9", nullptr, nullptr}, "bad register gap '126' (0 to 125)", 0, 0, 0, 0},
        {{"-1", "9", nullptr, nullptr}, "bad register gap '-1' (0 to 125)", 0, 0, 0, 0},
        {{"3", "2001", nullptr, nullptr}, "bad bit gap '2001' (0 to 2000)", 0, 0, 0, 0},
        {{"3", "7x", nullptr, nullptr}, "bad bit gap '7x' (0 to 2000)", 0, 0, 0, 0},
        {{"3", nullptr, nullptr, nullptr}, "missing bit gap (0 to 2000)", 0, 0, 0, 0},
        {{nullptr, nullptr, nullptr, nullptr}, "missing register gap (0 to 125)", 0, 0, 0, 0},
        {{"3", "4", "0", nullptr}, "bad largest register read '0' (1 to 125)", 0, 0, 0, 0},
        {{"3", "4", "", nullptr}, "missing largest register read (1 to 125)", 0, 0, 0, 0},
        {{"3", "4", "50", "2048"}, "bad largest bit read '2048' (1 to 2000)", 0, 0, 0, 0},
    };
    for (const LimitsCase &c : cases) {
        // The values set beforehand, 1 to 4, differ from what the accepted cases expect. This
        // shows that a largest read that was not given is set to its default and does not keep
        // what was there.
        PlanLimits limits = limitsOf(1, 2, 3, 4);
        std::string fault = parsePlanLimits(c.args[0], c.args[1], c.args[2], c.args[3], limits);
        EXPECT_EQ(c.fault, fault) << (c.args[0] ? c.args[0] : "-") << " " << (c.args[1] ? c.args[1] : "-");
        // A refused argument changes nothing.
        PlanLimits expected = *c.fault ? limitsOf(1, 2, 3, 4) : limitsOf(c.registerGap, c.bitGap, c.maxRegisters, c.maxBits);
        EXPECT_EQ(expected.registerGap, limits.registerGap) << c.fault;
        EXPECT_EQ(expected.bitGap, limits.bitGap) << c.fault;
        EXPECT_EQ(expected.maxRegisters, limits.maxRegisters) << c.fault;
        EXPECT_EQ(expected.maxBits, limits.maxBits) << c.fault;
    }
}

// A device for the segments: addresses it refuses (exception 2), the most values it serves in
// one request (exception 3 beyond), and a read after which the link is lost.
struct FakeDevice {
    // Single addresses: any request that covers one of them is refused whole, even if the address
    // lies in a gap that no record needs.
    std::vector<unsigned> holes;
    unsigned maxCount = 125;
    unsigned lostAtRead = 0;  // 0: never
    unsigned reads = 0;

    unsigned read(unsigned offset, unsigned count)
    {
        // Each request counts, the refused ones too, since the tests measure what the search
        // costs. From the read numbered lostAtRead on, every further one fails as well.
        reads++;
        if (lostAtRead && reads >= lostAtRead)
            return ZPRC_NO_CONNECTION;
        // The length is checked before the holes, so a request that is both too long and over a
        // hole answers exception 3. The hole shows only once the pieces are short enough.
        if (count > maxCount)
            return ZPRC_EXCPT_PDU | 3;
        for (unsigned hole : holes)
            if (hole >= offset && hole < offset + count)
                return ZPRC_EXCPT_PDU | 2;
        return 0;
    }
};

// All the parts get the same length. The offsets must be given in rising order, as in the parts of
// a planned block.
std::vector<PlanPart> partsAt(const std::vector<unsigned> &offsets, unsigned count)
{
    std::vector<PlanPart> parts;
    for (unsigned offset : offsets)
        parts.push_back(PlanPart{offset, count});
    return parts;
}

// every(0, 2, 60) gives 0, 2, up to 118: with parts of one value, there is a gap of one address
// between each two, where a hole costs no record its value.
std::vector<unsigned> every(unsigned first, unsigned step, unsigned n)
{
    std::vector<unsigned> offsets;
    for (unsigned k = 0; k < n; k++)
        offsets.push_back(first + k * step);
    return offsets;
}

// "first..last" per segment, "!" and the exception (or "x" for any other error) after one that
// failed.
std::string describe(const std::vector<PlanPart> &parts, const Resolution &found)
{
    std::string text;
    char line[64];
    for (size_t n = 0; n < found.segments.size(); n++) {
        // A segment holds indices into the parts, with end exclusive, and no addresses. The same
        // parts that were given to resolveSegment are therefore needed to turn it back into
        // addresses.
        const Segment &s = found.segments[n];
        unsigned offset = segmentOffset(parts, s);
        snprintf(line, sizeof line, "%s%u..%u", n ? " " : "", offset, offset + segmentCount(parts, s) - 1);
        text += line;
        // errCodes runs parallel to segments, with 0 for one that was answered. A lost connection
        // carries no exception number and so ends up as !x.
        unsigned code = found.errCodes[n];
        if (code != 0 && ZPR_EXCEPTION_OF(code))
            text += "!" + std::to_string(ZPR_EXCEPTION_OF(code));
        else if (code != 0)
            text += "!x";
    }
    return text;
}

TEST(DevPlan, ShouldReadABlockRefusedWholeInTheSegmentsTheDeviceAnswers)
{
    // The braces of a device give its holes, the most values it serves and the read at which the
    // link is lost. maxReads leaves out the first read of the whole block, which the test makes
    // itself.
    struct SegmentCase {
        const char *what;
        std::vector<PlanPart> parts;
        FakeDevice device;
        const char *segments;
        unsigned maxReads;
    };
    // Holes are searched for by halving, so the bounds grow with the logarithm of the number of
    // parts: 60 parts with 3 holes may take 3 * 7 + 1 = 22 reads. For a device that serves 10
    // values, 125 are read as 2, 4, 8 and then 16 pieces, 30 reads in all. Where the link is lost,
    // the parts not yet settled stay together as one failed segment.
    const SegmentCase cases[] = {
        {"a hole in one gap: one more request",
         partsAt({0, 10, 20, 30}, 1), FakeDevice{{15}}, "0..10 20..30", 4},
        {"holes in two gaps: two more",
         partsAt({0, 10, 20, 30, 40}, 2), FakeDevice{{5, 36}}, "0..1 10..31 40..41", 6},
        {"a record's own address refused: its part alone fails",
         partsAt({0, 10, 20, 30}, 1), FakeDevice{{20}}, "0..10 20..20!2 30..30", 5},
        {"the first part refused",
         partsAt({3, 10, 20}, 1), FakeDevice{{3}}, "3..3!2 10..20", 3},
        {"60 parts, 3 holes: 4 requests, each found by halving",
         partsAt(every(0, 2, 60), 1), FakeDevice{{21, 61, 101}}, "0..20 22..60 62..100 102..118", 3 * 7 + 1},
        {"a device that serves 32 registers: 52 read as two halves of 26",
         partsAt(every(100, 2, 26), 2), FakeDevice{{}, 32}, "100..125 126..151", 2},
        {"one that serves 10: 125 in sixteenths",
         partsAt(every(0, 1, 125), 1), FakeDevice{{}, 10},
         "0..6 7..14 15..22 23..30 31..37 38..45 46..53 54..61 62..68 69..76 77..84 85..92 93..100 101..108 "
         "109..116 117..124", 30},
        {"halves that stop at a part's end, whatever its length",
         partsAt({0, 3, 50}, 3), FakeDevice{{}, 40}, "0..5 50..52", 2},
        {"a part longer than the device serves fails alone",
         partsAt({0, 8}, 8), FakeDevice{{}, 6}, "0..7!3 8..15!3", 2},
        {"a hole and a short device both",
         partsAt(every(0, 3, 20), 1), FakeDevice{{31, 42}, 30}, "0..27 30..30 33..39 42..42!2 45..57", 13},
        {"the link lost in the search: the rest left for the next poll",
         partsAt({0, 10, 20, 30}, 1), FakeDevice{{15}, 125, 2}, "0..30!x", 1},
        {"the link lost after the first run was found",
         partsAt({0, 10, 20, 30}, 1), FakeDevice{{25}, 125, 4}, "0..20 30..30!x", 3},
    };
    for (const SegmentCase &c : cases) {
        // A copy, because the cases are const and read() counts on the device.
        FakeDevice device = c.device;
        Segment whole{0, c.parts.size()};
        // The search starts from a block already refused, and the code of that refusal is handed
        // to it. The ASSERT makes sure that the case really begins with a failure.
        unsigned first = device.read(segmentOffset(c.parts, whole), segmentCount(c.parts, whole));
        ASSERT_NE(0U, first) << c.what;
        Resolution found = resolveSegment(c.parts, whole, first, [&](const Segment &s) {
            return device.read(segmentOffset(c.parts, s), segmentCount(c.parts, s));
        });
        EXPECT_EQ(c.segments, describe(c.parts, found)) << c.what;
        // The first read was made by the test, so it is taken off before the device's count is
        // compared with the one the search reports.
        EXPECT_EQ(device.reads - 1, found.reads) << c.what;
        EXPECT_LE(found.reads, c.maxReads) << c.what;
    }
}

// Random layouts, holes and devices that serve fewer values: the segments cover the parts in
// order, only single parts fail, and each answered one touches no hole and is no longer than the
// device serves. Within one read, two answered neighbours could not have been one (a hole lies
// between them): each hole costs one more request at most, a refused part two.
TEST(DevPlan, ShouldNeedOneMoreSegmentPerHoleAtMost)
{
    std::mt19937 random(26);
    for (unsigned round = 0; round < 4000; round++) {
        // Every third round takes a device that serves few values, with a block of up to 500
        // addresses. The other rounds stay within 125, which the device serves, so there only
        // holes can cause a refusal.
        bool shortDevice = round % 3 == 0;
        unsigned span = shortDevice ? 500 : 125;
        std::vector<PlanPart> parts;
        unsigned at = static_cast<unsigned>(random() % 50);
        for (;;) {
            unsigned count = 1 + static_cast<unsigned>(random() % 3);
            if (!parts.empty() && at + count - parts.front().offset > span)
                break;
            parts.push_back(PlanPart{at, count});
            // The next part starts 0 to 4 addresses after this one, so parts are sometimes
            // adjacent and leave no gap for a hole to fall into.
            at += count + static_cast<unsigned>(random() % 5);
        }
        if (parts.size() < 2)
            continue;
        FakeDevice device;
        unsigned holes = static_cast<unsigned>(random() % 6);
        // The loop above leaves at past the last part and its random gap. A hole can therefore
        // fall inside a part, between two, or behind the last one where no read touches it, and
        // the same address can be drawn twice; the bound on the segments holds in each case.
        for (unsigned h = 0; h < holes; h++)
            device.holes.push_back(parts.front().offset + static_cast<unsigned>(random() % (at - parts.front().offset)));
        // From 4 to 43 values. A part has at most 3, so each one can be read alone and a single
        // part fails only because of a hole.
        if (shortDevice)
            device.maxCount = 4 + static_cast<unsigned>(random() % 40);
        Segment whole{0, parts.size()};
        unsigned first = device.read(segmentOffset(parts, whole), segmentCount(parts, whole));
        if (first == 0)
            continue;
        Resolution found = resolveSegment(parts, whole, first, [&](const Segment &s) {
            return device.read(segmentOffset(parts, s), segmentCount(parts, s));
        });
        ASSERT_FALSE(found.segments.empty());
        size_t next = 0;
        unsigned refusedParts = 0;
        // The link is never lost in these rounds, so reading a segment again must give the same
        // answer that the search recorded for it.
        FakeDevice check = device;
        for (size_t k = 0; k < found.segments.size(); k++) {
            const Segment &s = found.segments[k];
            // Each segment starts at the part where the one before ended and holds at least one
            // part. Together with the check of next after the loop, this leaves no part out and
            // reads none in two segments.
            ASSERT_EQ(next, s.first) << round;
            ASSERT_LT(s.first, s.end) << round;
            next = s.end;
            unsigned code = check.read(segmentOffset(parts, s), segmentCount(parts, s));
            EXPECT_EQ(code, found.errCodes[k]) << round;
            if (code != 0) {
                EXPECT_EQ(1U, s.end - s.first) << "only a single part fails, round " << round;
                refusedParts++;
            }
            // Joining is tried only on two answered segments next to each other. Rounds with a
            // short device are left out, as there a split may come from the length and not from a
            // hole.
            if (k == 0 || code != 0 || found.errCodes[k - 1] != 0 || shortDevice)
                continue;
            Segment joined{found.segments[k - 1].first, s.end};
            EXPECT_NE(0U, check.read(segmentOffset(parts, joined), segmentCount(parts, joined)))
                << "two answered neighbours that could be one, round " << round;
        }
        EXPECT_EQ(parts.size(), next) << round;
        if (!shortDevice) {
            EXPECT_FALSE(found.countRefused) << round;
            // One segment if nothing split the block, one more for each hole, and one more for
            // each part refused. A hole inside a middle part gives 1 + 1 + 1 = 3: the parts before
            // it, the part itself and the parts after it.
            EXPECT_LE(found.segments.size(), 1 + device.holes.size() + refusedParts) << round;
        }
    }
}

}  // namespace
