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

bool EventQueue::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    for (;;) {
        if (done()) return true;
        Event event;
        {
            std::unique_lock lock(mutex_);
            const auto pending = [this] { return !events_.empty(); };
            if (deadline == Clock::time_point::max()) {
                posted_.wait(lock, pending);
            } else if (!posted_.wait_until(lock, deadline, pending)) {
                return done();
            }
            event = std::move(events_.front());
            events_.pop_front();
        }
        event();
    }
}

}  // namespace gustwick::platform::winrt
