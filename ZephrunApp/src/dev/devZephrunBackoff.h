// The pace of something tried again after it failed: a connect, a poll block, a segment of one.
// Each failure makes it wait its pause, which then doubles up to the longest; a good answer ends
// the failure and gives the first pause back. The clock is the caller's: every step takes the
// time it happens at, so that a test runs it on a clock of its own.
#ifndef INC_devZephrunBackoff_H
#define INC_devZephrunBackoff_H

#include <chrono>

namespace zephrunDev {

// The worker schedules on a clock that setting the time of day does not move.
typedef std::chrono::steady_clock Clock;

inline double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

inline Clock::duration interval(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class Backoff {
public:
    // Pauses in seconds; a longest shorter than the first keeps the first.
    Backoff(double first, double longest) : first_(first), longest_(longest), pause_(first), failing_(false) {}

    // A good answer: the next failure waits the first pause again. True when it ends a failure.
    bool good();
    // A failure at now: due() is now and the pause from then on, the pause doubling. True when
    // it begins a failure (the one to say a line about).
    bool failed(Clock::time_point now);
    // Tried again at once, with the first pause, failing or not (a link enabled again).
    void restart(Clock::time_point now);

    bool failing() const { return failing_; }
    double pause() const { return pause_; }  // s, that the next failure waits
    Clock::time_point due() const { return due_; }  // when to try again after the last failure

private:
    double first_, longest_;
    double pause_;
    bool failing_;
    Clock::time_point due_;
};

}  // namespace zephrunDev

#endif
