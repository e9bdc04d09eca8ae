/*
 * Works out due times without reading a clock: callers alternate next(), which only looks, with
 * advance(), which alone moves the due time and the count.
 */
#include "sim/stream_schedule.h"

#include <algorithm>

namespace gustwick::sim {

// Without a run length the end is TimePoint::max(), so advance() finds no pause to enter.
StreamSchedule::StreamSchedule(const StreamSettings& settings, TimePoint start)
    : settings_(settings),
      period_(settings.max_rate ? Duration::zero() : seconds(1.0 / settings.rate)),
      run_(seconds(settings.run)),
      pause_(seconds(settings.pause)),
      next_(start),
      run_end_(settings.run > 0 ? start + run_ : TimePoint::max()) {}

std::optional<TimePoint> StreamSchedule::next() const {
    // A count of 0 sets no limit.
    if (settings_.count != 0 && sent_ >= settings_.count) {
        return std::nullopt;
    }
    return next_;
}

void StreamSchedule::advance(TimePoint now, bool sent) {
    if (sent) {
        ++sent_;
    }
    // At a fixed rate lateness does not add up: at 10 per second, a reading due at 100 ms and
    // handled at 103 is followed by 200.
    TimePoint candidate = settings_.max_rate ? std::max(now, next_) : next_ + period_;
    // A run that has ended gives way to a pause, then to the next run.
    while (candidate >= run_end_) {
        const TimePoint run_start = run_end_ + pause_;
        run_end_ = run_start + run_;
        candidate = std::max(candidate, run_start);
    }
    next_ = candidate;
}

}  // namespace gustwick::sim
