// How long a link's transactions take, request sent to answer read, over the last ones: the
// median and the 99th percentile that the link's records and its report show; and how late
// its polls start.
#ifndef INC_devZephrunRoundTrip_H
#define INC_devZephrunRoundTrip_H

#include <string>
#include <vector>

namespace zephrunDev {

struct RoundTripFigures {
    unsigned count;  // transactions the figures are of; 0: none yet, and both are 0
    double p50, p99; // ms
};

// Not locked: the link guards it, and copies it out to work the figures out.
class RoundTrips {
public:
    static const unsigned window = 1000;  // transactions

    RoundTrips();
    void add(double ms);  // the oldest drops out once the window is full
    // Nearest rank: the smallest time that at least p% of the transactions took no longer than.
    RoundTripFigures figures() const;

private:
    std::vector<double> times_;
    unsigned next_;  // where the next time goes, once the window is full
};

// How late each poll started after it was due: a count per bucket, 10 us wide up to 2 ms,
// 100 us up to 20 ms, 1 ms up to 200 ms, and one for all that is later.
class LatenessHistogram {
public:
    static const unsigned buckets = 200 + 180 + 180 + 1;

    LatenessHistogram() : counts_(buckets, 0) {}
    void add(long long microseconds) { counts_[bucketOf(microseconds)]++; }
    unsigned long total() const;
    // The end of the bucket that holds the given percentile of the counts, in ms (the last
    // bucket, which has no end, gives its start); 0 when there are none. The rank is counted
    // in integers: in floating point, 0.99 * 100 is below 99 on x87 (32-bit x86).
    double percentileMs(unsigned percent) const;
    // Every bucket that holds a count, as " start-end:count" in us.
    std::string bucketsText() const;

    static unsigned bucketOf(long long microseconds);
    static unsigned long bucketStart(unsigned bucket);
    static unsigned long bucketEnd(unsigned bucket);  // 0 for the last

private:
    std::vector<unsigned long> counts_;
};

}  // namespace zephrunDev

#endif
