/*
 * A locked first-in, first-out queue: any thread appends and then wakes the waiter, and the
 * dispatching thread takes one event per call and runs it.
 */
#include "gustwick/platform/posted_events.h"

#include <utility>

namespace gustwick::platform {

void PostedEvents::post(Event event) {
    {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    on_posted();
}

bool PostedEvents::dispatch_one() {
    Event event;
    {
        const std::lock_guard lock(mutex_);
        if (events_.empty()) return false;
        event = std::move(events_.front());
        events_.pop_front();
    }
    // The lock is already released, so an event may post another one without deadlocking on the
    // mutex.
    event();
    return true;
}

}  // namespace gustwick::platform
