// The device layer's report on its own: the lateness histogram's buckets at their edges, its
// percentiles, and what each level of the report shows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devZephrunReport.h"

using namespace zephrunDev;

namespace {

// start is the first microsecond that the bucket holds, and end is the first one that it no longer
// holds.
struct BucketCase {
    long long us;
    unsigned bucket;
    unsigned long start, end;  // end 0: the last bucket, which has none
};

TEST(DevReport, ShouldPutEveryLatenessInTheBucketThatHoldsIt)
{
    // The buckets widen in three steps: 10 us wide up to 2000, 100 us up to 20000 and 1000 us up
    // to 200000. So 2100 falls into 200 + (2100 - 2000) / 100 = 201, and bucket 560 takes all from
    // 200000 on. A negative lateness counts as bucket 0.
    const BucketCase cases[] = {
        {-5, 0, 0, 10},             {0, 0, 0, 10},
        {9, 0, 0, 10},              {10, 1, 10, 20},
        {1999, 199, 1990, 2000},    {2000, 200, 2000, 2100},
        {2099, 200, 2000, 2100},    {2100, 201, 2100, 2200},
        {19999, 379, 19900, 20000}, {20000, 380, 20000, 21000},
        {199999, 559, 199000, 200000}, {200000, 560, 200000, 0},
        {3600000000LL, 560, 200000, 0},
    };
    for (const BucketCase &c : cases) {
        SCOPED_TRACE(c.us);
        unsigned bucket = LatenessHistogram::bucketOf(c.us);
        EXPECT_EQ(bucket, c.bucket);
        EXPECT_EQ(LatenessHistogram::bucketStart(bucket), c.start);
        EXPECT_EQ(LatenessHistogram::bucketEnd(bucket), c.end);
    }
    // The buckets tile the range: each one starts where the one before ends.
    for (unsigned bucket = 1; bucket < LatenessHistogram::buckets; bucket++)
        ASSERT_EQ(LatenessHistogram::bucketStart(bucket), LatenessHistogram::bucketEnd(bucket - 1)) << bucket;
}

// A percentile is no exact sample but the upper edge of a bucket: one poll 15 us late lies in 10
// to 20 and gives 0.02 ms.
struct PercentileCase {
    const char *what;
    std::vector<std::pair<long long, unsigned>> samples;  // lateness in us, how many
    double p50, p99;  // ms: the end of the bucket that holds them
};

TEST(DevReport, ShouldTakeEachPercentileFromTheBucketThatHoldsItsRank)
{
    // The results fit a rank of total * percent / 100, rounded down and counted from 0. Of 100
    // polls, p99 is rank 99, the very last, so one late poll shows; of 101 it is still rank 99,
    // now the last but one, and the late poll does not. The last bucket has no end, so its start,
    // 200 ms, stands for it.
    const PercentileCase cases[] = {
        {"none", {}, 0, 0},
        {"one poll", {{15, 1}}, 0.02, 0.02},
        {"all in one bucket", {{5, 100}}, 0.01, 0.01},
        {"a real spread", {{100, 90}, {1500, 8}, {5000, 2}}, 0.11, 5.1},
        {"the 99th of 100 polls late", {{100, 98}, {5000, 2}}, 0.11, 5.1},
        {"only the last of 100 polls late", {{100, 99}, {5000, 1}}, 0.11, 5.1},
        {"only the last of 101 polls late", {{100, 100}, {5000, 1}}, 0.11, 0.11},
        {"half and half", {{30, 50}, {25000, 50}}, 26.0, 26.0},
        {"just under half late", {{30, 51}, {25000, 49}}, 0.04, 26.0},
        {"past the last bucket", {{10, 10}, {250000, 90}}, 200.0, 200.0},
    };
    for (const PercentileCase &c : cases) {
        SCOPED_TRACE(c.what);
        LatenessHistogram histogram;
        // Counted over all the samples of the case, to be compared with the histogram's own total.
        unsigned long total = 0;
        for (const auto &sample : c.samples)
            for (unsigned n = 0; n < sample.second; n++, total++)
                histogram.add(sample.first);
        EXPECT_EQ(histogram.total(), total);
        EXPECT_DOUBLE_EQ(histogram.percentileMs(50), c.p50);
        EXPECT_DOUBLE_EQ(histogram.percentileMs(99), c.p99);
    }
}

// Periods and the last poll's time are given in seconds and reported in ms: 0.2 becomes 200 and
// 0.0012 becomes 1.2. The second block differs in being planned and read in 2 requests, so that
// both wordings of a poll line appear.
LinkReport spreadReport()
{
    LinkReport report;
    report.name = "plc1";
    report.endpoint = "127.0.0.1:502";
    report.connected = true;
    report.connects = 2;
    report.packets = 1234;
    report.remoteErrors = 3;
    report.lastFault = 0x0902;
    report.lastFaultText = "EXCPT PDU: Wrong Addr";
    report.blocks.push_back(BlockReport{3, 100, 40, 0.2, 0.0012, 1000, 3, 2, false, 21, 0});
    report.blocks.push_back(BlockReport{1, 0, 300, 10, 0.0008, 7, 1, 0, true, 2, 2});
    report.roundTrips = RoundTripFigures{1000, 0.75, 12.5};
    // These 95 fall into bucket 250-260 and the 5 below into 3000-3100, so p50 is reported as 0.26
    // ms and p99 as 3.10 ms.
    for (int n = 0; n < 95; n++)
        report.lateness.add(250);
    for (int n = 0; n < 5; n++)
        report.lateness.add(3050);
    return report;
}

TEST(DevReport, ShouldShowMoreAtEachLevel)
{
    // Each level adds its lines after those of the level below, so the expected texts are put
    // together from the same pieces.
    const std::string line0 = "plc1 127.0.0.1:502 connected\n";
    const std::string line1 = "  connects 2, packets 1234, remote errors 3, last error 0x0902: EXCPT PDU: Wrong Addr\n"
                              "  round trip p50 0.75 ms, p99 12.50 ms, of 1000 transactions\n";
    const std::string line2 = "  poll code 3 offset 100 count 40 every 200 ms: last 1.2 ms, good 1000, failed 3, skipped 2; configured, 21 records\n"
                              "  poll code 1 offset 0 count 300 every 10000 ms: last 0.8 ms, good 7, failed 1, skipped 0; planned, 2 records, read in 2 requests\n"
                              "  poll start lateness p50 0.26 ms, p99 3.10 ms, of 100 polls\n";
    const std::string line3 = "  lateness us 250-260:95 3000-3100:5\n";
    const LinkReport report = spreadReport();
    EXPECT_EQ(formatReport(report, 0), line0);
    EXPECT_EQ(formatReport(report, 1), line0 + line1);
    EXPECT_EQ(formatReport(report, 2), line0 + line1 + line2);
    EXPECT_EQ(formatReport(report, 3), line0 + line1 + line2 + line3);

    // With no blocks and no samples, the poll lines and both percentile lines are left out instead
    // of showing zeros. The counters and the last error stay although the link is down, and level
    // 3 still prints its lateness line, with no buckets after it.
    LinkReport idle = spreadReport();
    idle.connected = false;
    idle.blocks.clear();
    idle.lateness = LatenessHistogram();
    idle.roundTrips = RoundTripFigures{0, 0, 0};
    EXPECT_EQ(formatReport(idle, 3), "plc1 127.0.0.1:502 down\n"
                                     "  connects 2, packets 1234, remote errors 3, last error 0x0902: EXCPT PDU: Wrong Addr\n"
                                     "  lateness us\n");
}

}  // namespace
