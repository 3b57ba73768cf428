/*
 * Turns two kinds of timing samples into the figures shown for a link. Round trip times go into a
 * ring of the latest ones, and figures() ranks a copy, because ranking reorders what it works on
 * and add() relies on the ring's order. Lateness is only counted: bucketOf picks the bucket, and
 * bucketStart and bucketEnd must mirror its limits, since the percentile and the text are built
 * from them.
 */
#include "devZephrunRoundTrip.h"

#include <stdio.h>

#include <algorithm>

namespace zephrunDev {

namespace {

// The value of nearest rank ceil(percent * n / 100), sorting only as far as it needs.
double rankedAt(std::vector<double> &times, unsigned percent)
{
    // Needs at least one time, or rank - 1 would point before the start. With 10 times and percent
    // 99, (990 + 99) / 100 gives rank 10, index 9.
    size_t n = times.size();
    size_t rank = (percent * n + 99) / 100;
    std::vector<double>::iterator at = times.begin() + static_cast<std::ptrdiff_t>(rank - 1);
    std::nth_element(times.begin(), at, times.end());
    return *at;
}

}  // namespace

RoundTrips::RoundTrips() : next_(0)
{
    times_.reserve(window);
}

void RoundTrips::add(double ms)
{
    if (times_.size() < window) {
        times_.push_back(ms);
        return;
    }
    // next_ stays 0 until the window is full, so the first time overwritten is the oldest.
    times_[next_] = ms;
    next_ = (next_ + 1) % window;
}

RoundTripFigures RoundTrips::figures() const
{
    if (times_.empty())
        return RoundTripFigures{0, 0, 0};
    std::vector<double> times(times_);
    double p50 = rankedAt(times, 50);
    double p99 = rankedAt(times, 99);
    return RoundTripFigures{static_cast<unsigned>(times.size()), p50, p99};
}

unsigned LatenessHistogram::bucketOf(long long us)
{
    if (us < 0)
        us = 0;
    // 2000 goes to bucket 200, 19999 to 379, 20000 to 380, 199999 to 559, and 200000 to the last,
    // 560.
    if (us < 2000)
        return static_cast<unsigned>(us / 10);
    if (us < 20000)
        return static_cast<unsigned>(200 + (us - 2000) / 100);
    if (us < 200000)
        return static_cast<unsigned>(380 + (us - 20000) / 1000);
    return buckets - 1;
}

unsigned long LatenessHistogram::bucketStart(unsigned bucket)
{
    if (bucket < 200)
        return bucket * 10UL;
    if (bucket < 380)
        return 2000 + (bucket - 200) * 100UL;
    return 20000 + (bucket - 380) * 1000UL;
}

unsigned long LatenessHistogram::bucketEnd(unsigned bucket)
{
    return bucket + 1 < buckets ? bucketStart(bucket + 1) : 0;
}

unsigned long LatenessHistogram::total() const
{
    unsigned long sum = 0;
    for (unsigned long count : counts_)
        sum += count;
    return sum;
}

double LatenessHistogram::percentileMs(unsigned percent) const
{
    // With 100 counts, percent 99 gives rank 99, so the loop stops at the bucket that holds the
    // 100th.
    unsigned long long rank = static_cast<unsigned long long>(total()) * percent / 100, seen = 0;
    for (unsigned bucket = 0; bucket < buckets; bucket++) {
        seen += counts_[bucket];
        if (seen > rank)
            return static_cast<double>(bucketEnd(bucket) ? bucketEnd(bucket) : bucketStart(bucket)) / 1e3;
    }
    return 0;
}

std::string LatenessHistogram::bucketsText() const
{
    std::string text;
    for (unsigned bucket = 0; bucket < buckets; bucket++)
        if (counts_[bucket]) {
            char entry[64];
            snprintf(entry, sizeof entry, " %lu-%lu:%lu", bucketStart(bucket), bucketEnd(bucket), counts_[bucket]);
            text += entry;
        }
    return text;
}

}  // namespace zephrunDev
