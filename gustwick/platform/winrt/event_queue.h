// The hand-over from the Windows Runtime's threads to the device cycle's
// thread. WinRT raises its events (advertisements, notifications, completed
// operations) on threads of its own; their handlers only post a closure
// here, and the closures run on the cycle's thread inside its waits, so the
// cycle's one-thread arrangement holds on Windows too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "gustwick/platform/posted_events.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform::winrt {

class EventQueue final : public PostedEvents {
public:
    using Clock = std::chrono::steady_clock;

    // On the cycle's thread: runs posted events, in the order posted, until
    // `done()` holds (checked first and after every event) or `deadline`
    // passes (max: no deadline). Returns done(). An exception from an event
    // (a BleFailure) leaves at once; the events behind it stay queued.
    bool run_until(const std::function<bool()>& done, Clock::time_point deadline);

    // From now on run_until() answers `gate` (it must outlive the queue's
    // use): a stop ends it with Stopped, and the release's deadline bounds it.
    void watch(stopping::StopGate& gate) { gate_ = &gate; }
    // From any thread: ends a wait under way, so that it looks at the gate.
    void wake();

    void wait_once(Deadline limit) override;

private:
    void on_posted() override { posted_.notify_one(); }

    std::condition_variable posted_;
    bool woken_ = false;
    stopping::StopGate* gate_ = nullptr;  // used on the cycle's thread only
    stopping::StopGate unwatched_;        // answers the waits while no gate is watched
};

}  // namespace gustwick::platform::winrt
