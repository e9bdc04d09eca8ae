#include "gustwick/platform/winrt/event_queue.h"

#include <utility>

namespace gustwick::platform::winrt {

void EventQueue::post(Event event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    posted_.notify_one();
}

void EventQueue::wake() {
    { const std::lock_guard lock(mutex_); }
    posted_.notify_all();
}

bool EventQueue::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    const auto stop_pending = [this] { return gate_ != nullptr && gate_->must_end(); };
    for (;;) {
        if (done()) return true;
        // A stop throws here, or lets a release go on under its deadline.
        if (stop_pending()) gate_->check();
        Clock::time_point limit = deadline;
        if (gate_ != nullptr) {
            const auto bound = gate_->bound(deadline == Clock::time_point::max()
                                                ? std::nullopt
                                                : std::optional<Clock::time_point>(deadline));
            if (bound) limit = *bound;
        }
        Event event;
        {
            std::unique_lock lock(mutex_);
            const auto pending = [&] { return !events_.empty() || stop_pending(); };
            if (limit == Clock::time_point::max()) {
                posted_.wait(lock, pending);
            } else if (!posted_.wait_until(lock, limit, pending)) {
                lock.unlock();
                if (stop_pending()) gate_->check();
                return done();
            }
            if (events_.empty()) continue;  // woken by a stop
            event = std::move(events_.front());
            events_.pop_front();
        }
        event();
    }
}

}  // namespace gustwick::platform::winrt
