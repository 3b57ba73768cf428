// The round-trip figures of a link, on their own: nearest-rank percentiles over a window of the
// last transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "devZephrunRoundTrip.h"

using namespace zephrunDev;

namespace {

// 1, 2, ... n ms, in an order that is not sorted.
std::vector<double> shuffled(unsigned n)
{
    std::vector<double> times;
    for (unsigned t = 1; t <= n; t++)
        times.push_back(t);
    // The seed is fixed, so one standard library gives the same order on each run and a failure
    // can be repeated. The figures must not depend on the order of arrival.
    std::shuffle(times.begin(), times.end(), std::mt19937(18));
    return times;
}

std::vector<double> ramp(unsigned first, unsigned last)
{
    std::vector<double> times;
    for (unsigned t = first; t <= last; t++)
        times.push_back(t);
    return times;
}

// Takes a by value because it appends to it. The times of b count as the later ones, which decides
// what the window drops.
std::vector<double> joined(std::vector<double> a, const std::vector<double> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FiguresCase {
    const char *what;
    std::vector<double> times;
    unsigned count;
    double p50, p99;
};

TEST(DevRoundTrip, ShouldGiveNearestRankPercentilesOfTheLastThousand)
{
    // A rank is the count times the percentage, rounded up: 151 times give 75.5 and 149.49, so the
    // 76th and 150th smallest. Of 2500 times in order only 1501 to 2500 remain, where ranks 500
    // and 990 hold 2000 and 2490.
    const FiguresCase cases[] = {
        {"none yet", {}, 0, 0, 0},
        {"one", {5.5}, 1, 5.5, 5.5},
        {"two: the median is the lower", {3, 1}, 2, 1, 3},
        {"a hundred", shuffled(100), 100, 50, 99},
        {"ranks 75.5 and 149.49 go up", shuffled(151), 151, 76, 150},
        {"rank 158.4: the 159th", shuffled(160), 160, 80, 159},
        {"two and a half windows", ramp(1, 2500), 1000, 2000, 2490},
        {"a window full", shuffled(1000), 1000, 500, 990},
        {"one more than the window: the first drops out", ramp(1, 1001), 1000, 501, 991},
        {"half a window more", ramp(1, 1500), 1000, 1000, 1490},
        {"a window of slow ones after a window of fast ones", joined(shuffled(1000), std::vector<double>(1000, 80)),
         1000, 80, 80},
        {"one slow transaction in a hundred does not move the median", joined(std::vector<double>(99, 2), {400}),
         100, 2, 2},
        {"but two move the 99th percentile", joined(std::vector<double>(98, 2), {400, 300}), 100, 2, 300},
    };
    for (const FiguresCase &c : cases) {
        RoundTrips trips;
        for (double ms : c.times)
            trips.add(ms);
        RoundTripFigures figures = trips.figures();
        // Equality can be exact because a nearest-rank figure is one of the times put in, or 0 for
        // an empty window, not a mean of two.
        EXPECT_EQ(c.count, figures.count) << c.what;
        EXPECT_EQ(c.p50, figures.p50) << c.what;
        EXPECT_EQ(c.p99, figures.p99) << c.what;
    }
}

TEST(DevRoundTrip, ShouldDropTheOldestOnceTheWindowHasWrapped)
{
    RoundTrips trips;
    for (double ms : ramp(1, 1200))
        trips.add(ms);
    RoundTripFigures first = trips.figures();
    trips.add(5000);  // replaces 201, the oldest
    RoundTripFigures second = trips.figures();
    // The window first holds 201 to 1200, whose ranks 500 and 990 are 700 and 1190. With 201 gone
    // and 5000 at the top, both ranks move up by one.
    EXPECT_EQ(700, first.p50);
    EXPECT_EQ(701, second.p50);
    EXPECT_EQ(1190, first.p99);
    EXPECT_EQ(1191, second.p99);
}

}  // namespace
