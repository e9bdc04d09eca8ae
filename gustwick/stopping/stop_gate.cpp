/*
 * Keeps the gate's phase in release_end_, which check() alone sets, once, while bound(),
 * must_end() and watch_fd() only read it.
 */
#include "gustwick/stopping/stop_gate.h"

#include <algorithm>
#include <utility>

namespace gustwick::stopping {

StopGate::StopGate(const StopRequest* request, Now now) : request_(request), now_(std::move(now)) {}

void StopGate::check() {
    if (!release_end_) {
        if (!requested()) return;
        // Set before the throw, so that waits made while cleaning up after Stopped are already
        // bounded.
        release_end_ = now_() + release_budget;
        if (releases_ > 0) return;  // the release under way goes on
        throw Stopped();
    }
    if (releases_ == 0 || time_up()) throw Stopped();
}

std::optional<Clock::time_point> StopGate::bound(std::optional<Clock::time_point> deadline) const {
    if (!release_end_) return deadline;
    return deadline ? std::min(*deadline, *release_end_) : *release_end_;
}

bool StopGate::must_end() const {
    if (!release_end_) return requested();
    return releases_ == 0 || time_up();
}

#ifndef _WIN32
int StopGate::watch_fd() const {
    // poll skips a negative descriptor; the pipe, still readable, would end later polls at once.
    return request_ != nullptr && !release_end_ ? request_->fd() : -1;
}
#endif

}  // namespace gustwick::stopping
