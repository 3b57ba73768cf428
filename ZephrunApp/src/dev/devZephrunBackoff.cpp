/*
 * Spaces retries by doubling pauses and reports when failing starts or ends.
 */
#include "devZephrunBackoff.h"

#include <algorithm>

namespace zephrunDev {

bool Backoff::good()
{
    pause_ = first_;
    bool ended = failing_;
    failing_ = false;
    return ended;
}

bool Backoff::failed(Clock::time_point now)
{
    due_ = now + interval(pause_);
    // First 1, longest 5: waits run 1, 2, 4, 5.
    pause_ = std::max(first_, std::min(pause_ * 2, longest_));
    bool began = !failing_;
    failing_ = true;
    return began;
}

void Backoff::restart(Clock::time_point now)
{
    // failing_ stays as it is, so good() still reports the end.
    pause_ = first_;
    due_ = now;
}

}  // namespace zephrunDev
