// When the readings of one stream are due: every 1/rate seconds, or at
// once for the maximum rate, in runs separated by pauses, until the count is
// reached.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/scenario.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

class StreamSchedule {
public:
    // The first reading is due at `start`.
    StreamSchedule(const StreamSettings& settings, TimePoint start);

    // When the next reading is due; nothing once `count` readings were sent.
    std::optional<TimePoint> next() const;

    // The reading due at next() was handled at `now`; `sent` says whether it
    // went out (it does not count while nobody listens).
    void advance(TimePoint now, bool sent);

    std::uint64_t sent() const { return sent_; }

private:
    StreamSettings settings_;
    Duration period_;
    Duration run_;
    Duration pause_;
    TimePoint next_;
    TimePoint run_end_;
    std::uint64_t sent_ = 0;
};

}  // namespace gustwick::sim
