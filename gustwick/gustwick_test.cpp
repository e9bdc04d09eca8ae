#include "gustwick/gustwick.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gustwick/device/start_sequence.h"
#include "tests/fakes/cycle_support.h"
#include "tests/fakes/fake_ble.h"

namespace gustwick {
namespace {

using namespace std::chrono_literals;
using platform::DeviceHandle;
using platform::FakeBle;
using Op = platform::FakeBle::Operation;
using Time = FakeBle::Time;

constexpr std::string_view fff1 = "0000fff1-0000-1000-8000-00805f9b34fb";
constexpr std::string_view fff2 = "0000fff2-0000-1000-8000-00805f9b34fb";

using test_support::Timed;
using test_support::TimedSink;
using test_support::velocity_piece;

// The last piece of a temperature frame: "ure", value, 01 00, CRC.
FakeBle::Bytes temperature_piece(float value) {
    FakeBle::Bytes bytes = {'u', 'r', 'e', 0, 0, 0, 0, 0x01, 0x00, 0, 0};
    std::memcpy(bytes.data() + 3, &value, 4);
    return bytes;
}

std::vector<Timed> repeated(Time from, int count, Time spacing, const std::string& message) {
    std::vector<Timed> out;
    for (int i = 0; i < count; ++i) out.push_back({from + i * spacing, message});
    return out;
}

std::vector<Timed> operator+(std::vector<Timed> a, const std::vector<Timed>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hex(const device::Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

class DeviceCycleTest : public ::testing::Test {
protected:
    FakeBle ble;
    TimedSink sink{ble};
    SharedState state;
    waiting::WaitingReports reports{sink, state.match_string, ble.ticker_factory()};
    DeviceCycle cycle{state, sink, ble, reports};

    const DeviceHandle instrument{"T410i 0815", "dev-1"};

    // Messages sent from `from` on (inclusive).
    std::vector<Timed> messages_from(Time from) const {
        std::vector<Timed> out;
        for (const auto& timed : sink.messages)
            if (timed.at >= from) out.push_back(timed);
        return out;
    }
    std::vector<std::string> call_names() const {
        std::vector<std::string> names;
        for (const auto& call : ble.calls()) names.push_back(call.what);
        return names;
    }
    Time time_of_call(const std::string& what) const {
        for (const auto& call : ble.calls())
            if (call.what == what) return call.at;
        ADD_FAILURE() << "no call " << what;
        return Time{-1};
    }
};

TEST_F(DeviceCycleTest, CleanPassSendsTheWholeSequenceAtItsTimes) {
    ble.advertise(instrument, 1200ms, 1000ms, 60000ms);
    // Readings every 300 ms from just after the start sequence until 6.0 s.
    for (Time t = 3300ms; t <= 6000ms; t += 300ms) {
        ble.notify(t, velocity_piece(3.25F));
        ble.notify(t + 10ms, temperature_piece(21.5F));
    }
    cycle.run_pass();

    // Windows from 3.2 s: [3.2, 4.7) and [4.7, 6.2) saw velocity, [6.2, 7.7) did not.
    std::vector<Timed> readings;
    for (Time t = 3300ms; t <= 6000ms; t += 300ms) {
        readings.push_back({t, "Velocity:3.25"});
        readings.push_back({t + 10ms, "Temperature:21.5"});
    }
    const std::vector<Timed> expected =
        repeated(0ms, 3, 500ms, "Waiting for:T410i") +
        std::vector<Timed>{{1200ms, "Found:T410i 0815"}, {3200ms, "Connected:T410i 0815"}} +
        readings + repeated(7700ms, 6, 500ms, "Disconnected:T410i 0815");
    EXPECT_EQ(sink.messages, expected);
    EXPECT_EQ(ble.now(), 10700ms);  // the sixth pause is part of the pass

    std::vector<std::string> expected_calls = {"start_scan", "stop_scan", "connect dev-1",
                                               "enable_notifications " + std::string(fff2)};
    for (const auto& frame : device::start_sequence())
        expected_calls.push_back("write " + std::string(fff1) + " " + hex(frame));
    expected_calls.push_back("close");
    EXPECT_EQ(call_names(), expected_calls);
    EXPECT_EQ(time_of_call("stop_scan"), 1200ms);
    EXPECT_EQ(time_of_call("connect dev-1"), 3200ms);
    EXPECT_EQ(time_of_call("close"), 7700ms);

    // The next pass reports waiting again, at once.
    ble.end_at(10800ms);
    EXPECT_THROW(cycle.run_pass(), platform::ScriptEnd);
    EXPECT_EQ(messages_from(10700ms), (std::vector<Timed>{{10700ms, "Waiting for:T410i"}}));
}

TEST_F(DeviceCycleTest, SecondPassFindsTheSameDeviceAgain) {
    ble.advertise(instrument, 100ms, 1000ms, 60000ms);
    cycle.run_pass();
    const Time second = ble.now();
    EXPECT_EQ(second, 6600ms);  // closed at 3.6 s, six reports 0.5 s apart
    cycle.run_pass();
    // The second pass runs as the first did: a full reading window after
    // "Connected:" before the link is closed, not a close at once.
    const std::vector<Timed> expected = std::vector<Timed>{{6600ms, "Waiting for:T410i"},
                                                           {7100ms, "Found:T410i 0815"},
                                                           {9100ms, "Connected:T410i 0815"}} +
                                        repeated(10600ms, 6, 500ms, "Disconnected:T410i 0815");
    EXPECT_EQ(messages_from(second), expected);
    EXPECT_EQ(time_of_call("connect dev-1"), 2100ms);
    EXPECT_EQ(ble.calls().back().what, "close");
    EXPECT_EQ(ble.calls().back().at, 10600ms);
}

TEST_F(DeviceCycleTest, SilentStreamIsClosedOneAndAHalfSecondsAfterTheFifthWrite) {
    ble.takes(Op::write, 100ms);
    ble.advertise(instrument, 0ms, 1000ms, 60000ms);
    // Velocity during the start sequence, temperature all the time: neither holds the link.
    ble.notify(2150ms, velocity_piece(1.0F));
    ble.notify(2450ms, velocity_piece(1.0F));
    for (Time t = 2600ms; t < 3950ms; t += 100ms) ble.notify(t, temperature_piece(20.0F));
    cycle.run_pass();
    // Five writes of 100 ms each from 2.0 s; the fifth ends at 2.5 s.
    EXPECT_EQ(time_of_call("close"), 4000ms);
    const auto end = messages_from(4000ms);
    EXPECT_EQ(end, repeated(4000ms, 6, 500ms, "Disconnected:T410i 0815"));
    EXPECT_EQ(ble.now(), 7000ms);
}

class ReadingStopTest : public DeviceCycleTest, public ::testing::WithParamInterface<Time> {};

TEST_P(ReadingStopTest, LinkIsDroppedBetweenOneAndAHalfAndThreeSecondsAfterTheLastVelocity) {
    ble.advertise(instrument, 0ms, 1000ms, 60000ms);
    const Time last_velocity = GetParam();
    for (Time t = 2000ms; t <= last_velocity; t += 100ms) ble.notify(t, velocity_piece(2.0F));
    cycle.run_pass();
    const Time drop = time_of_call("close");
    EXPECT_GE(drop - last_velocity, 1500ms);
    EXPECT_LE(drop - last_velocity, 3000ms);
}

// The stream starts with the first window at 2.0 s; stopping at various points of a window.
INSTANTIATE_TEST_SUITE_P(StopPoints, ReadingStopTest,
                         ::testing::Values(2000ms, 2100ms, 3400ms, 3500ms, 3600ms, 4900ms,
                                           12000ms));

// A failure of an operation (the `occurrence`-th call of `op`, recorded as
// `call`, taking 100 ms), or of the wait under way at `wait_failure` (BlueZ
// leaving the bus, the radio stopping), while a scan or a link is open.
struct FailureCase {
    std::string label;
    std::optional<Op> op;
    int occurrence = 1;
    std::string call;                  // how the failing call is recorded
    std::optional<Time> wait_failure;  // instead of an operation
    bool connected = false;            // "Connected:" is sent before the failure
    std::string released;              // what the failure path released, or empty
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.label;
}

class FailureTest : public DeviceCycleTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    // When the failure happened: as the failing call ended, or at the wait's failure.
    Time failure_time(const FailureCase& c) const {
        if (c.wait_failure) return *c.wait_failure;
        int seen = 0;
        for (const auto& call : ble.calls()) {
            if (call.what.rfind(c.call, 0) == 0 && ++seen == c.occurrence) return call.at + 100ms;
        }
        ADD_FAILURE() << "no call " << c.call << " #" << c.occurrence;
        return Time{-1};
    }
};

TEST_P(FailureTest, ReportsSixErrorsReleasesWhatWasOpenAndStartsOver) {
    const FailureCase& c = GetParam();
    ble.advertise(instrument, 700ms, 1000ms, 60000ms);
    const std::string text = "org.bluez.Error.Failed: " + c.label;
    if (c.op) {
        ble.fail(*c.op, text, c.occurrence);
        ble.takes(*c.op, 100ms);  // the failing operation takes time while the ticker would tick
    } else {
        ble.fail_wait(*c.wait_failure, text);
    }
    cycle.run_pass();

    const std::string error = "Error:" + text;
    std::vector<Timed> errors;
    for (const auto& timed : sink.messages) {
        EXPECT_NE(timed.message.rfind("Disconnected:", 0), 0U) << timed;
        if (timed.message == error) errors.push_back(timed);
    }
    ASSERT_EQ(errors.size(), 6U);
    // The first report goes out as the failure happens, the rest 0.5 s apart.
    const Time failed_at = failure_time(c);
    EXPECT_EQ(errors, repeated(failed_at, 6, 500ms, error));
    // The errors are the last messages of the pass; the pass ends after the sixth pause.
    EXPECT_EQ(sink.messages.back(), errors.back());
    EXPECT_EQ(sink.messages[sink.messages.size() - 6], errors.front());
    EXPECT_EQ(ble.now(), errors.back().at + 500ms);

    bool connected = false;
    for (const auto& timed : sink.messages) connected |= timed.message == "Connected:T410i 0815";
    EXPECT_EQ(connected, c.connected);
    EXPECT_FALSE(ble.scan_running());
    EXPECT_FALSE(ble.link_open());
    if (!c.released.empty()) {
        EXPECT_EQ(call_names().back(), c.released);
    }
    // What the failure left open is released at the moment of the failure,
    // before the reports.
    if (c.released.find("(released)") != std::string::npos) {
        EXPECT_EQ(time_of_call(c.released), failed_at);
    }

    // No "Waiting for:" once the failure is being reported, in this pass and the next.
    ble.end_at(ble.now() + 3000ms);
    EXPECT_THROW(cycle.run_pass(), platform::ScriptEnd);
    for (const auto& timed : messages_from(failed_at))
        EXPECT_NE(timed.message, "Waiting for:T410i") << timed;
}

// The instrument is found at 0.7 s and connected at 2.7 s; the first reading
// window ends at 4.2 s.
INSTANTIATE_TEST_SUITE_P(
    EveryOperationAndWait, FailureTest,
    ::testing::Values(
        FailureCase{"scan start", Op::start_scan, 1, "start_scan", std::nullopt, false, ""},
        FailureCase{"scan stop", Op::stop_scan, 1, "stop_scan", std::nullopt, false, ""},
        FailureCase{"connect", Op::connect, 1, "connect", std::nullopt, false, ""},
        FailureCase{"enable", Op::enable_notifications, 1, "enable_notifications", std::nullopt,
                    true, "close (released)"},
        FailureCase{"write1", Op::write, 1, "write", std::nullopt, true, "close (released)"},
        FailureCase{"write2", Op::write, 2, "write", std::nullopt, true, "close (released)"},
        FailureCase{"write3", Op::write, 3, "write", std::nullopt, true, "close (released)"},
        FailureCase{"write4", Op::write, 4, "write", std::nullopt, true, "close (released)"},
        FailureCase{"write5", Op::write, 5, "write", std::nullopt, true, "close (released)"},
        FailureCase{"close", Op::close, 1, "close", std::nullopt, true, "close"},
        // BlueZ leaving, or the radio stopping, fails the wait under way.
        FailureCase{"search wait", std::nullopt, 1, "", 300ms, false, "stop_scan (released)"},
        FailureCase{"reading window", std::nullopt, 1, "", 3500ms, true, "close (released)"}),
    [](const auto& info) { return std::to_string(info.index); });

// A stop in every state of the cycle: nothing is said from the stop on, what
// is open is released at once (within 3 s of the stop), and the cycle leaves
// with Stopped.
struct StopCase {
    std::string label;
    std::function<void(FakeBle&)> script;  // besides the instrument advertising
    Time stop;
    std::vector<std::string> released;  // calls made from the stop on
    Time left;                          // when the cycle has left
    int passes = 1;                     // passes started before the stop
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.label;
}

class StopTest : public DeviceCycleTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, NothingMoreIsSaidAndWhatIsOpenIsReleasedWithinThreeSeconds) {
    const StopCase& c = GetParam();
    ble.advertise(instrument, 100ms, 1000ms, 60000ms);
    c.script(ble);
    ble.stop_at(c.stop);
    for (int i = 1; i < c.passes; ++i) cycle.run_pass();
    EXPECT_THROW(cycle.run_pass(), platform::Stopped);

