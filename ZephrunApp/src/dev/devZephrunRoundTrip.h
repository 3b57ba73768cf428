// How long a link's transactions take, request sent to answer read, over the last ones: the
// median and the 99th percentile that the link's records and its report show.
#ifndef INC_devZephrunRoundTrip_H
#define INC_devZephrunRoundTrip_H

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

}  // namespace zephrunDev

#endif
