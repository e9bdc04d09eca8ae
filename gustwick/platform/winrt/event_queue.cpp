/*
 * Lets the cycle's thread sleep on a condition variable until an event is queued or wake() raises
 * a flag, with the looping left to a WaitLoop made for each call.
 */
#include "gustwick/platform/winrt/event_queue.h"

#include <utility>

namespace gustwick::platform::winrt {

void EventQueue::wake() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so a wake that comes just before the wait is not lost.
        woken_ = true;
    }
    posted_.notify_all();
}

bool EventQueue::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    WaitLoop loop(*this, gate_ != nullptr ? *gate_ : unwatched_);
    return loop.run_until(done, deadline == Clock::time_point::max() ? Deadline() : deadline);
}

void EventQueue::wait_once(Deadline limit) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return !events_.empty() || woken_; };
    if (limit) {
        posted_.wait_until(lock, *limit, ready);
    } else {
        posted_.wait(lock, ready);
    }
    // Cleared so that one wake does not also end later waits.
    woken_ = false;
}

}  // namespace gustwick::platform::winrt
