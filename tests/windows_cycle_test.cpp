// gustwick.exe end to end under wine against the simulated Windows Runtime
// (sim/winrt), which this test's wine prefix registers as the Bluetooth LE
// classes: the whole device cycle, a failure of each Windows Runtime call
// the facility makes, and the host's pipe receiving exactly what standard
// output shows.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/platform/hostlane/hostlane.h"
#include "tests/fakes/fake_pipe_server.h"
#include "tests/windows_process.h"

namespace {

using namespace std::chrono_literals;
using gustwick::testing::Gustwick;
using gustwick::testing::lines_of;
using gustwick::testing::PipeServer;
using gustwick::testing::unique_instance_id;
using gustwick::testing::wide;

constexpr const char* name = "T410i 0815";
constexpr const char* device_line = "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n";

std::string temp_file(std::string_view what) {
    wchar_t directory[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    const std::string file = unique_instance_id(what) + ".txt";
    std::wstring path = directory + wide(file);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

// gustwick.exe with a host of the test's own, against the simulated runtime
// playing `scenario`.
class Cycle {
public:
    // `read_lines`: the host closes standard output after that many lines
    // (0: never). `log`: the program's log is on (its lines come with the
    // output, on standard error).
    explicit Cycle(const std::string& scenario, std::size_t read_lines = 0, bool log = false)
        : id_(unique_instance_id("cycle")),
          scenario_path_(temp_file("scenario")),
          log_path_(temp_file("winrt-log")),
          host_(std::string(hostlane::namespace_text) + "/" + id_) {
        std::ofstream(scenario_path_, std::ios::binary) << scenario;
        // gustwick.exe inherits these; the simulated runtime reads them.
        SetEnvironmentVariableW(L"GUSTWICK_WINRT_SCENARIO", wide(scenario_path_).c_str());
        SetEnvironmentVariableW(L"GUSTWICK_WINRT_LOG", wide(log_path_).c_str());
        SetEnvironmentVariableW(L"GUSTWICK_LOG", log ? L"info" : nullptr);
        gustwick_ = std::make_unique<Gustwick>(gustwick::testing::windows_path(GUSTWICK_EXE),
                                               wide(id_), read_lines);
    }
    ~Cycle() {
        gustwick_.reset();
        DeleteFileW(wide(scenario_path_).c_str());
        DeleteFileW(wide(log_path_).c_str());
    }

    bool started() const { return host_.created() && gustwick_->started(); }

    template <class Done>
    std::vector<std::string> wait_until(Done done, std::chrono::seconds timeout) {
        return gustwick_->wait_until(done, timeout);
    }

    // Ends gustwick.exe; the host must have received exactly the messages
    // of its standard output, one pipe message each, in order (the last one
    // may have been on its way to the pipe when the process ended).
    void expect_host_got_standard_output() {
        gustwick_->end();
        const auto output = gustwick_->lines();
        const auto received = host_.wait_for(output.size(), 5s);
        ASSERT_LE(received.size(), output.size());
        EXPECT_GE(received.size() + 1, output.size());
        EXPECT_EQ(lines_of(received), lines_of(std::vector<std::string>(
                                          output.begin(), output.begin() + received.size())));
    }

    std::optional<DWORD> wait_for_exit(std::chrono::milliseconds timeout) {
        return gustwick_->wait_for_exit(timeout);
    }

    DWORD unread_bytes() const { return gustwick_->unread_bytes(); }

    std::string runtime_log() const {
        std::ifstream file(log_path_, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string id_;
    std::string scenario_path_;
    std::string log_path_;
    PipeServer host_;
    std::unique_ptr<Gustwick> gustwick_;
};

// The output as runs of one kind of message: ("Waiting for", 3), ("Found", 1), ...
std::vector<std::pair<std::string, int>> runs_of(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, int>> runs;
    for (const auto& line : lines) {
        std::string kind = line.substr(0, line.find(':'));
        if (kind == "Temperature" || kind == "Velocity") kind = "reading";
        if (!runs.empty() && runs.back().first == kind) {
            ++runs.back().second;
        } else {
            runs.emplace_back(kind, 1);
        }
    }
    return runs;
}

std::string text_of(const std::vector<std::pair<std::string, int>>& runs) {
    std::string text;
    for (const auto& [kind, count] : runs) text += kind + " x" + std::to_string(count) + "\n";
    return text;
}

int count_of(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(prefix);
    }));
}

// A wait_until condition: at least `count` lines begin with `prefix`.
auto at_least(int count, std::string prefix) {
    return [count, prefix = std::move(prefix)](const std::vector<std::string>& lines) {
        return count_of(lines, prefix) >= count;
    };
}

// Also on a runtime that behaves as Windows' thread pool may: events and
// completions on several threads, in any order, Cancel that changes nothing
// and Close refused while an operation runs. The event queue hands all of it
// to the cycle's thread.
TEST(WindowsCycle, FindsConnectsStreamsDropsOnSilenceAndFindsAgain) {
    for (const char* runtime :
         {"", "event-threads 4\ncancel ignored\nclose-while-started refused\n"}) {
        SCOPED_TRACE(runtime);
        Cycle run(std::string(device_line) + "stream rate 10 run 3 pause 6\n" + runtime);
        ASSERT_TRUE(run.started());
        const auto lines = run.wait_until(at_least(2, "Found:"), 60s);
        const auto runs = runs_of(lines);
        ASSERT_GE(runs.size(), 7u) << lines_of(lines);
        EXPECT_EQ(lines[0], "Waiting for:T410i");
        EXPECT_EQ(runs[0].first, "Waiting for");
        EXPECT_EQ(runs[1], std::make_pair(std::string("Found"), 1)) << text_of(runs);
        EXPECT_EQ(runs[2], std::make_pair(std::string("Connected"), 1)) << text_of(runs);
        EXPECT_EQ(runs[3].first, "reading") << text_of(runs);
        EXPECT_GE(runs[3].second, 10) << text_of(runs);  // 3 s at 10 readings/s
        EXPECT_EQ(runs[4], std::make_pair(std::string("Disconnected"), 6)) << text_of(runs);
        EXPECT_EQ(runs[5].first, "Waiting for") << text_of(runs);
        EXPECT_EQ(runs[6], std::make_pair(std::string("Found"), 1)) << text_of(runs);
        EXPECT_EQ(count_of(lines, "Found:" + std::string(name)), 2);
        EXPECT_EQ(count_of(lines, "Disconnected:" + std::string(name)), 6);
        EXPECT_GE(count_of(lines, "Temperature:21."), 1);
        EXPECT_GE(count_of(lines, "Velocity:3."), 1);
        EXPECT_EQ(count_of(lines, "Error:"), 0);
        run.expect_host_got_standard_output();
    }
}

// One failing Windows Runtime call, and what gustwick must report for it.
struct FailureRow {
    const char* name;
    std::string rule;      // scenario line
    std::string expected;  // the "Error:" message, whole
};

std::ostream& operator<<(std::ostream& out, const FailureRow& row) {
    return out << row.name;
}

constexpr const char* device_id = "AA:BB:CC:DD:EE:01";
const std::string write_uuid = "0000fff1-0000-1000-8000-00805f9b34fb";
const std::string notify_uuid = "0000fff2-0000-1000-8000-00805f9b34fb";

std::string failed(const std::string& what, const char* hresult) {
    return "Error:" + what + " failed (HRESULT " + hresult + ")";
}

std::string unavailable(const char* hresult) {
    return std::string(
               "Error:Bluetooth LE is unavailable: the Windows Runtime Bluetooth classes "
               "cannot be activated (HRESULT ") +
           hresult + ")";
}

const FailureRow failure_rows[] = {
    {"WatcherFactory", "fail ActivationFactory.BluetoothLEAdvertisementWatcher 0x80040154 times 1",
     unavailable("0x80040154: class not registered")},
    {"ActivateInstance", "fail ActivateInstance 0x80070005 times 1",
     unavailable("0x80070005: access denied")},
    {"DeviceFactory", "fail ActivationFactory.BluetoothLEDevice 0x80040154 times 1",
     unavailable("0x80040154: class not registered")},
    {"BufferFactory", "fail ActivationFactory.Buffer 0x80040154 times 1",
     unavailable("0x80040154: class not registered")},
    {"put_ScanningMode", "fail put_ScanningMode 0x80070015 times 1",
     failed("selecting active scanning", "0x80070015")},
    {"add_Received", "fail add_Received 0x8007000e times 1",
     failed("registering for Bluetooth LE advertisements", "0x8007000e")},
    {"add_Stopped", "fail add_Stopped 0x8007000e times 1",
     failed("registering for the end of the Bluetooth LE scan", "0x8007000e")},
    // Windows 11's answers with the radio off.
    {"StartRadioOff", "fail Start 0x800710df times 1",
     "Error:Bluetooth LE is unavailable: the radio is off or unavailable (HRESULT 0x800710df: "
     "the device is not ready for use)"},
    {"Start", "fail Start 0x8007048f times 1",
     "Error:Bluetooth LE is unavailable: the radio is off or unavailable (HRESULT 0x8007048f: "
     "the device is not connected)"},
    {"StartOther", "fail Start 0x80004005 times 1",
     failed("starting the Bluetooth LE scan", "0x80004005: unspecified failure")},
    {"Stop", "fail Stop 0x80004005 times 1",
     failed("stopping the Bluetooth LE scan", "0x80004005: unspecified failure")},
    {"FromBluetoothAddressAsync", "fail FromBluetoothAddressAsync 0x8007048f times 1",
     failed("opening Bluetooth LE device " + std::string(device_id),
            "0x8007048f: the device is not connected")},
    {"GetGattServicesWithCacheModeAsync",
     "fail GetGattServicesWithCacheModeAsync 0x80650003 times 1",
     failed("connecting to " + std::string(device_id), "0x80650003: ATT write not permitted")},
    // Both services fail the lookup: no service has the characteristic.
    {"GetCharacteristicsForUuidWithCacheModeAsync",
     "fail GetCharacteristicsForUuidWithCacheModeAsync 0x80650005 times 2",
     failed("looking up characteristic " + notify_uuid + " on " + device_id,
            "0x80650005: ATT insufficient authentication")},
    {"add_ValueChanged", "fail add_ValueChanged 0x8007000e times 1",
     failed("enabling notifications of " + notify_uuid, "0x8007000e")},
    {"get_CharacteristicProperties", "fail get_CharacteristicProperties 0x80004005 times 1",
     failed("enabling notifications of " + notify_uuid, "0x80004005: unspecified failure")},
    {"WriteClientCharacteristicConfigurationDescriptorAsync",
     "fail WriteClientCharacteristicConfigurationDescriptorAsync 0x80650003 times 1",
     failed("enabling notifications of " + notify_uuid, "0x80650003: ATT write not permitted")},
    {"Create", "fail Create 0x8007000e times 1",
     failed("creating a Windows Runtime buffer", "0x8007000e")},
    {"WriteValueWithOptionAsync", "fail WriteValueWithOptionAsync 0x8007001f at 3 times 1",
     failed("writing " + write_uuid,
            "0x8007001f: a device attached to the system is not functioning")},
};

class WindowsFailure : public ::testing::TestWithParam<FailureRow> {};

// Six identical "Error:" messages with the HRESULT's text, no
// "Disconnected:", then a search that finds, connects and streams again.
TEST_P(WindowsFailure, SixErrorsWithTheHresultThenRecovery) {
    const FailureRow& row = GetParam();
    Cycle run(std::string(device_line) + "stream rate 10\n" + row.rule + "\n");
    ASSERT_TRUE(run.started());
    const auto recovered = [](const std::vector<std::string>& lines) {
        const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Error:");
        });
        return error != lines.end() &&
               std::count_if(error, lines.end(), [](const std::string& line) {
                   return line.starts_with("Velocity:");
               }) >= 2;
    };
    const auto lines = run.wait_until(recovered, 60s);
    const auto first_error = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Error:");
    });
    ASSERT_NE(first_error, lines.end()) << lines_of(lines);
    const auto at = static_cast<std::size_t>(first_error - lines.begin());
    ASSERT_GE(lines.size(), at + 6) << lines_of(lines);
    for (std::size_t i = at; i < at + 6; ++i) EXPECT_EQ(lines[i], row.expected) << i;
    const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(at + 6),
                                         lines.end());
    const auto runs = runs_of(after);
    ASSERT_GE(runs.size(), 3u) << lines_of(lines);
    // After a failure the search is silent: no "Waiting for:".
    EXPECT_EQ(runs[0], std::make_pair(std::string("Found"), 1)) << lines_of(lines);
    EXPECT_EQ(runs[1], std::make_pair(std::string("Connected"), 1)) << lines_of(lines);
    EXPECT_EQ(runs[2].first, "reading") << lines_of(lines);
    EXPECT_EQ(count_of(lines, "Error:"), 6) << lines_of(lines);
    EXPECT_EQ(count_of(lines, "Disconnected:"), 0) << lines_of(lines);
    run.expect_host_got_standard_output();
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsFailure, ::testing::ValuesIn(failure_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsRadio, AnAdapterThatAppearsLateEndsTheErrorsAndTheCycleStarts) {
    Cycle run(std::string(device_line) + "adapter appears-after 1.5\n");
    ASSERT_TRUE(run.started());
    const auto lines = run.wait_until(at_least(2, "Velocity:"), 60s);
    ASSERT_GE(lines.size(), 8u) << lines_of(lines);
    EXPECT_EQ(lines[0], "Waiting for:T410i");
    for (std::size_t i = 1; i < 7; ++i)
        EXPECT_EQ(lines[i], "Error:Bluetooth LE is unavailable: the radio is off") << i;
    EXPECT_EQ(lines[7], "Found:" + std::string(name)) << lines_of(lines);
    run.expect_host_got_standard_output();
}

