// How a planned block is read when the device refuses it whole: as segments, runs of its parts
// read one request each. A block refused for an illegal address (exception 2) is searched for
// the holes it bridges, the longest run of parts from its start that the device answers found
// by halving, then the rest the same way, so that each hole costs one more request and no
// more; one refused for its count (exception 3, a device that serves fewer values than the
// protocol allows) is halved until its halves are answered. Free of EPICS: the reads are the
// caller's.
#ifndef INC_devZephrunSegments_H
#define INC_devZephrunSegments_H

#include <stddef.h>

#include <functional>
#include <vector>

#include "devZephrunPlan.h"

namespace zephrunDev {

// The parts [first, end) of a block, read in one request.
struct Segment {
    size_t first, end;
};

unsigned segmentOffset(const std::vector<PlanPart> &parts, const Segment &segment);
unsigned segmentCount(const std::vector<PlanPart> &parts, const Segment &segment);

struct Resolution {
    // In address order, covering the segment resolved; each with the error code of its last
    // read (0: answered).
    std::vector<Segment> segments;
    std::vector<unsigned> errCodes;
    bool addressRefused = false, countRefused = false;
    unsigned reads = 0;  // the requests it took
};

// Resolves a segment of parts whose read gave errCode: read is called for each request needed
// and gives its error code (0 when answered; the caller keeps what it read then). A segment of
// one part, or one that failed otherwise, stays as it is.
Resolution resolveSegment(const std::vector<PlanPart> &parts, const Segment &segment, unsigned errCode,
                          const std::function<unsigned(const Segment &)> &read);

}  // namespace zephrunDev

#endif
