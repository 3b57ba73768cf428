// The polls a link plans for the records that no configured block serves: records' address
// ranges grouped by function code and period and merged into as few blocks as a request can
// carry, a short run of addresses no record asks for read along to save a transaction.
#ifndef INC_devZephrunPlan_H
#define INC_devZephrunPlan_H

#include <stddef.h>

#include <vector>

namespace zephrunDev {

// What one record reads: count values of a read code from offset on, every period seconds.
struct PlanRange {
    unsigned fcode;
    double period;
    unsigned offset, count;
};

// A run of consecutive addresses that records ask for (their ranges overlapping or adjacent).
struct PlanPart {
    unsigned offset, count;
};

struct PlannedBlock {
    unsigned fcode;
    double period;
    unsigned offset, count;
    // In address order; two or more when the block bridges gaps. A device that refuses the
    // block for an address in a gap (exception 2) is then asked for each part on its own.
    std::vector<PlanPart> parts;
    unsigned ranges;  // how many of the ranges planned it serves
};

struct Plan {
    std::vector<PlannedBlock> blocks;
    // For each range planned, in the order given: its block and the part of it that holds it;
    // noBlock for a range longer than one request of its code carries.
    std::vector<size_t> blockOf, partOf;
};

const size_t noBlock = static_cast<size_t>(-1);

// How many values a block of a code may span, and the longest run of addresses between two
// ranges that a block reads along.
struct CodeLimits {
    unsigned maxCount, maxGap;
};

// A request's largest count (2000 bits, 125 registers); gaps of 256 bits or 16 registers.
CodeLimits planLimits(unsigned fcode);

// Sorts the ranges, then merges them in one pass: a range joins the block before it when the
// gap between them is within the code's and the block then spans no more than its maximum.
Plan planBlocks(const std::vector<PlanRange> &ranges, CodeLimits (*limits)(unsigned fcode) = planLimits);

// Exception 2 (illegal data address) for a block that bridges gaps may be about an address in
// a gap: the block is then read as its parts.
bool splitsAfter(const std::vector<PlanPart> &parts, unsigned exceptionCode);

}  // namespace zephrunDev

#endif