// Windows 11 with the radio off refuses Start itself, and may send no
// Stopped event at all: the program says the radio is off and searches
// again until it is back.
TEST(WindowsRadio, Windows11RefusingTheScanWithTheRadioOffIsReportedAndTheSearchGoesOn) {
    for (const char* variant : {"windows11", "windows11-silent"}) {
        SCOPED_TRACE(variant);
        Cycle run(std::string(device_line) + "adapter appears-after 1.5\nradio-off " + variant +
                  "\n");
        ASSERT_TRUE(run.started());
        const auto lines = run.wait_until(at_least(2, "Velocity:"), 60s);
        ASSERT_GE(lines.size(), 8u) << lines_of(lines);
        EXPECT_EQ(lines[0], "Waiting for:T410i");
        for (std::size_t i = 1; i < 7; ++i) {
            EXPECT_EQ(lines[i],
                      "Error:Bluetooth LE is unavailable: the radio is off or unavailable "
                      "(HRESULT 0x800710df: the device is not ready for use)")
                << i;
        }
        EXPECT_EQ(lines[7], "Found:" + std::string(name)) << lines_of(lines);
        EXPECT_NE(run.runtime_log().find("event watcher-refused radio-not-available"),
                  std::string::npos);
        run.expect_host_got_standard_output();
    }
}

