// What the facility shares with its scans and links: the bus, the timeouts,
// the stop gate, the instrument's UUIDs, a failure kept for the cycle's next
// wait, and the wait itself.
//
// The wait dispatches the bus until its condition holds or its deadline
// passes. Work that must not run inside a bus callback (it calls BlueZ, or
// reports to the cycle) is deferred: a listener queues it with defer(), and
// the wait runs it after the dispatch under way, before it looks at its
// condition again, and once before its first dispatch; a task with a due
// time runs in the first wait that sees it due (the wait wakes for it). A
// wait whose condition held still runs what fell due before it returns.
// Deferred tasks run only in these waits, never inside a call to BlueZ.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/bluez/bus.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/registration.h"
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
    void cancel(std::uint64_t id);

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

    // A deferred task, cancelled when its handle is reset or destroyed.
    using Task = std::function<void()>;
    using Deferral = Registration<Session, &Session::cancel>;
    // Runs `task` in a wait, outside every callback: as soon as one comes
    // round, or once `due` has passed.
    [[nodiscard]] Deferral defer(Task task, std::optional<Clock::time_point> due = std::nullopt);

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

    struct Deferred {
        std::uint64_t id;
        std::optional<Clock::time_point> due;
        Task task;
    };
    static bool is_due(const Deferred& entry, Clock::time_point now) {
        return !entry.due || now >= *entry.due;
    }
    bool task_due() const;
    void run_due_tasks();
    // The deadline, or earlier when a deferred task falls due first.
    std::optional<Clock::time_point> next_wake(std::optional<Clock::time_point> deadline) const;

    Bus::Subscription subscription_;
    int open_objects_ = 0;  // scans not stopped and links not closed
    std::optional<std::string> failure_;
    std::optional<std::string> failure_unless_done_;
    std::vector<Deferred> deferred_;  // in the order they were deferred
    std::uint64_t next_id_ = 1;
};

}  // namespace gustwick::platform::bluez
