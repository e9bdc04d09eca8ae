// What the facility shares with its scans and links: the bus, the timeouts,
// the stop gate, the instrument's UUIDs, a failure kept for the cycle's next
// wait, and the wait itself.
//
// The wait is one Bus::dispatch_until() with the kept failures on top: it
// runs the bus's deferred tasks (Bus::defer) as every such wait does, and
// a kept failure ends it before the tasks of its next turn run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gustwick/platform/bluez/bus.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/timeouts.h"
#include "gustwick/platform/instrument.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform::bluez {

// Runs `call`, which ends something of ours on BlueZ (StopDiscovery,
// Disconnect). Its failure is logged as "<what> failed: ...", and thrown
// unless `nothing_left` says there was nothing left to end, or `quiet`.
void end_on_bluez(std::string_view what, const std::function<void()>& call,
                  bool (*nothing_left)(const CallError&), bool quiet);

class Session final : BusListener {
public:
    Session(Bus::Opener opener, BluezTimeouts timeouts, const stopping::StopRequest* stop,
            InstrumentUuids instrument);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Keeps a failure for the cycle's next wait, while something is open.
    void fail(const std::string& text);
    // A failure that ends the next wait unless that wait's condition holds
    // by then; kept until dropped or raised.
    void fail_unless_done(std::string text) { failure_unless_done_ = std::move(text); }
    void drop_failure_unless_done() { failure_unless_done_.reset(); }
    void throw_if_failed();
    void opened() { ++open_objects_; }
    void closed();

    // Dispatches until done() or the deadline; throws a kept failure.
    bool wait(const std::function<bool()>& done, std::optional<Clock::time_point> deadline);

    Bus bus;
    BluezTimeouts timeouts;
    stopping::StopGate gate;  // how the waits answer a stop
    InstrumentUuids instrument;
    // Whether discovery filters carry an RSSI key (quirks::rssi_key_row);
    // cleared for good once a scan heard nothing at all with one
    // (quirks::unheard_rssi_key_row, RssiKeyTrial).
    bool rssi_key = true;
    bool scanning = false;  // a scan is running

private:
    void bluez_lost(const std::string& reason) override { fail(reason); }

    Bus::Subscription subscription_;
    int open_objects_ = 0;  // scans not stopped and links not closed
    std::optional<std::string> failure_;
    std::optional<std::string> failure_unless_done_;
};

}  // namespace gustwick::platform::bluez
