// What every simulated BlueZ object works with.
#pragma once

#include "gustwick/platform/dbus/connection.h"
#include "sim/call_rules.h"
#include "sim/event_log.h"
#include "sim/event_loop.h"
#include "sim/scenario.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

struct Environment {
    platform::dbus::Connection& bus;
    TimerQueue& timers;
    EventLog& log;
    CallRules& rules;
    // Numbers the calls that count per run (see numbered_per_link).
    CallCounts& counts;
    const Scenario& scenario;
    // Descriptors the loop watches (acquired notify sockets).
    DescriptorWatches& watches;
};

}  // namespace gustwick::sim
