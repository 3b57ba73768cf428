// The pace of what the device layer tries again (a connect, a poll block, a segment of one), on
// a clock of the test's own: every step is given the time it happens at.
#include <gtest/gtest.h>

#include "devZephrunBackoff.h"

using namespace zephrunDev;

namespace {

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(5);

Clock::time_point at(double s)
{
    return t0 + interval(s);
}

double dueIn(const Backoff &backoff, Clock::time_point from)
{
    return seconds(backoff.due() - from);
}

}  // namespace

// Each failure waits its pause from the time it happened; the pause doubles up to the longest,
// whatever the first, and a failure is begun once and ended once, each with its one line.
TEST(Backoff, PausesDoubleFromTheFirstUpToTheLongest)
{
    struct Case {
        double first, longest;
        std::vector<double> pauses;  // of the failures one after the other
    };
    const Case cases[] = {
        {0.5, 8.0, {0.5, 1, 2, 4, 8, 8, 8}},        // a connect's
        {0.3, 8.0, {0.3, 0.6, 1.2, 2.4, 4.8, 8, 8}}, // a block of period 0.3 s: capped, not 9.6
        {10.0, 8.0, {10, 10, 10}},                   // a period longer than the longest keeps it
        {8.0, 8.0, {8, 8}},
    };
    for (const Case &c : cases) {
        Backoff backoff(c.first, c.longest);
        EXPECT_FALSE(backoff.failing());
        double now = 3.25;
        for (size_t n = 0; n < c.pauses.size(); n++) {
            EXPECT_EQ(backoff.failed(at(now)), n == 0) << "first " << c.first << " failure " << n;
            EXPECT_TRUE(backoff.failing());
            EXPECT_NEAR(dueIn(backoff, at(now)), c.pauses[n], 1e-6) << "first " << c.first << " failure " << n;
            now = seconds(backoff.due() - t0) + 0.125;  // tried again a little after it was due
        }
        EXPECT_TRUE(backoff.good());
        EXPECT_FALSE(backoff.good());
        EXPECT_FALSE(backoff.failing());
        EXPECT_NEAR(backoff.pause(), c.first, 1e-9);
    }
}

// A good answer between two failures gives the first pause back: the next failure begins again.
TEST(Backoff, GoodGivesTheFirstPauseBack)
{
    Backoff backoff(0.5, 8.0);
    backoff.failed(at(0));
    backoff.failed(at(0.6));
    backoff.failed(at(1.7));
    EXPECT_NEAR(backoff.pause(), 4.0, 1e-9);
    EXPECT_TRUE(backoff.good());
    EXPECT_TRUE(backoff.failed(at(20)));
    EXPECT_NEAR(dueIn(backoff, at(20)), 0.5, 1e-9);
}

// Restarted (a link enabled again): due at once with the first pause, still failing until it
// is answered, so that the line of its end still comes.
TEST(Backoff, RestartIsDueAtOnceWithTheFirstPause)
{
    Backoff backoff(0.5, 8.0);
    for (double t : {0.0, 0.5, 1.5, 3.5})
        backoff.failed(at(t));
    EXPECT_NEAR(backoff.pause(), 8.0, 1e-9);
    backoff.restart(at(4.0));
    EXPECT_EQ(backoff.due(), at(4.0));
    EXPECT_TRUE(backoff.failing());
    EXPECT_FALSE(backoff.failed(at(4.0)));
    EXPECT_NEAR(dueIn(backoff, at(4.0)), 0.5, 1e-9);
    EXPECT_TRUE(backoff.good());
}