TEST(WindowsRadio, ALinkThatDropsIsDisconnectedAndTheInstrumentFoundAgain) {
    Cycle run(std::string(device_line) + "stream rate 10\ndrop-link after 1\n");
    ASSERT_TRUE(run.started());
    const auto lines = run.wait_until(at_least(2, "Connected:"), 60s);
    const auto runs = runs_of(lines);
    ASSERT_GE(runs.size(), 8u) << lines_of(lines);
    EXPECT_EQ(runs[2], std::make_pair(std::string("Connected"), 1)) << text_of(runs);
    EXPECT_EQ(runs[3].first, "reading") << text_of(runs);
    EXPECT_EQ(runs[4], std::make_pair(std::string("Disconnected"), 6)) << text_of(runs);
    EXPECT_EQ(runs[5].first, "Waiting for") << text_of(runs);
    EXPECT_EQ(runs[6], std::make_pair(std::string("Found"), 1)) << text_of(runs);
    EXPECT_EQ(runs[7], std::make_pair(std::string("Connected"), 1)) << text_of(runs);
    EXPECT_NE(run.runtime_log().find("event link-dropped"), std::string::npos);
    run.expect_host_got_standard_output();
}

// A lookup that fails in the first service does not hide the characteristic
// of the second one.
TEST(WindowsLookup, AFailingServiceIsPassedOver) {
    Cycle run(std::string(device_line) +
              "stream rate 10\nfail GetCharacteristicsForUuidWithCacheModeAsync 0x80650005 at 1\n");
    ASSERT_TRUE(run.started());
    const auto lines = run.wait_until(at_least(2, "Velocity:"), 60s);
    EXPECT_EQ(count_of(lines, "Error:"), 0) << lines_of(lines);
    EXPECT_GE(count_of(lines, "Velocity:"), 2) << lines_of(lines);
    EXPECT_NE(run.runtime_log().find("GetCharacteristicsForUuidWithCacheModeAsync 1 fail"),
              std::string::npos);
}

