// The hand-over from the Windows Runtime's threads to the device cycle's
// thread. WinRT raises its events (advertisements, notifications, completed
// operations) on threads of its own; their handlers only post a closure
// here, and the closures run on the cycle's thread inside its waits, so the
// cycle's one-thread arrangement holds on Windows too.
//
// The queue is the backend's one owner of time: a wait ends at the earliest
// of its deadline, the stop gate's bound and the timed check's due time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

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

    // A timed check: while the returned Check lives, `run` runs on the
    // cycle's thread, as an event of the wait under way, whenever `due()`
    // (asked again after every run) has passed. One at a time; both must
    // stay callable while the Check lives. A newer check replaces an older
    // one, whose handle then leaves it alone.
    class Check {
    public:
        Check() = default;
        Check(EventQueue& queue, unsigned serial) : queue_(&queue), serial_(serial) {}
        ~Check() { reset(); }
        Check(Check&& other) noexcept
            : queue_(std::exchange(other.queue_, nullptr)), serial_(other.serial_) {}
        Check& operator=(Check&& other) noexcept;
        void reset();

    private:
        EventQueue* queue_ = nullptr;
        unsigned serial_ = 0;
    };
    [[nodiscard]] Check check_at(std::function<Clock::time_point()> due, std::function<void()> run);

    // A due check runs before the posted events, as a wait that ended at its
    // due time would have it.
    bool dispatch_one() override;
    void wait_once(Deadline limit) override;

private:
    struct TimedCheck {
        std::function<Clock::time_point()> due;
        std::function<void()> run;
        unsigned serial;
    };

    void on_posted() override { posted_.notify_one(); }

    std::condition_variable posted_;
    bool woken_ = false;
    stopping::StopGate* gate_ = nullptr;  // used on the cycle's thread only
    stopping::StopGate unwatched_;        // answers the waits while no gate is watched
    std::optional<TimedCheck> check_;     // used on the cycle's thread only
    unsigned checks_ = 0;                 // serial of the newest check
};

}  // namespace gustwick::platform::winrt
