// The cycle's waits, written once for every backend.
//
// A backend supplies an EventSource: a way to run one ready event and a way
// to block until one may be ready. The loop around them owns what every wait
// must do alike: the condition checked before the first wait and after every
// event, the deadline, and the host's stop request through the facility's
// stop gate (a stop ends the wait with Stopped; once the release runs, its
// budget bounds every wait).
//
// Waking. A source whose events come from other threads wakes its own
// wait_once() when it queues one. A stop request must end a wait_once()
// too: a source that polls descriptors watches the gate's watch_fd(); one
// that blocks on a condition variable registers a waker with the request
// (StopRequest::on_request) that calls its wake().
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "gustwick/platform/ble.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform {

using Deadline = std::optional<stopping::Clock::time_point>;  // none: no limit

class EventSource {
public:
    virtual ~EventSource() = default;
    // Runs the next ready event, if there is one; returns whether it ran
    // one. What the event throws (a BleFailure) leaves the wait.
    virtual bool dispatch_one() = 0;
    // Blocks until an event may be ready, `limit` passes, or the stop
    // request is raised; may run what it waited for (a descriptor's
    // handler). May return early: the loop looks again.
    virtual void wait_once(Deadline limit) = 0;
};

class WaitLoop {
public:
    // `gate` and `source` must outlive the loop. Deadlines are on the
    // gate's clock (a virtual one in tests).
    WaitLoop(EventSource& source, stopping::StopGate& gate);

    // Dispatches events until `done()` holds (checked first and after every
    // event) or `deadline` passes; returns done(). Throws Stopped as the
    // gate says.
    bool run_until(const std::function<bool()>& done, Deadline deadline);

    stopping::StopGate& gate() { return gate_; }

private:
    EventSource& source_;
    stopping::StopGate& gate_;
};

}  // namespace gustwick::platform
