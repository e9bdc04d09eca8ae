// The fault matrix: the real gustwick binary against the simulator on a
// private bus, one row per fault. Each row injects its fault (a scenario
// rule, a control call, the simulator or the bus going away), checks the
// whole transcript of messages up to and including a clean pass after the
// fault (Connected and readings), and the invariants every row shares: only
// protocol messages, "Error:" and "Disconnected:" in blocks of six, nothing
// on standard error, gustwick still running.
//
// Real time throughout (2.0 s pause, 1.5 s windows, 3 s of reports), so the
// rows are grouped into suites that CTest runs as separate tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

#include "gustwick/platform/dbus/connection.h"
#include "tests/harness/rig.h"
#include "tests/harness/transcript.h"

namespace gustwick::e2e {
namespace {

constexpr const char* instrument = "AA:BB:CC:DD:EE:01";
constexpr const char* instrument_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* headset_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_05";
constexpr const char* notify_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d";
// The instrument as the control method AddDevice takes it.
constexpr const char* instrument_spec = "AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1";
constexpr const char* base_scenario =
    "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
    "stream rate 20\n";
constexpr const char* value_pattern = R"((-?(\d+\.\d+|\d+(\.\d+)?e[+-]\d+|inf)|nan))";
// A call that never answered, named by its method.
std::string timed_out(const std::string& method) {
    return "org.freedesktop.DBus.Error.NoReply: " + method + " did not answer within 10 s";
}

Span waiting(int min = 1) {
    return {"Waiting for:T410i", min, many};
}
Span found(const std::string& name = "T410i 0815") {
    return {"Found:" + quoted(name)};
}
Span connected(const std::string& name = "T410i 0815") {
    return {"Connected:" + quoted(name)};
}
Span readings(int min = 3) {
    return {std::string("(Temperature|Velocity):") + value_pattern, min, many};
}
Span disconnected() {
    return {"Disconnected:T410i 0815", 6, 6};
}
Span errors(const std::string& text) {
    return {"Error:" + quoted(text), 6, 6};
}
// Passes that keep failing the same way, as many as it takes.
Span repeated_errors(const std::string& text, int min_blocks = 1) {
    return {"Error:" + quoted(text), 6 * min_blocks, many};
}
Span any_errors() {
    return {"Error:.*", 0, many};
}

// What a row's driver can do while gustwick runs.

struct Row {
    std::string name;
    // Sets up the run (scenario, arguments) before anything starts.
    std::function<void(Rig&)> setup = nullptr;
    // Starts what the row needs and injects its fault; by default the bus,
    // the simulator and gustwick, and nothing else.
    std::function<void(Rig&)> drive = nullptr;
    // The whole transcript, ending with the clean pass after the fault.
    std::vector<Span> expected;
    // Row-specific checks on the final transcript.
    std::function<void(Rig&, const Lines&)> check = nullptr;
    std::chrono::seconds budget{45};
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

void start_all(Rig& run) {
    run.start_bus();
    run.start_sim();
    run.start_gustwick();
}

std::function<void(Rig&)> with_scenario(std::string scenario) {
    return [scenario = std::move(scenario)](Rig& run) { run.scenario = scenario; };
}

// A scenario rule on top of the base scenario.
std::function<void(Rig&)> with_rule(const std::string& rule) {
    return with_scenario(std::string(base_scenario) + rule + "\n");
}

// Starts everything, waits for `readings` readings, then runs `fault`.
std::function<void(Rig&)> mid_stream(std::function<void(Rig&)> fault, int readings = 6) {
    return [fault = std::move(fault), readings](Rig& run) {
        start_all(run);
        run.wait_lines("Velocity:", readings / 2);
        run.wait_lines("Temperature:", readings / 2);
        fault(run);
    };
}

// The readings of a pass: the value texts after "Velocity:" from `from` on,
// up to the next message of another kind.
std::vector<std::string> velocity_values_after(const Lines& lines, std::size_t from) {
    std::vector<std::string> values;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        if (text.rfind("Velocity:", 0) == 0) values.push_back(text.substr(9));
    }
    return values;
}

// The transcript in short, for the test report: runs of one message kind
// collapsed, e.g. "Waiting for:T410i x3 | Found:T410i 0815 | readings x12".
std::string summary(const Lines& lines) {
    std::string text;
    std::size_t i = 0;
    while (i < lines.size()) {
        const bool reading =
            lines[i].text.rfind("Temperature:", 0) == 0 || lines[i].text.rfind("Velocity:", 0) == 0;
        std::size_t end = i + 1;
        while (end < lines.size()) {
            const std::string& next = lines[end].text;
            const bool next_reading =
                next.rfind("Temperature:", 0) == 0 || next.rfind("Velocity:", 0) == 0;
            if (reading ? !next_reading : next != lines[i].text) break;
            ++end;
        }
        if (!text.empty()) text += " | ";
        text += reading ? std::string("readings") : lines[i].text;
        if (end - i > 1) text += " x" + std::to_string(end - i);
        i = end;
    }
    return text;
}

std::size_t last_index_of(const Lines& lines, const std::string& prefix) {
    for (std::size_t i = lines.size(); i-- > 0;)
        if (lines[i].text.rfind(prefix, 0) == 0) return i;
    return lines.size();
}

class FaultMatrix : public ::testing::TestWithParam<Row> {
protected:
    FaultMatrix() { run.scenario = base_scenario; }