// Windows often answers the first uncached lookup of a new link with
// Unreachable: asked again at once, the link comes up without an error.
TEST(WindowsLookup, AnUnreachableFirstLookupIsAskedAgainWithoutAnError) {
    Cycle run(
        std::string(device_line) +
        "stream rate 10\nfail GetGattServicesWithCacheModeAsync status unreachable times 1\n");
    ASSERT_TRUE(run.started());
    const auto lines = run.wait_until(
        [](const std::vector<std::string>& lines) {
            return count_of(lines, "Velocity:") >= 2 || count_of(lines, "Error:") > 0;
        },
        60s);
    EXPECT_EQ(count_of(lines, "Error:"), 0) << lines_of(lines);
    EXPECT_GE(count_of(lines, "Velocity:"), 2) << lines_of(lines);
    EXPECT_NE(run.runtime_log().find("call GetGattServicesWithCacheModeAsync 2"), std::string::npos)
        << run.runtime_log();
}

// The host goes away while the instrument streams: the program writes the
// descriptor off, lets go of the link, and ends by itself.
TEST(WindowsRelease, AHostThatLeavesWhileStreamingGetsNotificationsOffAndTheLinkClosed) {
    Cycle run(std::string(device_line) + "stream rate 20\n", 12);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_for_exit(60s), std::optional<DWORD>(0));
    const std::string log = run.runtime_log();
    const auto off = log.find("call WriteClientCharacteristicConfigurationDescriptorAsync 2");
    const auto disconnected = log.find("event disconnected");
    EXPECT_NE(off, std::string::npos) << log;
    EXPECT_NE(disconnected, std::string::npos) << log;
    EXPECT_LT(off, disconnected) << log;
}

