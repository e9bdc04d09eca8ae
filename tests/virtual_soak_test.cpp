// A long run in virtual time: 10,000 passes of the device cycle over the
// scripted BLE facility, each with a fault drawn from a fixed seed (an
// operation failing, the link lost, operations taking time, devices that do
// not match, streams of any length), checking after every pass what must
// hold whatever happened:
//   - the pass ends with exactly six "Disconnected:" or six "Error:"
//     messages, 0.5 s apart, and none before them;
//   - a scripted failure gives its own text, a clean pass the name of the
//     device its last "Found:" reported;
//   - the scan and the link are released, on failure as well;
//   - "Found:" comes before "Connected:", which comes 2.0 s or more later;
//   - no "Waiting for:" after a failure until a pass ends cleanly, and at
//     least one in a pass that follows a clean one.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "gustwick/gustwick.h"
#include "tests/fakes/cycle_support.h"
#include "tests/fakes/fake_ble.h"

namespace gustwick {
namespace {

using namespace std::chrono_literals;
using platform::DeviceHandle;
using platform::FakeBle;
using Op = FakeBle::Operation;
using Time = FakeBle::Time;

using test_support::Timed;
using test_support::TimedSink;
using test_support::velocity_piece;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The operation a recorded call counts as (as the facility numbers calls
// for its failure script), if any.
std::optional<Op> counted_operation(const std::string& what) {
    if (what == "start_scan") return Op::start_scan;
    if (what == "stop_scan") return Op::stop_scan;
    if (what == "close") return Op::close;
    if (starts_with(what, "connect ")) return Op::connect;
    if (starts_with(what, "enable_notifications ")) return Op::enable_notifications;
    if (starts_with(what, "write ")) return Op::write;
    return std::nullopt;
}

enum class Fault { none, operation_fails, link_lost };

struct PassPlan {
    Fault fault = Fault::none;
    Op op = Op::start_scan;
    int write = 0;  // which write fails, 1..5
    std::string text;
};

class VirtualSoak : public ::testing::Test {
protected:
    FakeBle ble;
    TimedSink sink{ble};
    SharedState state;
    waiting::WaitingReports reports{sink, state.match_string, ble.ticker_factory()};
    DeviceCycle cycle{state, sink, ble, reports};
    std::mt19937 random{0x5eed};
    std::map<Op, int> counts;  // calls so far, per counted operation
    std::size_t calls_seen = 0;
    int pass = 0;

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    // Runs `event` at `at` only if it is still the current pass then.
    void during_pass(Time at, std::function<void()> event) {
        ble.at(at, [this, current = pass, event = std::move(event)] {
            if (pass == current) event();
        });
    }

    PassPlan plan_pass() {
        const Time start = ble.now();
        PassPlan plan;
        // Matching and non-matching devices advertise at random.
        const DeviceHandle devices[] = {{"T410i 0815", "dev-1"}, {"T410i 0816", "dev-2"},
                                        {"t410i 0817", "dev-3"}, {std::nullopt, "dev-4"},
                                        {"", "dev-5"},           {"xT410i", "dev-6"}};
        const int advertisers = uniform(1, 3);
        for (int i = 0; i < advertisers; ++i) {
            const DeviceHandle& device = devices[i == 0 ? uniform(0, 1) : uniform(0, 5)];
            const Time period{uniform(50, 600)};
            for (Time t = start + Time{uniform(0, 1500)}; t < start + 4000ms; t += period) {
                during_pass(t, [this, device, t] { ble.advertise(device, t, 1000ms, t); });
            }
        }
        // A stream of any length, from about when the link may be up.
        const Time stream_end = start + 2000ms + Time{uniform(0, 6000)};
        for (Time t = start + 2000ms; t < stream_end; t += Time{uniform(100, 600)}) {
            during_pass(t, [this, t] { ble.notify(t, velocity_piece(3.25F)); });
        }
        for (const Op op : {Op::start_scan, Op::stop_scan, Op::connect, Op::write}) {
            ble.takes(op, Time{uniform(0, 4) == 0 ? uniform(0, 400) : 0});
        }

        switch (uniform(0, 3)) {
            case 0:
            case 1:
                break;
            case 2: {
                plan.fault = Fault::operation_fails;
                static const Op ops[] = {Op::start_scan,           Op::stop_scan, Op::connect,
                                         Op::enable_notifications, Op::write,     Op::close};
                plan.op = ops[uniform(0, 5)];
                plan.write = plan.op == Op::write ? uniform(1, 5) : 1;
                plan.text = "org.bluez.Error.Failed: fault " + std::to_string(pass);
                ble.fail(plan.op, plan.text, counts[plan.op] + plan.write);
                break;
            }
            default: {
                plan.fault = Fault::link_lost;
                plan.text = "link lost " + std::to_string(pass);
                // Writes that take time give the loss a chance to fall among them.
                ble.takes(Op::write, 150ms);
                during_pass(start + Time{uniform(1500, 7000)},
                            [this, text = plan.text] { ble.drop_link(ble.now(), text); });
                break;
            }
        }
        return plan;
    }

    // The calls made since the last look; keeps the per-operation counts.
    std::vector<FakeBle::Call> new_calls() {
        const auto& calls = ble.calls();
        std::vector<FakeBle::Call> fresh(calls.begin() + static_cast<std::ptrdiff_t>(calls_seen),
                                         calls.end());
        calls_seen = calls.size();
        for (const auto& call : fresh)
            if (auto op = counted_operation(call.what)) ++counts[*op];
        return fresh;
    }
};

TEST_F(VirtualSoak, TenThousandPassesWithRandomFaultsKeepEveryInvariant) {
    constexpr int passes = 10'000;
    bool last_failed = false;
    std::map<std::string, int> outcomes;
    for (pass = 0; pass < passes; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const PassPlan plan = plan_pass();
        sink.messages.clear();
        cycle.run_pass();
        const std::vector<FakeBle::Call> calls = new_calls();
        const std::vector<Timed>& messages = sink.messages;

        // Released, whatever happened.
        ASSERT_FALSE(ble.scan_running());
        ASSERT_FALSE(ble.link_open());
        int scans = 0, scan_stops = 0, links = 0, link_closes = 0;
        for (const auto& call : calls) {
            scans += call.what == "start_scan";
            scan_stops += starts_with(call.what, "stop_scan");
            links += starts_with(call.what, "connect ");
            link_closes += starts_with(call.what, "close");
        }
        const bool failed_op = plan.fault == Fault::operation_fails;
        ASSERT_EQ(scan_stops, scans - (failed_op && plan.op == Op::start_scan));
        ASSERT_EQ(link_closes, links - (failed_op && plan.op == Op::connect));

        // Six identical final reports, 0.5 s apart, and none before them.
        ASSERT_GE(messages.size(), 6U);
        const std::string& last = messages.back().message;
        const bool error = starts_with(last, "Error:");
        ASSERT_TRUE(error || starts_with(last, "Disconnected:")) << last;
        for (std::size_t i = messages.size() - 6; i < messages.size(); ++i) {
            ASSERT_EQ(messages[i].message, last);
            if (i > messages.size() - 6) {
                ASSERT_EQ(messages[i].at - messages[i - 1].at, 500ms);
            }
        }
        for (std::size_t i = 0; i + 6 < messages.size(); ++i) {
            ASSERT_FALSE(starts_with(messages[i].message, "Error:")) << messages[i].message;
            ASSERT_FALSE(starts_with(messages[i].message, "Disconnected:")) << messages[i].message;
        }

        // The outcome the fault calls for.
        if (failed_op) {
            ASSERT_EQ(last, "Error:" + plan.text);
        } else if (plan.fault == Fault::link_lost) {
            if (error) {
                ASSERT_EQ(last, "Error:" + plan.text);
            }
        } else {
            ASSERT_FALSE(error) << last;
        }
        if (!error) {
            // The device reported last is the one connected and dropped.
            std::optional<std::string> last_found;
            for (const auto& m : messages) {
                if (starts_with(m.message, "Found:")) last_found = m.message.substr(6);
            }
            ASSERT_TRUE(last_found);
            ASSERT_EQ(last, "Disconnected:" + *last_found);
        }

        // Found, then at least 2.0 s later Connected, only for matching names.
        std::optional<Time> found_at, connected_at;
        int waiting = 0;
        std::optional<Time> first_error;
        for (const auto& m : messages) {
            if (starts_with(m.message, "Found:")) {
                ASSERT_TRUE(starts_with(m.message, "Found:T410i 081")) << m.message;
                ASSERT_FALSE(connected_at);
                found_at = m.at;
            } else if (starts_with(m.message, "Connected:")) {
                ASSERT_FALSE(connected_at);
                ASSERT_TRUE(found_at);
                ASSERT_GE(m.at - *found_at, 2000ms);
                connected_at = m.at;
            } else if (starts_with(m.message, "Waiting for:")) {
                ASSERT_FALSE(first_error) << "Waiting for: after the failure";
                ++waiting;
            } else if (starts_with(m.message, "Error:") && !first_error) {
                first_error = m.at;
            }
        }
        if (!error) {
            ASSERT_TRUE(connected_at);
        }
        // Silent after a failure until a clean pass; reporting after a clean one.
        if (last_failed) {
            ASSERT_EQ(waiting, 0);
        } else {
            ASSERT_GE(waiting, 1);
        }
        last_failed = error;
        ++outcomes[error
                       ? (plan.fault == Fault::link_lost ? "error: link lost" : "error: operation")
                       : (plan.fault == Fault::link_lost ? "disconnected: link lost"
                                                         : "disconnected")];
    }
    for (const auto& [outcome, count] : outcomes) RecordProperty(outcome, count);
    RecordProperty("virtual_hours", static_cast<int>(ble.now() / 1h));
    // Every kind of pass happened often.
    EXPECT_EQ(outcomes.size(), 4U);
    for (const auto& [outcome, count] : outcomes) EXPECT_GT(count, 200) << outcome;
}

}  // namespace
}  // namespace gustwick