    Rig run;

    void TearDown() override {
        if (HasFailure() && run.gustwick) {
            std::cerr << "--- gustwick stdout ---\n";
            for (const auto& line : run.gustwick->lines()) std::cerr << line.text << "\n";
            std::cerr << "--- gustwick stderr ---\n" << read_file(run.dir.path() + "/gustwick.err");
            const std::string log = read_file(run.sim_log());
            std::cerr << "--- simulator log (tail) ---\n"
                      << log.substr(log.size() > 5000 ? log.size() - 5000 : 0) << "\n";
        }
        // gustwick first, so that it never sees its bus go away.
        run.gustwick.reset();
        run.other.reset();
        run.sim.reset();
        run.bus.reset();
    }
};

TEST_P(FaultMatrix, Row) {
    const Row& row = GetParam();
    if (row.setup) row.setup(run);
    if (row.drive) {
        row.drive(run);
    } else {
        start_all(run);
    }
    ASSERT_FALSE(HasFatalFailure());

    std::string why;
    const bool matched = run.gustwick->wait_for(
        [&](const Lines& lines) { return (why = mismatch(row.expected, lines)).empty(); },
        row.budget);
    ASSERT_TRUE(matched) << why;

    const Lines lines = run.lines();
    RecordProperty("transcript", summary(lines));
    static const std::regex message(
        R"((Waiting for|Found|Connected|Temperature|Velocity|Disconnected|Error):.*)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i].text, message)) << lines[i].text;
        // "Error:" and "Disconnected:" come in blocks of six identical messages.
        const std::string& text = lines[i].text;
        if (text.rfind("Error:", 0) == 0 || text.rfind("Disconnected:", 0) == 0) {
            if (i > 0 && lines[i - 1].text == text) continue;
            std::size_t end = i;
            while (end < lines.size() && lines[end].text == text) ++end;
            EXPECT_EQ((end - i) % 6, 0U)
                << "a block of " << (end - i) << " at line " << i << ": " << text;
        }
    }
    if (row.check) row.check(run, lines);
    EXPECT_TRUE(run.gustwick->running());
    EXPECT_EQ(read_file(run.dir.path() + "/gustwick.err"), "");
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// --- every BlueZ operation the backend calls, failing with a BlueZ error ---

// A failure while scanning: the ticker stops, six errors, then a silent pass.
Row scan_failure(const std::string& method, const std::string& error, const std::string& text) {
    return {method + "Fails",
            with_rule("fail " + method + " " + error + " \"" + text + "\" times 1"),
            nullptr,
            {waiting(), errors(error + ": " + text), found(), connected(), readings()}};
}

// The calls of the simulator's log, in order, as "<Method>" words.
std::vector<std::string> sim_calls(const Rig& run) {
    std::vector<std::string> calls;
    std::istringstream log(read_file(run.sim_log()));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        std::string time, kind, method;
        words >> time >> kind >> method;
        if (kind == "call") calls.push_back(method);
    }
    return calls;
}

// A failure once connected: no "Disconnected:", six errors, then a silent
// pass; the failed link was closed before the next one was opened.
Row link_failure(const std::string& name, const std::string& rule, const std::string& text) {
    return {name,
            with_rule(rule),
            nullptr,
            {waiting(), found(), connected(), errors(text), found(), connected(), readings()},
            [](Rig& run, const Lines&) {
                const auto calls = sim_calls(run);
                const auto first = std::find(calls.begin(), calls.end(), "Connect");
                const auto second = std::find(std::next(first), calls.end(), "Connect");
                ASSERT_NE(second, calls.end());
                EXPECT_NE(std::find(first, second, "Disconnect"), second)
                    << "the failed link was not closed";
            }};
}

std::vector<Row> scan_and_connect_rows() {
    std::vector<Row> rows = {
        scan_failure("StartDiscovery", "org.bluez.Error.Failed", "discovery refused"),
        scan_failure("SetDiscoveryFilter", "org.bluez.Error.NotSupported",
                     "Operation is not supported"),
        {"StopDiscoveryFails",
         with_rule("fail StopDiscovery org.bluez.Error.Failed \"stop refused\" times 1"),
         nullptr,
         {waiting(), found(), errors("org.bluez.Error.Failed: stop refused"), found(), connected(),
          readings()}},
        {"ConnectFails",
         with_rule("fail Connect org.bluez.Error.Failed \"le-connection-abort-by-remote\" times 1"),
         nullptr,
         {waiting(), found(), errors("org.bluez.Error.Failed: le-connection-abort-by-remote"),
          found(), connected(), readings()}},
        // le-connection-abort-by-local is retried inside connect, three attempts in all.
        {"ConnectAbortByLocalTwiceIsRetried",
         with_rule("fail Connect org.bluez.Error.Failed \"le-connection-abort-by-local\" times 2"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) { EXPECT_EQ(run.count_in_sim_log(" call Connect "), 3U); }},
        // BlueZ answers a start the kernel refused (busy) with InProgress,
        // as it answers a client whose session exists, and drops the session:
        // gustwick finds the adapter not discovering and starts again.
        {"StartDiscoveryRefusedByTheKernel",
         with_rule("fail StartDiscovery org.bluez.Error.InProgress \"Operation already in "
                   "progress\" times 1"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(" call StartDiscovery "), 2U);
             EXPECT_EQ(run.count_in_sim_log(" error StopDiscovery /org/bluez/hci0 "
                                            "org.bluez.Error.Failed \"No discovery started\""),
                       1U);
         }},
        // The link dropped while Connect waited: a new attempt.
        {"ConnectCanceledIsRetried",
         with_rule("fail Connect org.bluez.Error.Failed \"br-connection-canceled\" times 1"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) { EXPECT_EQ(run.count_in_sim_log(" call Connect "), 2U); }},
        {"ConnectAbortByLocalThreeTimesFails",
         with_rule("fail Connect org.bluez.Error.Failed \"le-connection-abort-by-local\" times 3"),
         nullptr,
         {waiting(), found(), errors("org.bluez.Error.Failed: le-connection-abort-by-local"),
          found(), connected(), readings()}},
    };
    return rows;
}

std::vector<Row> start_and_close_rows() {
    std::vector<Row> rows = {
        link_failure("AcquireNotifyFails",
                     "fail AcquireNotify org.bluez.Error.Failed \"Failed to subscribe\" times 1",
                     "org.bluez.Error.Failed: Failed to subscribe"),
        // A BlueZ without AcquireNotify: StartNotify is used, and fails.
        link_failure(
            "StartNotifyFails",
            "fail AcquireNotify org.freedesktop.DBus.Error.UnknownMethod \"No such method\" "
            "times 1\n"
            "fail StartNotify org.bluez.Error.NotPermitted \"Notify not permitted\" times 1",
            "org.bluez.Error.NotPermitted: Notify not permitted"),
    };
    for (int k = 1; k <= 5; ++k) {
        rows.push_back(
            link_failure("WriteValue" + std::to_string(k) + "Fails",
                         "fail WriteValue org.bluez.Error.Failed \"write " + std::to_string(k) +
                             " refused\" at " + std::to_string(k) + " times 1",
                         "org.bluez.Error.Failed: write " + std::to_string(k) + " refused"));
    }
    // Closing fails: the device stays connected, and the next pass takes it over.
    rows.push_back(
        {"DisconnectFails",
         with_rule("fail Disconnect org.bluez.Error.Failed \"disconnect refused\" times 1"),
         mid_stream([](Rig& run) {
             run.control("StopStream");
             run.wait_lines("Error:", 1);
             run.control("StartStream");
         }),
         {waiting(), found(), connected(), readings(),
          errors("org.bluez.Error.Failed: disconnect refused"), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             // Taken over: one Connect in all.
             EXPECT_EQ(run.count_in_sim_log(" call Connect "), 1U);
         }});
    return rows;
}

// Calls that never answer end with the backend's own timeout (10 s for these).
std::vector<Row> timeout_rows() {
    return {
        {"StopDiscoveryNeverAnswers",
         with_rule("hang StopDiscovery times 1"),
         nullptr,
         {waiting(), found(), errors(timed_out("StopDiscovery")), found(), connected(), readings()},
         // The unanswered stop left the discovery session with BlueZ.
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(" error StartDiscovery /org/bluez/hci0 "
                                            "org.bluez.Error.InProgress "),
                       1U);
         },
         40s},
        {"WriteValue3NeverAnswers",
         with_rule("hang WriteValue at 3 times 1"),
         nullptr,
         {waiting(), found(), connected(), errors(timed_out("WriteValue")), found(), connected(),
          readings()},
         nullptr,
         40s},
    };
}

