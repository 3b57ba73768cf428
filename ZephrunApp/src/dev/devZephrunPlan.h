// The polls a link plans for the records that no configured block serves: records' address
// ranges grouped by function code and period and merged into as few blocks as the link's
// limits allow, a run of addresses no record asks for read along to save a transaction when it
// is no wider than the link's widest gap.
#ifndef INC_devZephrunPlan_H
#define INC_devZephrunPlan_H

#include <stddef.h>

#include <vector>

#include "devZephrunPlanLimits.h"

namespace zephrunDev {

// What one record reads: count values of a read code from offset on, every period seconds.
struct PlanRange {
    unsigned fcode;
    double period;
    unsigned offset, count;
};

// A run of addresses that records ask for, their ranges overlapping: what one request must read
// whole, since a record's values all come from one answer. Adjacent ranges are parts of their
// own, so that a block may be split between them.
struct PlanPart {
    unsigned offset, count;
};

struct PlannedBlock {
    unsigned fcode;
    double period;
    unsigned offset, count;
    // In address order, each at or after the end of the one before; a device that refuses
    // the block whole is asked for runs of them (devZephrunSegments.h).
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

// Sorts the ranges, then merges them in one pass: a range joins the block before it when the
// gap between them is within the code's widest and the block then spans no more than its
// largest read. With the widest gap as wide as the largest read, this makes the fewest blocks
// there can be: each block starts at the first range that the ones before leave out and takes
// every range that ends within its largest read.
Plan planBlocks(const std::vector<PlanRange> &ranges, const PlanLimits &limits = PlanLimits());

}  // namespace zephrunDev

#endif
