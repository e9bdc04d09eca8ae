// Events posted from other threads and run on the cycle's thread: the
// dispatching half of a backend's event source, for backends whose platform
// raises events on threads of its own. A backend adds how its waits sleep
// (wait_once) and how a post wakes them (on_posted).
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "gustwick/platform/wait_loop.h"

namespace gustwick::platform {

class PostedEvents : public EventSource {
public:
    using Event = std::function<void()>;

    // Any thread: queues `event`, then wakes the waiter.
    void post(Event event);
    // Runs the oldest queued event, if any, outside the lock.
    bool dispatch_one() override;

protected:
    // After an event was queued, outside the lock.
    virtual void on_posted() = 0;

    std::mutex mutex_;
    std::deque<Event> events_;  // under mutex_
};

}  // namespace gustwick::platform