// --- the adapter ---

std::vector<Row> adapter_rows() {
    return {
        {"AdapterRemovedWhileScanning",
         with_scenario("stream rate 20\n"),
         [](Rig& run) {
             start_all(run);
             run.wait_lines("Waiting for:", 2);
             run.control("RemoveAdapter");
             run.wait_lines("Error:", 6);
             run.control("AddAdapter");
             run.control("AddDevice", std::string(instrument_spec));
         },
         {waiting(), errors("Bluetooth adapter hci0 was removed"),
          repeated_errors("No Bluetooth adapter found", 0), found(), connected(), readings()}},
        {"AdapterRemovedWhileStreaming",
         nullptr,
         mid_stream([](Rig& run) {
             run.control("RemoveAdapter");
             run.wait_lines("Error:", 1);
             run.control("AddAdapter");
         }),
         {waiting(), found(), connected(), readings(), disconnected(), waiting(),
          repeated_errors("No Bluetooth adapter found"), found(), connected(), readings()}},
        {"AdapterPoweredOffWhileScanning",
         with_scenario("stream rate 20\n"),
         [](Rig& run) {
             start_all(run);
             run.wait_lines("Waiting for:", 2);
             run.control("SetPowered", false);
             run.wait_lines("Error:", 1);
             run.control("SetPowered", true);
             run.control("AddDevice", std::string(instrument_spec));
         },
         {waiting(), errors("org.bluez.Error.NotReady: Resource Not Ready"),
          repeated_errors("Bluetooth adapter hci0 is powered off", 0), found(), connected(),
          readings()}},
        {"AdapterPoweredOffWhileStreaming",
         nullptr,
         mid_stream([](Rig& run) {
             run.control("SetPowered", false);
             run.wait_lines("Error:", 1);
             run.control("SetPowered", true);
         }),
         {waiting(), found(), connected(), readings(), disconnected(), waiting(),
          repeated_errors("Bluetooth adapter hci0 is powered off"), found(), connected(),
          readings()}},
        {"AdapterAbsentAtStartAddedLater",
         with_scenario(std::string("adapter absent\n") + base_scenario),
         [](Rig& run) {
             start_all(run);
             run.wait_lines("Error:", 1);
             run.control("AddAdapter");
         },
         {waiting(), repeated_errors("No Bluetooth adapter found"), found(), connected(),
          readings()}},
        {"AdapterOffAtStartPoweredLater",
         with_scenario(std::string("adapter off\n") + base_scenario),
         [](Rig& run) {
             start_all(run);
             run.wait_lines("Error:", 1);
             run.control("SetPowered", true);
         },
         {waiting(), repeated_errors("Bluetooth adapter hci0 is powered off"), found(), connected(),
          readings()}},
    };
}

