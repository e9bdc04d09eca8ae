// The hand-over from the Windows Runtime's threads to the device cycle's
// thread. WinRT raises its events (advertisements, notifications, completed
// operations) on threads of its own; their handlers only post a closure
// here, and the closures run on the cycle's thread inside its waits, so the
// cycle's one-thread arrangement holds on Windows too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace gustwick::platform::winrt {

class EventQueue {
public:
    using Event = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // From any thread.
    void post(Event event);

    // On the cycle's thread: runs posted events, in the order posted, until
    // `done()` holds (checked first and after every event) or `deadline`
    // passes. Returns done(). An exception from an event (a BleFailure)
    // leaves at once; the events behind it stay queued.
    bool run_until(const std::function<bool()>& done, Clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Event> events_;
};

}  // namespace gustwick::platform::winrt
