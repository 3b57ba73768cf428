/*
 * Turns address ranges into polls by sorting copies of them and sweeping once, so that a range
 * need only be compared with the block opened last. Each copy carries its place in the input,
 * which takes the results back to the caller's order. The sweep builds a block's parts as it
 * widens the block.
 */
#include "devZephrunPlan.h"

#include <algorithm>

namespace zephrunDev {

namespace {

struct Item {
    unsigned fcode;
    double period;
    unsigned offset, end;  // end: the address after the last
    size_t index;          // in the ranges given
};

bool before(const Item &a, const Item &b)
{
    if (a.fcode != b.fcode)
        return a.fcode < b.fcode;
    if (a.period != b.period)
        return a.period < b.period;
    if (a.offset != b.offset)
        return a.offset < b.offset;
    return a.end < b.end;
}

}  // namespace

Plan planBlocks(const std::vector<PlanRange> &ranges, const PlanLimits &limits)
{
    Plan plan;
    plan.blockOf.assign(ranges.size(), noBlock);
    plan.partOf.assign(ranges.size(), noBlock);
    std::vector<Item> items;
    items.reserve(ranges.size());
    for (size_t n = 0; n < ranges.size(); n++) {
        const PlanRange &r = ranges[n];
        // A range left out here keeps noBlock in both results; a code that is not a read has a
        // largest count of 0, so its ranges all drop out.
        if (r.count > 0 && r.count <= codeLimits(r.fcode, limits).maxCount)
            items.push_back(Item{r.fcode, r.period, r.offset, r.offset + r.count, n});
    }
    std::sort(items.begin(), items.end(), before);

    PlannedBlock *block = nullptr;
    CodeLimits limit = {0, 0};
    for (const Item &item : items) {
        bool joins = block && block->fcode == item.fcode && block->period == item.period;
        if (joins) {
            unsigned end = block->offset + block->count;
            // With a gap of 16, a block ending before address 10 takes a range at 26 but not one
            // at 27.
            joins = item.offset <= end + limit.maxGap &&
                    std::max(end, item.end) - block->offset <= limit.maxCount;
        }
        if (!joins) {
            limit = codeLimits(item.fcode, limits);
            plan.blocks.push_back(PlannedBlock{item.fcode, item.period, item.offset, 0, {}, 0});
            // Taken anew after each push_back, which may move the blocks.
            block = &plan.blocks.back();
        }
        unsigned end = std::max(block->offset + block->count, item.end);
        block->count = end - block->offset;
        block->ranges++;
        // Offsets ascend, so only the last part can overlap: part 0 to 3 grows for a range at 3,
        // while one at 4 starts its own.
        PlanPart *part = block->parts.empty() ? nullptr : &block->parts.back();
        if (part && item.offset < part->offset + part->count)
            part->count = std::max(part->offset + part->count, item.end) - part->offset;
        else
            block->parts.push_back(PlanPart{item.offset, item.end - item.offset});
        plan.blockOf[item.index] = plan.blocks.size() - 1;
        plan.partOf[item.index] = block->parts.size() - 1;
    }
    return plan;
}

}  // namespace zephrunDev