// --- bluetoothd and the bus ---

std::vector<Row> daemon_rows() {
    const std::string numbered =
        "device " + std::string(instrument_spec) + "\nstream rate 20 seq\n";
    return {
        // A restarted bluetoothd: the same device again; its readings arrive once each.
        {"BluezLeavesMidStreamAndReturns",
         with_scenario(numbered),
         mid_stream([](Rig& run) {
             run.sim->kill_now();
             run.wait_lines("Error:", 1);
             run.start_sim();
         }),
         {waiting(), found(), connected(), readings(),
          errors("BlueZ (org.bluez) left the system bus"), any_errors(), found(), connected(),
          readings(10)},
         [](Rig&, const Lines& lines) {
             const auto values = velocity_values_after(lines, last_index_of(lines, "Connected:"));
             const std::set<std::string> distinct(values.begin(), values.end());
             EXPECT_EQ(distinct.size(), values.size()) << "a reading arrived twice";
             ASSERT_FALSE(values.empty());
             EXPECT_EQ(values.front(), "1.0");
         }},
        // Nothing of the old daemon's tree survives: the old device, connected
        // when BlueZ left, is not reported again by the new one.
        {"BluezReturnsWithOtherDevices",
         with_scenario(numbered),
         mid_stream([](Rig& run) {
             run.sim->kill_now();
             run.wait_lines("Error:", 1);
             run.scenario =
                 "device AA:BB:CC:DD:EE:02 name \"T410i 0816\" interval 0.1\nstream rate 20\n";
             run.start_sim();
         }),
         {waiting(), found(), connected(), readings(),
          errors("BlueZ (org.bluez) left the system bus"), any_errors(), found("T410i 0816"),
          connected("T410i 0816"), readings()}},
        {"BusAbsentAtStartThenUp",
         nullptr,
         [](Rig& run) {
             run.start_gustwick();
             run.wait_lines("Error:", 1);
             run.start_bus();
             run.start_sim();
         },
         {waiting(),
          {"Error:Cannot connect to the system bus: .*", 6, many},
          found(),
          connected(),
          readings()},
         // Each names the bus that was tried, after sd-bus's own error.
         [](Rig& run, const Lines& lines) {
             const std::string tried = " at " + run.bus_address();
             int named = 0;
             for (const auto& [at, line] : lines) {
                 if (!line.starts_with("Error:")) continue;
                 EXPECT_TRUE(line.ends_with(tried)) << line;
                 EXPECT_NE(line.find(": org.freedesktop.DBus.Error.Failed: Opening the system "
                                     "bus failed: No such file or directory at "),
                           std::string::npos)
                     << line;
                 ++named;
             }
             EXPECT_GE(named, 6);
         }},
        {"BusLostMidStreamThenBack",
         nullptr,
         mid_stream([](Rig& run) {
             run.bus->kill();
             run.wait_lines("Error:", 1);
             run.sim.reset();
             run.start_bus();
             run.start_sim();
         }),
         {waiting(), found(), connected(), readings(),
          errors("The connection to the system bus was lost"), any_errors(), found(), connected(),
          readings()}},
    };
}