// Windows drops a released link only a while after the program let go of
// its services and its BluetoothLEDevice (an open session without
// MaintainConnection holds nothing). The release closes the services and the
// device, keeps the session, watching, until it reports Closed or the wait's
// bound, closes it after that, and logs what it saw. A link that lingers
// over a second still drops within the bound.
TEST(WindowsRelease, TheReleaseWaitsBoundedForTheLinkToDropAndSaysWhatItSaw) {
    const std::string address = device_id;
    const struct {
        const char* linger;
        std::string logged;         // in the program's log
        bool dropped_before_close;  // the session is closed after the drop
    } rows[] = {
        {"0.4", "the link to " + address + " dropped ", true},
        {"1.2", "the link to " + address + " dropped 1", true},
        {"5", "the link to " + address + " was still up 2", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.linger);
        Cycle run(std::string(device_line) + "stream rate 10 run 2 pause 6\nlink-linger " +
                      row.linger + "\n",
                  0, true);
        ASSERT_TRUE(run.started());
        const auto lines = run.wait_until(
            [](const std::vector<std::string>& lines) {
                return count_of(lines, "Disconnected:") >= 6;
            },
            60s);
        const auto logged = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(row.logged) != std::string::npos;
        });
        EXPECT_NE(logged, lines.end()) << lines_of(lines);
        const std::string log = run.runtime_log();
        // The device goes first, with the link still up: it held the link.
        const auto device_closed = log.find("event device-closed " + address + " link-up");
        const auto released = log.find("event link-released " + address);
        const auto session_closed = log.find("event session-closed " + address);
        ASSERT_NE(device_closed, std::string::npos) << log;
        ASSERT_NE(released, std::string::npos) << log;
        ASSERT_NE(session_closed, std::string::npos) << log;
        EXPECT_LT(device_closed, released) << log;
        EXPECT_LT(released, session_closed) << log;
        if (row.dropped_before_close) {
            const auto dropped = log.find("event disconnected " + address + " after-release");
            ASSERT_NE(dropped, std::string::npos) << log;
            EXPECT_LT(dropped, session_closed) << log;
            EXPECT_EQ(session_closed, log.find("event session-closed " + address + " link-down"))
                << log;
        } else {
            EXPECT_EQ(session_closed, log.find("event session-closed " + address + " link-up"))
                << log;
        }
        // The link is Windows' to keep only while gustwick holds it.
        EXPECT_EQ(log.find("maintain-connection"), std::string::npos) << log;
    }
}

