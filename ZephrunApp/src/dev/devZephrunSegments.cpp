#include "devZephrunSegments.h"

#include "Zephrun.h"

namespace zephrunDev {

namespace {

const unsigned unread = ~0U;

// Halves at the boundary between parts that leaves the longer half shortest, each half one part
// or more.
size_t middleOf(const std::vector<PlanPart> &parts, const Segment &segment)
{
    unsigned offset = segmentOffset(parts, segment), end = offset + segmentCount(parts, segment);
    size_t best = segment.first + 1;
    unsigned bestLonger = ~0U;
    for (size_t k = segment.first + 1; k < segment.end; k++) {
        unsigned left = parts[k - 1].offset + parts[k - 1].count - offset, right = end - parts[k].offset;
        unsigned longer = left > right ? left : right;
        if (longer < bestLonger) {
            best = k;
            bestLonger = longer;
        }
    }
    return best;
}

}  // namespace

unsigned segmentOffset(const std::vector<PlanPart> &parts, const Segment &segment)
{
    return parts[segment.first].offset;
}

unsigned segmentCount(const std::vector<PlanPart> &parts, const Segment &segment)
{
    const PlanPart &last = parts[segment.end - 1];
    return last.offset + last.count - parts[segment.first].offset;
}

// Depth first through a list of what is left, in address order, so that the worker's stack
// stays flat whatever the number of holes.
Resolution resolveSegment(const std::vector<PlanPart> &parts, const Segment &segment, unsigned errCode,
                          const std::function<unsigned(const Segment &)> &read)
{
    Resolution out;
    struct Pending {
        Segment segment;
        unsigned errCode;
    };
    std::vector<Pending> left(1, Pending{segment, errCode});
    auto readCounted = [&](const Segment &s) {
        out.reads++;
        return read(s);
    };
    while (!left.empty()) {
        Pending now = left.back();
        left.pop_back();
        if (now.errCode == unread)
            now.errCode = readCounted(now.segment);
        unsigned exception = ZPR_EXCEPTION_OF(now.errCode);
        if (now.errCode == 0 || now.segment.end - now.segment.first < 2 || (exception != 2 && exception != 3)) {
            out.segments.push_back(now.segment);
            out.errCodes.push_back(now.errCode);
            continue;
        }
        size_t first = now.segment.first, end = now.segment.end;
        if (exception == 3) {
            out.countRefused = true;
            size_t middle = middleOf(parts, now.segment);
            left.push_back(Pending{Segment{middle, end}, unread});
            left.push_back(Pending{Segment{first, middle}, unread});
            continue;
        }
        // [first, good) answered (none at first), [first, refused) refused for an address.
        out.addressRefused = true;
        size_t good = first, refused = end;
        unsigned refusedCode = now.errCode, otherCode = 0;
        while (refused - good > 1 && otherCode == 0) {
            size_t middle = good + (refused - good) / 2;
            unsigned code = readCounted(Segment{first, middle});
            if (code == 0)
                good = middle;
            else if (ZPR_EXCEPTION_OF(code) == 2)
                refused = middle, refusedCode = code;
            else
                otherCode = code;
        }
        if (good > first) {
            out.segments.push_back(Segment{first, good});
            out.errCodes.push_back(0);
        }
        if (otherCode != 0) {
            // Not an answer about addresses (the link went down, say): the rest as it is, for
            // the next poll.
            out.segments.push_back(Segment{good, end});
            out.errCodes.push_back(otherCode);
            continue;
        }
        size_t rest = good;
        if (good == first) {
            // The first part alone is refused: an address that a record asks for.
            out.segments.push_back(Segment{first, first + 1});
            out.errCodes.push_back(refusedCode);
            rest = first + 1;
        }
        if (rest < end)
            left.push_back(Pending{Segment{rest, end}, unread});
    }
    return out;
}

}  // namespace zephrunDev