// --- the device ---

std::vector<Row> device_rows() {
    return {
        {"LinkDroppedDuringStartSequence",
         with_rule("delay WriteValue 1.5 at 3 times 1"),
         [](Rig& run) {
             start_all(run);
             run.wait_sim_log(" call WriteValue ", 3);
             run.control("DropLink", std::string(instrument));
         },
         {waiting(), found(), connected(),
          errors("org.bluez.Error.Failed: Operation failed with ATT error: 0x0e"), found(),
          connected(), readings()}},
        {"LinkDroppedBeforeServicesResolved",
         with_rule("services-delay 1.5\nconnect-reply early"),
         [](Rig& run) {
             start_all(run);
             run.wait_sim_log(" event connected ", 1);
             run.control("DropLink", std::string(instrument));
         },
         {waiting(), found(),
          errors("Device /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01 disconnected before its services "
                 "were resolved"),
          found(), connected(), readings()}},
        {"LinkDroppedDuringStream",
         nullptr,
         mid_stream([](Rig& run) { run.control("DropLink", std::string(instrument)); }),
         {waiting(), found(), connected(), readings(), disconnected(), waiting(), found(),
          connected(), readings()}},
        {"DeviceLeavesTheObjectTree",
         nullptr,
         mid_stream([](Rig& run) {
             run.control("RemoveDevice", std::string(instrument));
             run.wait_lines("Disconnected:", 6);
             run.control("AddDevice", std::string(instrument_spec));
         }),
         {waiting(), found(), connected(), readings(), disconnected(), waiting(), found(),
          connected(), readings()}},
    };
}

// --- BlueZ as it behaves in the field ---