// The test's own answer to the console's Ctrl-C, which reaches every
// process on the console: the test goes on.
BOOL WINAPI ignore_console_event(DWORD event) {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

// Ctrl-C while the instrument streams: the program writes the descriptor
// off, lets go of services and device, sees the session close as the link
// drops, closes the session and exits with status 0.
TEST(WindowsRelease, CtrlCWhileStreamingStopsNotificationsDropsTheLinkAndExitsWithZero) {
    if (::GetConsoleWindow() == nullptr) {
        // Run without a console window (a test runner's pipes): a console
        // of our own, which gustwick.exe inherits.
        ::FreeConsole();
        ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    }
    ASSERT_TRUE(::SetConsoleCtrlHandler(&ignore_console_event, TRUE));
    Cycle run(std::string(device_line) + "stream rate 20\n");
    ASSERT_TRUE(run.started());
    const auto lines = run.wait_until(at_least(3, "Velocity:"), 60s);
    ASSERT_GE(count_of(lines, "Velocity:"), 3) << lines_of(lines);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    EXPECT_EQ(run.wait_for_exit(30s), std::optional<DWORD>(0));
    ::SetConsoleCtrlHandler(&ignore_console_event, FALSE);
    const std::string log = run.runtime_log();
    const std::string address = device_id;
    const auto off = log.find("call WriteClientCharacteristicConfigurationDescriptorAsync 2");
    const auto device_closed = log.find("event device-closed " + address);
    const auto released = log.find("event link-released " + address);
    const auto dropped = log.find("event disconnected " + address + " after-release");
    const auto closed = log.find("event session-closed " + address + " link-down");
    ASSERT_NE(off, std::string::npos) << log;
    ASSERT_NE(device_closed, std::string::npos) << log;
    ASSERT_NE(released, std::string::npos) << log;
    ASSERT_NE(dropped, std::string::npos) << log;
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(off, device_closed) << log;
    EXPECT_LT(device_closed, released) << log;
    EXPECT_LT(released, dropped) << log;
    EXPECT_LT(dropped, closed) << log;
}

// The host stops reading its pipe and then sends Ctrl-C: the write that
// waits for room gives up, the release runs, and the program exits with 0
// while the pipe is still unread.
TEST(WindowsRelease, CtrlCWhileStandardOutputIsStalledStillReleasesTheLink) {
    if (::GetConsoleWindow() == nullptr) {
        ::FreeConsole();
        ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    }
    ASSERT_TRUE(::SetConsoleCtrlHandler(&ignore_console_event, TRUE));
    Cycle run(std::string(device_line) + "stream rate 200\n", Gustwick::never_read);
    ASSERT_TRUE(run.started());
    // Stalled: the pipe is full and stays so while the instrument streams.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    DWORD bytes = 0;
    int same = 0;
    while (std::chrono::steady_clock::now() < deadline && same < 4) {
        const DWORD now = run.unread_bytes();
        const bool streaming =
            run.runtime_log().find("call WriteValueWithOptionAsync 5") != std::string::npos;
        same = now > 0 && now == bytes && streaming ? same + 1 : 0;
        bytes = now;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(same, 4) << run.runtime_log();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    EXPECT_EQ(run.wait_for_exit(3500ms), std::optional<DWORD>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3500ms);
    ::SetConsoleCtrlHandler(&ignore_console_event, FALSE);
    EXPECT_GT(run.unread_bytes(), 0U);  // still unread
    const std::string log = run.runtime_log();
    EXPECT_NE(log.find("call WriteClientCharacteristicConfigurationDescriptorAsync 2"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("event session-closed"), std::string::npos) << log;
}

// A write that never completes runs out the facility's 30 s limit: it is
// cancelled and closed, reported six times, and the cycle recovers. Also
// where Cancel changes nothing and Close is refused while the write runs
// (events on a pool of threads): the write cannot be let go of, yet the
// limit still ends the wait.
TEST(WindowsHang, AWriteThatNeverCompletesTimesOutIsClosedAndTheCycleRecovers) {
    const struct {
        const char* runtime;
        bool closed;  // the hung write was closed
    } rows[] = {
        {"", true},
        {"event-threads 4\ncancel ignored\nclose-while-started refused\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.runtime);
        Cycle run(std::string(device_line) +
                  "stream rate 10\nhang WriteValueWithOptionAsync at 1 times 1\n" + row.runtime);
        ASSERT_TRUE(run.started());
        const auto lines = run.wait_until(
            [](const std::vector<std::string>& lines) {
                return count_of(lines, "Error:") == 6 && count_of(lines, "Velocity:") >= 2;
            },
            90s);
        EXPECT_EQ(count_of(lines, "Error:writing " + write_uuid + " timed out"), 6)
            << lines_of(lines);
        EXPECT_GE(count_of(lines, "Velocity:"), 2) << lines_of(lines);
        EXPECT_EQ(run.runtime_log().find("closed WriteValueWithOptionAsync") != std::string::npos,
                  row.closed)
            << run.runtime_log();
        run.expect_host_got_standard_output();
    }
}

}  // namespace
