/*
 * Implements the waits of the cycle's thread on top of WaitLoop, which calls back into
 * dispatch_one() and wait_once(). The posted events and `woken_` are shared with other threads and
 * read under `mutex_`; the timed check belongs to the waiting thread and needs no lock.
 */
#include "gustwick/platform/winrt/event_queue.h"

#include <algorithm>
#include <utility>

namespace gustwick::platform::winrt {

void EventQueue::wake() {
    {
        // Set under the lock, so a waiter cannot miss it between testing its condition and going
        // to sleep.
        const std::lock_guard lock(mutex_);
        woken_ = true;
    }
    posted_.notify_all();
}

bool EventQueue::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    WaitLoop loop(*this, gate_ != nullptr ? *gate_ : unwatched_);
    return loop.run_until(done, deadline == Clock::time_point::max() ? Deadline() : deadline);
}

EventQueue::Check& EventQueue::Check::operator=(Check&& other) noexcept {
    if (this != &other) {
        reset();
        queue_ = std::exchange(other.queue_, nullptr);
        serial_ = other.serial_;
    }
    return *this;
}

void EventQueue::Check::reset() {
    EventQueue* const queue = std::exchange(queue_, nullptr);
    // After a second check_at() the stored serial is 2, so resetting the first handle, serial 1,
    // leaves the new check in place.
    if (queue != nullptr && queue->check_ && queue->check_->serial == serial_)
        queue->check_.reset();
}

EventQueue::Check EventQueue::check_at(std::function<Clock::time_point()> due,
                                       std::function<void()> run) {
    check_ = TimedCheck{std::move(due), std::move(run), ++checks_};
    return Check(*this, checks_);
}

bool EventQueue::dispatch_one() {
    if (check_ && Clock::now() >= check_->due()) {
        // A copy, because `run` may reset or replace the check and would otherwise destroy the
        // function being executed.
        const auto run = check_->run;  // the check may go while it runs
        run();
        return true;
    }
    return PostedEvents::dispatch_one();
}

void EventQueue::wait_once(Deadline limit) {
    // due() is asked again for each wait, since a run may have moved it.
    if (check_) limit = limit ? std::min(*limit, check_->due()) : check_->due();
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return !events_.empty() || woken_; };
    if (limit) {
        posted_.wait_until(lock, *limit, ready);
    } else {
        posted_.wait(lock, ready);
    }
    // Consumed while still locked, so one wake() ends one wait and the next wait can sleep again.
    woken_ = false;
}

}  // namespace gustwick::platform::winrt
