// The device layer's planned polls, on their own: how records' ranges become blocks, and when a
// block is read as its parts.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "devZephrunPlan.h"

using namespace zephrunDev;

namespace {

// "code period first..last" per block, its parts in brackets when it bridges gaps, and how many
// ranges it serves after an x.
std::string describe(const Plan &plan)
{
    std::string text;
    char line[64];
    for (const PlannedBlock &block : plan.blocks) {
        snprintf(line, sizeof line, "%s%u %g %u..%u", text.empty() ? "" : "; ", block.fcode,
                 block.period, block.offset, block.offset + block.count - 1);
        text += line;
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
        snprintf(line, sizeof line, " x%u", block.ranges);
        text += line;
    }
    return text;
}

struct PlanCase {
    const char *what;
    std::vector<PlanRange> ranges;
    const char *blocks;
    std::vector<size_t> blockOf, partOf;
};

const size_t none = noBlock;

TEST(DevPlan, ShouldMergeRangesIntoFewBlocksWithinTheCodesLimits)
{
    const PlanCase cases[] = {
        {"overlapping, adjacent and nested ranges make one part",
         {{3, 0.1, 10, 4}, {3, 0.1, 12, 4}, {3, 0.1, 16, 1}, {3, 0.1, 11, 2}},
         "3 0.1 10..16 x4", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"a gap of 16 registers is read along, one of 17 is not",
         {{3, 0.1, 0, 2}, {3, 0.1, 18, 1}, {3, 0.1, 36, 2}},
         "3 0.1 0..18 [0..1 18..18] x2; 3 0.1 36..37 x1", {0, 0, 1}, {0, 1, 0}},
        {"a gap of 256 bits is read along, one of 257 is not",
         {{1, 0.1, 0, 1}, {1, 0.1, 257, 1}, {1, 0.1, 515, 1}},
         "1 0.1 0..257 [0..0 257..257] x2; 1 0.1 515..515 x1", {0, 0, 1}, {0, 1, 0}},
        {"a block spans at most 125 registers",
         {{4, 1, 0, 100}, {4, 1, 110, 15}, {4, 1, 120, 6}},
         "4 1 0..124 [0..99 110..124] x2; 4 1 120..125 x1", {0, 0, 1}, {0, 1, 0}},
        {"and at most 2000 bits",
         {{2, 1, 0, 1000}, {2, 1, 1000, 1000}, {2, 1, 2000, 1}},
         "2 1 0..1999 x2; 2 1 2000..2000 x1", {0, 0, 1}, {0, 0, 0}},
        {"periods and codes are never mixed; the order given does not matter",
         {{4, 0.1, 5, 1}, {3, 10, 1, 1}, {3, 0.1, 2, 1}, {3, 0.1, 0, 1}, {4, 0.1, 4, 1}},
         "3 0.1 0..2 [0..0 2..2] x2; 3 10 1..1 x1; 4 0.1 4..5 x2", {2, 1, 0, 0, 2}, {0, 0, 1, 0, 0}},
        {"a range longer than one request of its code is left out",
         {{3, 0.1, 0, 126}, {3, 0.1, 0, 125}, {1, 0.1, 0, 2001}},
         "3 0.1 0..124 x1", {none, 0, none}, {none, 0, none}},
        {"the last addresses",
         {{3, 0.1, 65530, 6}, {1, 0.1, 65535, 1}},
         "1 0.1 65535..65535 x1; 3 0.1 65530..65535 x1", {1, 0}, {0, 0}},
        {"nothing to plan", {}, "", {}, {}},
    };
    for (const PlanCase &c : cases) {
        Plan plan = planBlocks(c.ranges);
        EXPECT_EQ(c.blocks, describe(plan)) << c.what;
        EXPECT_EQ(c.blockOf, plan.blockOf) << c.what;
        EXPECT_EQ(c.partOf, plan.partOf) << c.what;
    }
}

CodeLimits tightLimits(unsigned)
{
    return CodeLimits{10, 2};
}

// Many ranges at random: every range lies in its block's part, no block breaks the limits, and
// no two neighbouring blocks of a group could have been one.
TEST(DevPlan, ShouldKeepEveryRangeInItsBlockAndLeaveNoBlockThatCouldJoinItsNeighbour)
{
    struct Limited {
        const char *what;
        CodeLimits (*limits)(unsigned);
        unsigned maxLength;
    };
    const Limited runs[] = {{"the codes' limits", planLimits, 140}, {"tight limits", tightLimits, 12}};
    for (const Limited &run : runs) {
        std::mt19937 random(18);
        std::vector<PlanRange> ranges;
        const unsigned codes[] = {1, 2, 3, 4};
        const double periods[] = {0.1, 1, 10};
        for (unsigned n = 0; n < 20000; n++) {
            unsigned fcode = codes[random() % 4];
            unsigned count = 1 + static_cast<unsigned>(random() % run.maxLength);
            unsigned offset = static_cast<unsigned>(random() % (65537 - count));
            ranges.push_back(PlanRange{fcode, periods[random() % 3], offset, count});
        }
        Plan plan = planBlocks(ranges, run.limits);
        std::vector<unsigned> served(plan.blocks.size(), 0);
        for (size_t n = 0; n < ranges.size(); n++) {
            const PlanRange &r = ranges[n];
            if (r.count > run.limits(r.fcode).maxCount) {
                EXPECT_EQ(noBlock, plan.blockOf[n]) << run.what;
                continue;
            }
            ASSERT_LT(plan.blockOf[n], plan.blocks.size()) << run.what;
            const PlannedBlock &block = plan.blocks[plan.blockOf[n]];
            ASSERT_LT(plan.partOf[n], block.parts.size()) << run.what;
            const PlanPart &part = block.parts[plan.partOf[n]];
            EXPECT_EQ(r.fcode, block.fcode);
            EXPECT_EQ(r.period, block.period);
            EXPECT_LE(part.offset, r.offset);
            EXPECT_GE(part.offset + part.count, r.offset + r.count);
            served[plan.blockOf[n]]++;
        }
        for (size_t b = 0; b < plan.blocks.size(); b++) {
            const PlannedBlock &block = plan.blocks[b];
            CodeLimits limit = run.limits(block.fcode);
            EXPECT_EQ(served[b], block.ranges);
            EXPECT_LE(block.count, limit.maxCount);
            ASSERT_FALSE(block.parts.empty());
            EXPECT_EQ(block.offset, block.parts.front().offset);
            EXPECT_EQ(block.offset + block.count, block.parts.back().offset + block.parts.back().count);
            for (size_t p = 1; p < block.parts.size(); p++) {
                unsigned end = block.parts[p - 1].offset + block.parts[p - 1].count;
                EXPECT_GT(block.parts[p].offset, end) << "parts that touch are one part";
                EXPECT_LE(block.parts[p].offset - end, limit.maxGap);
            }
            if (b == 0)
                continue;
            const PlannedBlock &previous = plan.blocks[b - 1];
            if (previous.fcode != block.fcode || previous.period != block.period)
                continue;
            unsigned end = previous.offset + previous.count;
            const PlanPart &first = block.parts.front();
            bool couldJoin = first.offset <= end + limit.maxGap &&
                             std::max(end, first.offset + first.count) - previous.offset <= limit.maxCount;
            EXPECT_FALSE(couldJoin) << "block " << b << " of " << run.what;
        }
    }
}

TEST(DevPlan, ShouldReadABlockAsItsPartsOnlyForAnIllegalAddressInABridgedGap)
{
    Plan bridged = planBlocks({{3, 0.1, 0, 1}, {3, 0.1, 10, 1}});
    Plan whole = planBlocks({{3, 0.1, 0, 1}, {3, 0.1, 1, 1}});
    ASSERT_EQ(1U, bridged.blocks.size());
    ASSERT_EQ(1U, whole.blocks.size());
    struct SplitCase {
        const PlannedBlock &block;
        unsigned exception;
        bool splits;
    };
    const SplitCase cases[] = {
        {bridged.blocks[0], 2, true},
        {bridged.blocks[0], 3, false},
        {bridged.blocks[0], 4, false},
        {whole.blocks[0], 2, false},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(c.splits, splitsAfter(c.block.parts, c.exception))
            << describe(bridged) << " / exception " << c.exception;
}

}  // namespace