// The simulator's log lines that contain `text`, in order.
std::vector<std::string> sim_log_lines(const Rig& run, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream log(read_file(run.sim_log()));
    std::string line;
    while (std::getline(log, line)) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Starts the bus and the simulator; the other program starts discovering
// and waits until it has seen the instrument.
void other_program_discovers(Rig& run) {
    run.start_bus();
    run.start_sim();
    run.other_calls("/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery");
    run.wait_sim_log(std::string(" added ") + instrument_path + " org.bluez.Device1", 1);
}

// The other program connects to the instrument and, as any BlueZ client must,
// waits for ServicesResolved: BlueZ answers Connect before the services are
// exported.
void other_program_connects(Rig& run) {
    run.other_calls(instrument_path, "org.bluez.Device1", "Connect");
    run.wait_sim_log(std::string(instrument_path) + " org.bluez.Device1 ServicesResolved=true", 1);
}

// One Connect, and the link kept: no Disconnect before the check.
void expect_one_link(const Rig& run) {
    EXPECT_EQ(run.count_in_sim_log(" call Connect "), 1U);
    EXPECT_EQ(run.count_in_sim_log(" call Disconnect "), 0U);
}

std::vector<Row> field_rows() {
    return {
        // BlueZ answers an LE Connect once the link is up and discovers the
        // services afterwards: the characteristics are looked up only once
        // ServicesResolved is true, on the one link.
        {"ConnectAnsweredLongBeforeServicesResolved",
         with_rule("services-delay 1.5"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(" call Connect "), 1U);
             const std::string log = read_file(run.sim_log());
             const auto replied = log.find(" reply Connect ");
             const auto resolved = log.find(" ServicesResolved=true");
             const auto notify = log.find(" call AcquireNotify ");
             ASSERT_NE(replied, std::string::npos);
             ASSERT_NE(resolved, std::string::npos);
             ASSERT_NE(notify, std::string::npos);
             EXPECT_LT(replied, resolved);
             EXPECT_LT(resolved, notify);
         }},
        // On a dual-mode adapter BlueZ may drop a Connect unanswered while
        // the LE link comes up and its services resolve (a BR/EDR attempt
        // that fell back to LE): the device's state ends the wait, on the
        // first attempt and well before the Connect timeout.
        {"ConnectNeverAnsweredWhileTheLinkComesUp",
         with_rule("connect-reply never"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) { expect_one_link(run); },
         std::chrono::seconds(20)},
        // The reply that does come, right after ServicesResolved ended the
        // wait, is dropped unseen: one link, no error.
        {"ConnectAnsweredJustAfterServicesResolved",
         with_rule("services-delay 0.5\nconnect-reply resolved"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(" reply Connect "), 1U);
             expect_one_link(run);
         }},
        // Another program's Disconnect cancels gustwick's pending Connect
        // (BlueZ answers "br-connection-canceled", for LE too): retried.
        {"PendingConnectCancelledByAnotherProgramsDisconnect",
         with_rule("connect-delay 2.0"),
         [](Rig& run) {
             start_all(run);
             run.wait_sim_log(" event connecting ", 1);
             run.other_calls(instrument_path, "org.bluez.Device1", "Disconnect");
         },
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(" error Connect " + std::string(instrument_path) +
                                            " org.bluez.Error.Failed br-connection-canceled"),
                       1U);
             EXPECT_EQ(run.count_in_sim_log(" call Connect "), 2U);
         }},
        // At the smallest ATT MTU a notification carries 20 bytes: the
        // instrument's whole temperature payload (23 bytes) arrives as 20 + 3,
        // frames in 20-byte pieces as ever; every reading still comes through.
        {"SmallestAttMtu",
         with_rule("mtu 23"),
         nullptr,
         {waiting(), found(), connected(), readings(8)},
         [](Rig& run, const Lines& lines) {
             int temperatures = 0;
             int velocities = 0;
             for (const auto& line : lines) {
                 temperatures += line.text.rfind("Temperature:", 0) == 0 ? 1 : 0;
                 velocities += line.text.rfind("Velocity:", 0) == 0 ? 1 : 0;
             }
             // Readings alternate; the transcript may end between the two.
             EXPECT_LE(std::abs(temperatures - velocities), 1) << summary(lines);
             const std::string log = read_file(run.sim_log());
             std::size_t notifications = 0;
             for (std::size_t at = log.find(" notify "); at != std::string::npos;
                  at = log.find(" notify ", at + 1)) {
                 const std::size_t end = log.find('\n', at);
                 const std::size_t hex_at = log.rfind(' ', end) + 1;
                 EXPECT_LE(end - hex_at, 40U) << log.substr(at, end - at);
                 ++notifications;
             }
             EXPECT_GT(notifications, 8U);
         }},
        // A controller that measures no RSSI reports 127, which the kernel
        // drops under any RSSI threshold: gustwick's filter loses its RSSI
        // key once it heard nothing at all with it.
        {"ControllerThatReportsNoRssi",
         with_scenario(std::string("adapter present powered no-rssi\n") + base_scenario),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(" call SetDiscoveryFilter /org/bluez/hci0 "
                                            "DuplicateData=true Transport=le from="),
                       1U);
         }},
        // A link that is up although Connected was never signalled (BlueZ
        // 5.66 and 5.82 after a fast ATT connection) is ended all the same,
        // so the instrument advertises again and is found again.
        {"LinkUpWithoutConnectedSignalIsDisconnected",
         with_rule("connected-signal off"),
         mid_stream([](Rig& run) {
             run.control("StopStream");
             run.wait_lines("Disconnected:", 1);
             run.control("StartStream");
         }),
         {waiting(), found(), connected(), readings(), disconnected(), waiting(), found(),
          connected(), readings()},
         [](Rig& run, const Lines&) { EXPECT_GE(run.count_in_sim_log(" call Disconnect "), 1U); }},
        // Another program keeps discovery running, so BlueZ keeps the
        // instrument's RSSI; it signals a new one only for a change of 8 dB
        // unless a filter has an RSSI key. Found at once, and again after a
        // lost link, with the RSSI never cleared in between.
        {"InstrumentKnownWhileAnotherProgramDiscovers",
         nullptr,
         [](Rig& run) {
             other_program_discovers(run);
             run.start_gustwick();
             run.wait_lines("Velocity:", 3);
             run.control("DropLink", std::string(instrument));
         },
         {waiting(), found(), connected(), readings(), disconnected(), waiting(), found(),
          connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_TRUE(
                 sim_log_lines(run, std::string(instrument_path) + " org.bluez.Device1 -RSSI")
                     .empty())
                 << "the RSSI was cleared although the other program kept discovering";
         }},
        // BlueZ 5.53 to 5.61 word an aborted connect differently; the link
        // comes up and goes down around the failed Connect. Retried, each
        // attempt once the aborted link is down.
        {"ConnectAbortedInTheOlderWordsIsRetried",
         with_rule("abort Connect \"Software caused connection abort\" times 2"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             int connects = 0;
             bool aborted = false;
             bool down = false;
             for (const std::string& line : sim_log_lines(run, instrument_path)) {
                 if (line.find(" call Connect ") != std::string::npos) {
                     ++connects;
                     if (aborted) {
                         EXPECT_TRUE(down) << "attempt " << connects << " while the link was up";
                     }
                     aborted = false;
                 } else if (line.find(" error Connect ") != std::string::npos) {
                     aborted = true;
                     down = false;
                 } else if (aborted && line.find(" Connected=false") != std::string::npos) {
                     down = true;
                 }
             }
             EXPECT_EQ(connects, 3);
         }},
        // ServicesResolved comes a second before the characteristics are
        // exported: waited for within the services budget, one link.
        {"CharacteristicsExportedAfterServicesResolved",
         with_rule("gatt-export-delay 1.0"),
         nullptr,
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) { EXPECT_EQ(run.count_in_sim_log(" call Connect "), 1U); }},
        // Another program holds the instrument (connected, notifications on):
        // not reported, not taken over, not disconnected; found once that
        // program lets it go.
        {"InstrumentHeldByAnotherProgramIsLeftAlone",
         nullptr,
         [](Rig& run) {
             other_program_discovers(run);
             other_program_connects(run);
             run.other_calls(notify_path, "org.bluez.GattCharacteristic1", "StartNotify");
             run.other_calls("/org/bluez/hci0", "org.bluez.Adapter1", "StopDiscovery");
             run.start_gustwick();
             run.wait_lines("Waiting for:", 1);
             std::this_thread::sleep_for(4s);
             run.marked = Clock::now();
             run.other_calls(notify_path, "org.bluez.GattCharacteristic1", "StopNotify");
             run.other_calls(instrument_path, "org.bluez.Device1", "Disconnect");
         },
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines& lines) {
             const std::size_t found_at = last_index_of(lines, "Found:");
             ASSERT_LT(found_at, lines.size());
             EXPECT_GT(lines[found_at].at, run.marked) << "found while the other program held it";
             // Its own Connect besides the other program's; it never ended their link.
             EXPECT_EQ(run.count_in_sim_log(" call Connect "), 2U);
             EXPECT_EQ(run.count_in_sim_log(" call Disconnect "), 1U);
         }},
        // A link left over by a program that is gone (its notify session
        // went with it) is reported at once and taken over without Connect.
        {"LeftOverLinkIsTakenOver",
         nullptr,
         [](Rig& run) {
             other_program_discovers(run);
             other_program_connects(run);
             run.other_calls(notify_path, "org.bluez.GattCharacteristic1", "StartNotify");
             run.other.reset();
             run.wait_sim_log(
                 std::string(notify_path) + " org.bluez.GattCharacteristic1 Notifying=false", 1);
             run.start_gustwick();
         },
         {waiting(), found(), connected(), readings()},
         [](Rig& run, const Lines&) { EXPECT_EQ(run.count_in_sim_log(" call Connect "), 1U); }},
        // With an empty prefix every name matches; a device left connected
        // that is no instrument (a headset: no fff1 or fff2) is neither
        // reported nor disconnected.
        {"ConnectedDeviceThatIsNoInstrumentIsLeftAlone",
         [](Rig& run) {
             run.args = {"host-1", ""};
             run.scenario = std::string(base_scenario) +
                            "device AA:BB:CC:DD:EE:05 name \"Headset\" interval 0.1 other\n";
         },
         [](Rig& run) {
             run.start_bus();
             run.start_sim();
             run.other_calls("/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery");
             run.wait_sim_log(std::string(" added ") + headset_path + " org.bluez.Device1", 1);
             run.other_calls(headset_path, "org.bluez.Device1", "Connect");
             run.other.reset();
             run.wait_sim_log(" changed /org/bluez/hci0 org.bluez.Adapter1 Discovering=false", 1);
             run.start_gustwick();
         },
         {{"Waiting for:", 1, many}, found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(std::string(" call Disconnect ") + headset_path), 0U);
         }},
        // A failed StopDiscovery leaves gustwick's discovery session with
        // BlueZ, which then answers its next StartDiscovery InProgress: the
        // session is used as it is.
        {"StopDiscoveryFailsTwiceAndTheSessionStaysOurs",
         with_rule("fail StopDiscovery org.bluez.Error.Failed \"stop refused\" times 2"),
         nullptr,
         {waiting(), found(), errors("org.bluez.Error.Failed: stop refused"), found(),
          errors("org.bluez.Error.Failed: stop refused"), found(), connected(), readings()},
         [](Rig& run, const Lines&) {
             EXPECT_EQ(run.count_in_sim_log(" error StartDiscovery /org/bluez/hci0 "
                                            "org.bluez.Error.InProgress "),
                       2U);
         }},
    };
}

