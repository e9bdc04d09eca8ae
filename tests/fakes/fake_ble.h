// A scripted BLE facility in virtual time, for testing what sits above the
// seam. Nothing runs on its own: events are queued at virtual times and
// dispatched, in time order, only inside the facility's waits, exactly as a
// real backend dispatches them only while the cycle waits. Operations can be
// scripted to take virtual time and to fail; every call is recorded with the
// time it was made. A stop can be scripted too: the facility's waits then
// answer it as a real backend's do (gustwick/stopping), in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/wait_loop.h"
#include "gustwick/stopping/stop_gate.h"
#include "gustwick/stopping/stop_request.h"
#include "gustwick/waiting/waiting.h"

namespace gustwick::platform {

// Thrown when the script has nothing left to happen while something waits
// for it, or when virtual time reaches the script's end: ends a test run.
class ScriptEnd : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FakeBle final : public BleFacility {
public:
    using Time = std::chrono::milliseconds;  // since the start of the script
    using Bytes = std::vector<std::uint8_t>;

    enum class Operation { start_scan, stop_scan, connect, enable_notifications, write, close };

    struct Call {
        Time at;
        std::string what;  // e.g. "start_scan", "connect <id>", "write <uuid> <hex>"
    };

    FakeBle();
    ~FakeBle() override;

    Time now() const { return now_; }
    // Virtual time at which every wait throws ScriptEnd.
    void end_at(Time end) { end_ = end; }

    // --- script ---
    // Runs `event` at virtual time `at` (inside a wait).
    void at(Time at, std::function<void()> event);
    // Advertises `device` every `period` from `from` until `until`; each one
    // reaches the scan callback only if a scan is running then.
    void advertise(const DeviceHandle& device, Time from, Time period, Time until);
    // Sends one notification at `at`; it reaches the handler only if the
    // link is open and notifications are enabled then.
    void notify(Time at, Bytes value);
    // The `occurrence`-th call (1-based, counted over the whole run) of `op`
    // fails with `text`.
    void fail(Operation op, std::string text, int occurrence = 1);
    // Every call of `op` takes `duration` of virtual time, during which
    // events are dispatched (as a real backend dispatches while waiting).
    void takes(Operation op, Time duration);
    // The open link is lost at `at`: later operations on it fail with `text`.
    void drop_link(Time at, std::string text);
    // At `at`, while a scan runs or a link is open, the facility fails with
    // `text` in the wait under way (as a real backend reports BlueZ leaving
    // the bus or a radio that stops); with nothing open it is ignored.
    void fail_wait(Time at, std::string text);
    // The host asks the program to stop at `at`, with `cause`.
    void stop_at(Time at, int cause = 15);

    // --- observation ---
    const std::vector<Call>& calls() const { return calls_; }
    bool scan_running() const { return scan_running_; }
    bool link_open() const { return link_open_; }

    // Tickers that run on this virtual clock instead of a thread.
    waiting::TickerFactory ticker_factory();

    // --- BleFacility ---
    void pause(Duration duration) override;
    void wait_until(const std::function<bool()>& done) override;
    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

private:
    class FakeScan;
    class FakeLink;
    class VirtualTicker;
    struct Event {
        Time at;
        std::uint64_t order;  // FIFO among events at the same time
        std::function<void()> run;
        bool operator>(const Event& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };

    // Records the call, lets its virtual duration pass and fails it if scripted.
    void operation(Operation op, std::string what);
    // A release by a destructor, or after a stop: records the call and lets
    // its virtual duration pass within the release budget; never fails.
    void release_operation(Operation op, std::string what) noexcept;
    stopping::Clock::time_point clock() const {
        return stopping::Clock::time_point(
            std::chrono::duration_cast<stopping::Clock::duration>(now_));
    }
    // After an event: throws a failure the event left for the wait.
    void throw_wait_failure();
    // Lets `duration` of virtual time pass inside a wait.
    void wait_for(Time duration);

    // The script's events in time order, on the virtual clock.
    class VirtualEvents final : public EventSource {
    public:
        explicit VirtualEvents(FakeBle& ble) : ble_(ble) {}
        // Runs the next event due by now.
        bool dispatch_one() override;
        // Moves the clock to the next event or to `limit`, whichever is first.
        void wait_once(Deadline limit) override;

    private:
        FakeBle& ble_;
    };

    Time now_{0};
    Time end_ = std::chrono::hours(24 * 365);
    std::uint64_t next_order_ = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::vector<Call> calls_;
    std::map<Operation, int> call_counts_;
    std::map<std::pair<Operation, int>, std::string> failures_;
    std::map<Operation, Time> durations_;

    bool scan_running_ = false;
    AdvertisementHandler on_advertisement_;
    bool link_open_ = false;
    std::optional<std::string> link_lost_;
    std::optional<std::string> wait_failure_;  // thrown by the wait under way
    NotificationHandler on_notification_;

    stopping::StopRequest stop_;
    stopping::StopGate gate_{&stop_, [this] { return clock(); }};
    VirtualEvents virtual_events_{*this};
    WaitLoop loop_{virtual_events_, gate_};
};

}  // namespace gustwick::platform
