#include "devZephrunRoundTrip.h"

#include <algorithm>

namespace zephrunDev {

namespace {

// The value of nearest rank ceil(percent * n / 100), sorting only as far as it needs.
double rankedAt(std::vector<double> &times, unsigned percent)
{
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

}  // namespace zephrunDev