// --- names ---

std::vector<Row> name_rows() {
    return {
        // Both advertise; whichever was found last is the one connected.
        {"TwoMatchingDevicesAtOnce",
         with_scenario(std::string(base_scenario) +
                       "device AA:BB:CC:DD:EE:02 name \"T410i 0816\" interval 0.1\n"),
         nullptr,
         {waiting(), {"Found:T410i 081[56]", 1, 2}, {"Connected:T410i 081[56]"}, readings()},
         [](Rig&, const Lines& lines) {
             const std::size_t found_at = last_index_of(lines, "Found:");
             const std::size_t connected_at = last_index_of(lines, "Connected:");
             ASSERT_LT(found_at, connected_at);
             EXPECT_EQ(lines[found_at].text.substr(6), lines[connected_at].text.substr(10));
         }},
        // An empty prefix matches every name, but never a device without one.
        {"NamelessDeviceNeverMatches",
         [](Rig& run) {
             run.args = {"host-1", ""};
             run.scenario =
                 "device AA:BB:CC:DD:EE:02 noname interval 0.05\n"
                 "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.8\n"
                 "stream rate 20\n";
         },
         nullptr,
         {{"Waiting for:", 1, many}, found(), connected(), readings()}},
        {"NamesDifferingOnlyInCaseDoNotMatch",
         with_scenario("device AA:BB:CC:DD:EE:02 name \"t410i 0815\" interval 0.05\n"
                       "device AA:BB:CC:DD:EE:03 name \"T410I 0815\" interval 0.05\n"
                       "device AA:BB:CC:DD:EE:04 name \"xT410i 0815\" interval 0.05\n"
                       "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.8\n"
                       "stream rate 20\n"),
         nullptr,
         {waiting(), found(), connected(), readings()}},
    };
}

INSTANTIATE_TEST_SUITE_P(ScanAndConnect, FaultMatrix, ::testing::ValuesIn(scan_and_connect_rows()),
                         row_name);
INSTANTIATE_TEST_SUITE_P(StartAndClose, FaultMatrix, ::testing::ValuesIn(start_and_close_rows()),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Timeouts, FaultMatrix, ::testing::ValuesIn(timeout_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Adapter, FaultMatrix, ::testing::ValuesIn(adapter_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Daemon, FaultMatrix, ::testing::ValuesIn(daemon_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Field, FaultMatrix, ::testing::ValuesIn(field_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(DeviceAndNames, FaultMatrix, ::testing::ValuesIn([] {
                             auto rows = device_rows();
                             for (auto& row : name_rows()) rows.push_back(row);
                             return rows;
                         }()),
                         row_name);

}  // namespace
}  // namespace gustwick::e2e
