// The round-trip figures of a link: the median and the 99th percentile by nearest rank, over
// the last 1000 transactions.
#include <algorithm>

#include "devZephrunRoundTrip.h"
#include "epicsUnitTest.h"
#include "testMain.h"

using zephrunDev::RoundTripFigures;
using zephrunDev::RoundTrips;

namespace {

// "times added (1 ms, 2 ms, ... in an order that is not sorted), count, p50, p99" a case.
struct Case {
    unsigned added, count;
    double p50, p99;
};

const Case cases[] = {
    {0, 0, 0, 0},
    {1, 1, 1, 1},
    {100, 100, 50, 99},
    {151, 151, 76, 150},  // ranks 75.5 and 149.49, up
    {160, 160, 80, 159},  // rank 158.4: the 159th
    {1000, 1000, 500, 990},
    {1001, 1000, 501, 991},  // the first drops out
    {2500, 1000, 2000, 2490},
};

}  // namespace

MAIN(devZephrunRoundTripTest)
{
    testPlan(static_cast<int>(sizeof cases / sizeof cases[0]));
    for (const Case &c : cases) {
        RoundTrips trips;
        // 1..added, each block of ten backwards: 10, 9, ..., 1, 20, 19, ...
        for (unsigned n = 0; n < c.added; n++) {
            unsigned tens = n / 10 * 10, ms = tens + std::min(10U, c.added - tens) - n % 10;
            trips.add(ms);
        }
        RoundTripFigures f = trips.figures();
        testOk(f.count == c.count && f.p50 == c.p50 && f.p99 == c.p99,
               "%u times added: %u transactions, p50 %g ms, p99 %g ms (want %u, %g, %g)", c.added, f.count,
               f.p50, f.p99, c.count, c.p50, c.p99);
    }
    return testDone();
}