    EXPECT_EQ(messages_from(c.stop), std::vector<Timed>{});
    std::vector<std::string> released;
    for (const auto& call : ble.calls()) {
        if (call.at < c.stop) continue;
        EXPECT_EQ(call.at, c.stop) << call.what;  // released at once
        released.push_back(call.what);
    }
    EXPECT_EQ(released, c.released);
    EXPECT_FALSE(ble.scan_running());
    EXPECT_FALSE(ble.link_open());
    EXPECT_EQ(ble.now(), c.left);
    EXPECT_LE(ble.now() - c.stop, 3000ms);
    // The facility refuses to wait any more.
    EXPECT_THROW(ble.pause(100ms), platform::Stopped);
}

// The instrument advertises from 100 ms; found at 100, connected at 2100,
// fifth write done at 2100 without durations; the first window ends at 3600.
const auto no_script = [](FakeBle&) {};
const auto streaming = [](FakeBle& ble) {
    for (Time t = 2100ms; t < 9000ms; t += 100ms) ble.notify(t, velocity_piece(1.0F));
};

INSTANTIATE_TEST_SUITE_P(
    EveryState, StopTest,
    ::testing::Values(
        StopCase{"searching", no_script, 50ms, {"stop_scan (released)"}, 50ms},
        StopCase{"searching_slow_scan_stop",
                 [](FakeBle& ble) { ble.takes(Op::stop_scan, 1000ms); },
                 50ms,
                 {"stop_scan (released)"},
                 1050ms},
        StopCase{"scan_start_pending",
                 [](FakeBle& ble) { ble.takes(Op::start_scan, 5000ms); },
                 700ms,
                 {},
                 700ms},
        StopCase{"pausing", no_script, 1000ms, {}, 1000ms},
        StopCase{"connecting",
                 [](FakeBle& ble) { ble.takes(Op::connect, 5000ms); },
                 2500ms,
                 {"close (released)"},
                 2500ms},
        StopCase{"enabling",
                 [](FakeBle& ble) { ble.takes(Op::enable_notifications, 1000ms); },
                 2600ms,
                 {"close (released)"},
                 2600ms},
        StopCase{"writing",
                 [](FakeBle& ble) { ble.takes(Op::write, 300ms); },
                 2800ms,
                 {"close (released)"},
                 2800ms},
        StopCase{"streaming", streaming, 5050ms, {"close (released)"}, 5050ms},
        StopCase{"streaming_slow_close",
                 [](FakeBle& ble) {
                     streaming(ble);
                     ble.takes(Op::close, 1200ms);
                 },
                 5050ms,
                 {"close (released)"},
                 6250ms},
        StopCase{"streaming_close_never_ends",
                 [](FakeBle& ble) {
                     streaming(ble);
                     ble.takes(Op::close, 60000ms);
                 },
                 5050ms,
                 {"close (released)"},
                 8050ms},
        // The close under way goes on to its end; the next wait stops.
        StopCase{"closing", [](FakeBle& ble) { ble.takes(Op::close, 1000ms); }, 4000ms, {}, 4600ms},
        StopCase{"closing_too_long",
                 [](FakeBle& ble) { ble.takes(Op::close, 60000ms); },
                 4000ms,
                 {},
                 7000ms},
        StopCase{"reporting_the_end", no_script, 4000ms, {}, 4000ms},
        StopCase{"reporting_a_failure",
                 [](FakeBle& ble) { ble.fail(Op::connect, "refused"); },
                 2300ms,
                 {},
                 2300ms},
        StopCase{"searching_after_a_failure",
                 [](FakeBle& ble) { ble.fail(Op::connect, "refused"); },
                 5200ms,
                 {"stop_scan (released)"},
                 5200ms,
                 2}),
    [](const auto& info) { return info.param.label; });

TEST_F(DeviceCycleTest, SearchWithoutAMatchGoesOnReportingEveryHalfSecond) {
    ble.advertise(DeviceHandle{"Other", "dev-9"}, 0ms, 100ms, 3000ms);
    ble.end_at(3000ms);
    EXPECT_THROW(cycle.run_pass(), platform::ScriptEnd);
    // A search with no match never ends by itself; the scan is only released as the run ends.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"start_scan", "stop_scan (released)"}));
    EXPECT_FALSE(ble.scan_running());
    EXPECT_EQ(sink.messages, repeated(0ms, 7, 500ms, "Waiting for:T410i"));
}

TEST_F(DeviceCycleTest, SearchAfterAFailureIsSilentUntilAPassEndsCleanly) {
    ble.fail(Op::connect, "first", 1);
    ble.fail(Op::connect, "second", 2);
    ble.advertise(instrument, 1000ms, 1000ms, 60000ms);
    cycle.run_pass();  // fails
    const Time second = ble.now();
    cycle.run_pass();  // fails again, silently
    const Time third = ble.now();
    cycle.run_pass();  // clean, still silent
    const Time fourth = ble.now();
    ble.end_at(fourth + 700ms);
    EXPECT_THROW(cycle.run_pass(), platform::ScriptEnd);  // reports again

    for (const auto& timed : sink.messages) {
        if (timed.message != "Waiting for:T410i") continue;
        EXPECT_TRUE(timed.at < 1000ms || timed.at >= fourth) << timed;
    }
    EXPECT_EQ(messages_from(fourth).front(), (Timed{fourth, "Waiting for:T410i"}));
    EXPECT_EQ(messages_from(second).front().message, "Found:T410i 0815");
    EXPECT_EQ(messages_from(third).front().message, "Found:T410i 0815");
}

TEST_F(DeviceCycleTest, LaterMatchBeforeTheScanStopsReplacesTheDevice) {
    ble.takes(Op::stop_scan, 100ms);
    ble.advertise(instrument, 500ms, 10000ms, 500ms);
    ble.advertise(DeviceHandle{"T410i second", "dev-2"}, 550ms, 10000ms, 550ms);
    ble.advertise(DeviceHandle{"Unrelated", "dev-3"}, 560ms, 10000ms, 560ms);
    cycle.run_pass();
    ASSERT_GE(sink.messages.size(), 4U);
    EXPECT_EQ(sink.messages[0], (Timed{0ms, "Waiting for:T410i"}));
    EXPECT_EQ(sink.messages[1], (Timed{500ms, "Found:T410i 0815"}));
    EXPECT_EQ(sink.messages[2], (Timed{550ms, "Found:T410i second"}));
    EXPECT_EQ(sink.messages[3], (Timed{2600ms, "Connected:T410i second"}));
    EXPECT_EQ(time_of_call("connect dev-2"), 2600ms);
    EXPECT_EQ(sink.messages.back().message, "Disconnected:T410i second");
}

TEST_F(DeviceCycleTest, ExactlyTwoSecondsOfSilenceBetweenScanEndAndConnected) {
    ble.advertise(instrument, 250ms, 100ms, 60000ms);
    cycle.run_pass();
    EXPECT_EQ(sink.messages[1], (Timed{250ms, "Found:T410i 0815"}));
    EXPECT_EQ(sink.messages[2], (Timed{2250ms, "Connected:T410i 0815"}));
}

TEST_F(DeviceCycleTest, UnexpectedFailureIsNotReportedAsAnError) {
    ble.advertise(instrument, 0ms, 100ms, 60000ms);
    ble.at(100ms, [] { throw std::logic_error("defect"); });
    ble.takes(Op::connect, 3000ms);
    EXPECT_THROW(cycle.run_pass(), std::logic_error);
    for (const auto& timed : sink.messages) EXPECT_NE(timed.message.rfind("Error:", 0), 0U);
}

struct MatchCase {
    std::string prefix;
    std::optional<std::string> name;
    bool matches;
};

class MatchTest : public DeviceCycleTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTest, AnchoredCaseSensitivePrefixOnANonEmptyName) {
    state.match_string = GetParam().prefix;
    cycle.advertisement_handler(DeviceHandle{GetParam().name, "dev"}, {});
    EXPECT_EQ(state.stop_event, GetParam().matches);
    EXPECT_EQ(state.T410i.has_value(), GetParam().matches);
    if (GetParam().matches) {
        EXPECT_EQ(sink.messages, (std::vector<Timed>{{0ms, "Found:" + *GetParam().name}}));
    } else {
        EXPECT_TRUE(sink.messages.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, MatchTest,
                         ::testing::Values(MatchCase{"T410i", std::string("T410i"), true},
                                           MatchCase{"T410i", std::string("T410i Küche 7"), true},
                                           MatchCase{"T410i", std::string("t410i"), false},
                                           MatchCase{"T410i", std::string("My T410i"), false},
                                           MatchCase{"T410i", std::string("T410"), false},
                                           MatchCase{"T410i", std::nullopt, false},
                                           MatchCase{"T410i", std::string(""), false},
                                           MatchCase{"", std::string("anything"), true},
                                           MatchCase{"", std::string(""), false},
                                           MatchCase{"", std::nullopt, false}));

struct ArgumentsCase {
    std::vector<const char*> argv;
    std::string instance_id;
    std::string match_string;
};

class StartUpTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(StartUpTest, PositionalArgumentsWithDefaults) {
    const auto& c = GetParam();
    const SharedState state = start_up(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(state.instance_id, c.instance_id);
    EXPECT_EQ(state.match_string, c.match_string);
    EXPECT_FALSE(state.T410i.has_value());
    EXPECT_FALSE(state.stop_event);
    EXPECT_TRUE(state.notify_event);
#ifdef _WIN32
    EXPECT_TRUE(state.is_windows);
#else
    EXPECT_FALSE(state.is_windows);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, StartUpTest,
    ::testing::Values(ArgumentsCase{{"gustwick"}, "", "T410i"},
                      ArgumentsCase{{"gustwick", "host-7"}, "host-7", "T410i"},
                      ArgumentsCase{{"gustwick", "host-7", "Probe"}, "host-7", "Probe"},
                      ArgumentsCase{{"gustwick", "host-7", "Probe", "extra"}, "host-7", "Probe"},
                      ArgumentsCase{{"gustwick", "", ""}, "", ""}));

}  // namespace
}  // namespace gustwick
