/*
 * Runs a scripted BLE facility on a virtual clock that moves only inside waits. Script calls queue
 * events by time; a wait goes through the wait loop, which runs due events and advances the clock
 * to the next event or its own deadline. Scans, links and tickers share the facility's state, so
 * an event finds its handler through that state at the moment it runs. Operations pass through one
 * gate that refuses them after a stop, except for releases.
 */
#include "tests/fakes/fake_ble.h"

#include <algorithm>
#include <utility>

namespace gustwick::platform {
namespace {

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

class FakeBle::FakeScan final : public Scan {
public:
    explicit FakeScan(FakeBle& ble) : ble_(ble) {}
    ~FakeScan() override {
        if (!stopped_) {
            end();
            ble_.release_operation(Operation::stop_scan, "stop_scan (released)");
        }
    }
    // Marking the scan stopped first keeps the destructor from recording a second stop when this
    // one throws. The handler stays installed until the operation ends, and end() runs on both the
    // normal and the failing path.
    void stop() override {
        // Advertisements still arrive while the stop is under way.
        stopped_ = true;
        try {
            // While this lives the gate lets the operation through even after a stop; the check
            // below comes after its scope has closed.
            const stopping::StopGate::Release release(ble_.gate_);
            ble_.operation(Operation::stop_scan, "stop_scan");
        } catch (...) {
            end();
            throw;
        }
        end();
        ble_.gate_.check();  // a stop seen meanwhile leaves now
    }

private:
    void end() {
        ble_.scan_running_ = false;
        ble_.on_advertisement_ = nullptr;
    }
    FakeBle& ble_;
    bool stopped_ = false;
};

// An open connection. Its handler and lost-link state live in the facility, so close() and the
// destructor both clear them there, and closed_ makes sure only one of them does.
class FakeBle::FakeLink final : public Link {
public:
    explicit FakeLink(FakeBle& ble) : ble_(ble) {}
    ~FakeLink() override {
        if (!closed_) {
            release();
            ble_.release_operation(Operation::close, "close (released)");
        }
    }
    void enable_notifications(std::string_view uuid, NotificationHandler handler) override {
        ble_.operation(Operation::enable_notifications,
                       "enable_notifications " + std::string(uuid));
        // Installed only once the operation has succeeded, so notifications that fall due while
        // enabling is under way are dropped.
        ble_.on_notification_ = std::move(handler);
    }
    void write(std::string_view uuid, ByteView value) override {
        ble_.operation(Operation::write, "write " + std::string(uuid) + " " + hex(value));
    }
    void close() override {
        closed_ = true;
        // Unlike a scan's stop, the link's state is cleared before the operation, so no
        // notification arrives while the close takes its time.
        release();
        {
            const stopping::StopGate::Release releasing(ble_.gate_);
            ble_.operation(Operation::close, "close");
        }
        ble_.gate_.check();  // a stop seen meanwhile leaves now
    }

private:
    void release() {
        ble_.link_open_ = false;
        ble_.link_lost_.reset();
        ble_.on_notification_ = nullptr;
    }
    FakeBle& ble_;
    bool closed_ = false;
};

class FakeBle::VirtualTicker final : public waiting::Ticker {
public:
    VirtualTicker(FakeBle& ble, std::chrono::milliseconds interval, std::function<void()> action)
        : ble_(ble),
          interval_(interval),
          action_(std::move(action)),
          cancelled_(std::make_shared<bool>(false)) {}
    ~VirtualTicker() override { *cancelled_ = true; }
    // The first action runs at once in the caller, later ones inside waits. With an interval of
    // 1000 ms and a start at 500, it runs at 500, 1500 and 2500.
    void start() override {
        if (*cancelled_) return;
        action_();
        schedule();
    }
    void cancel() override { *cancelled_ = true; }

private:
    void schedule() {
        // The queued tick may outlive the ticker; it checks the shared flag first.
        ble_.at(ble_.now() + interval_, [this, cancelled = cancelled_] {
            if (*cancelled) return;
            action_();
            schedule();
        });
    }
    FakeBle& ble_;
    std::chrono::milliseconds interval_;
    std::function<void()> action_;
    std::shared_ptr<bool> cancelled_;
};

FakeBle::FakeBle() = default;
FakeBle::~FakeBle() = default;

void FakeBle::at(Time at, std::function<void()> event) {
    events_.push(Event{at, next_order_++, std::move(event)});
}

void FakeBle::advertise(const DeviceHandle& device, Time from, Time period, Time until) {
    // The end is included: from 0, period 100, until 250 queues events at 0, 100 and 200. The
    // period must be above zero for the loop to end.
    for (Time t = from; t <= until; t += period) {
        at(t, [this, device] {
            if (scan_running_ && on_advertisement_)
                on_advertisement_(device, AdvertisementData{-60});
        });
    }
}

void FakeBle::notify(Time at_time, Bytes value) {
    at(at_time, [this, value = std::move(value)] {
        if (link_open_ && !link_lost_ && on_notification_) on_notification_("notify", value);
    });
}

void FakeBle::fail(Operation op, std::string text, int occurrence) {
    failures_[{op, occurrence}] = std::move(text);
}

void FakeBle::takes(Operation op, Time duration) {
    durations_[op] = duration;
}

void FakeBle::drop_link(Time at_time, std::string text) {
    at(at_time, [this, text = std::move(text)] {
        // The link still counts as open, so its owner must close it; only enabling and writing
        // fail from here on, and notifications stop.
        if (link_open_) link_lost_ = text;
    });
}

void FakeBle::fail_wait(Time at_time, std::string text) {
    at(at_time, [this, text = std::move(text)] {
        if (scan_running_ || link_open_) wait_failure_ = text;
    });
}

void FakeBle::throw_wait_failure() {
    // The exchange empties the stored failure, so it is thrown once and a later wait goes on
    // normally.
    if (wait_failure_) throw BleFailure(*std::exchange(wait_failure_, std::nullopt));
}

void FakeBle::stop_at(Time at_time, int cause) {
    at(at_time, [this, cause] { stop_.request(cause); });
}

waiting::TickerFactory FakeBle::ticker_factory() {
    return [this](std::chrono::milliseconds interval,
                  std::function<void()> action) -> std::unique_ptr<waiting::Ticker> {
        return std::make_unique<VirtualTicker>(*this, interval, std::move(action));
    };
}

void FakeBle::operation(Operation op, std::string what) {
    gate_.check();  // after a stop only a release may start
    calls_.push_back({now_, std::move(what)});
    // Counted after the gate's check, so a call refused by a stop uses up no scripted occurrence
    // and is not recorded.
    const int count = ++call_counts_[op];
    if (const auto duration = durations_.find(op); duration != durations_.end()) {
        wait_for(duration->second);
    }
    if (const auto failure = failures_.find({op, count}); failure != failures_.end()) {
        throw BleFailure(failure->second);
    }
    // Tested after the duration has passed, so a loss during the operation counts. A write at 1000
    // that takes 200 fails at 1200 if the link drops at 1100.
    const bool on_link = op == Operation::enable_notifications || op == Operation::write;
    if (on_link && link_lost_) throw BleFailure(*link_lost_);
}

// Bypasses the occurrence count and the scripted failures, so a release never shifts which later
// call fails.
void FakeBle::release_operation(Operation op, std::string what) noexcept {
    const stopping::StopGate::Release release(gate_);
    calls_.push_back({now_, std::move(what)});
    try {
        if (const auto duration = durations_.find(op); duration != durations_.end()) {
            wait_for(duration->second);
        }
    } catch (...) {
        // Quiet: the budget ran out, or the script ended.
    }
}

bool FakeBle::VirtualEvents::dispatch_one() {
    if (ble_.events_.empty() || ble_.events_.top().at > ble_.now_) return false;
    Event event = ble_.events_.top();
    // Popped before it runs, because the event may queue others or throw.
    ble_.events_.pop();
    event.run();
    ble_.throw_wait_failure();
    return true;
}

void FakeBle::VirtualEvents::wait_once(Deadline limit) {
    std::optional<Time> next;
    if (!ble_.events_.empty()) next = ble_.events_.top().at;
    std::optional<Time> end;
    if (limit) end = std::chrono::duration_cast<Time>(limit->time_since_epoch());
    if (!next && !end) throw ScriptEnd("nothing left to happen in the script");
    // The earlier of the two wins, and a tie goes to the limit. At 1000, with an event at 1500 and
    // a limit of 1200, the clock moves to 1200 and the event stays queued.
    const Time target = next && (!end || *next < *end) ? *next : *end;
    if (target > ble_.end_) {
        ble_.now_ = ble_.end_;
        throw ScriptEnd("virtual time reached the end of the script");
    }
    // An event queued for a time already past must not turn the clock back.
    ble_.now_ = std::max(ble_.now_, target);
    if (target != end) return;
    // The events due at the very end of a wait belong to it; after a stop
    // the loop decides first.
    while (!ble_.gate_.must_end() && dispatch_one()) {
    }
}

void FakeBle::wait_for(Time duration) {
    // The condition is never met, so the wait ends at its deadline or by an exception.
    loop_.run_until([] { return false; }, clock() + duration);
}

void FakeBle::pause(Duration duration) {
    wait_for(duration);
}

void FakeBle::wait_until(const std::function<bool()>& done) {
    loop_.run_until(done, std::nullopt);
}

std::unique_ptr<Scan> FakeBle::start_scan(AdvertisementHandler on_advertisement) {
    operation(Operation::start_scan, "start_scan");
    // Set after the operation, so advertisements due while the start is under way reach nobody.
    scan_running_ = true;
    on_advertisement_ = std::move(on_advertisement);
    return std::make_unique<FakeScan>(*this);
}

std::unique_ptr<Link> FakeBle::connect(const DeviceHandle& device) {
    try {
        operation(Operation::connect, "connect " + device.id);
    } catch (const Stopped&) {
        // The radio may have connected meanwhile: disconnect it all the same.
        if (gate_.releasing()) release_operation(Operation::close, "close (released)");
        throw;
    }
    link_open_ = true;
    // Clears a loss left by an earlier link, which would otherwise fail the first operation on
    // this one.
    link_lost_.reset();
    return std::make_unique<FakeLink>(*this);
}

}  // namespace gustwick::platform
