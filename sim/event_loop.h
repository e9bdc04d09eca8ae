// The simulator's single-threaded loop: the bus connection's descriptor
// (with sd-bus's own timeout), the timer queue, and SIGTERM/SIGINT.
#pragma once

#include <functional>

#include "gustwick/platform/dbus/connection.h"
#include "sim/event_log.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

// SIGTERM and SIGINT as a readable descriptor. They stay blocked for the
// process while the object lives, so they only ever end the loop.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }
    // The signal that arrived, 0 if none did.
    int take() const;

private:
    int fd_ = -1;
};

// Dispatches the bus and runs due timers until `stop()` is true or a stop
// signal arrives; flushes the log before every sleep. Returns the signal
// that ended the loop, or 0. Throws dbus::Error when the bus fails.
int run_event_loop(dbus::Connection& bus, TimerQueue& timers, EventLog& log,
                   const StopSignals& signals, const std::function<bool()>& stop);

}  // namespace gustwick::sim
