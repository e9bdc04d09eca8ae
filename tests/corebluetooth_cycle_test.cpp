// The real gustwick program built over the CoreBluetooth backend, against
// the simulated CoreBluetooth (sim/corebluetooth), one row per case: the
// whole cycle, the ways the host stops it, and the failures the framework
// reports. Each row checks the whole transcript, nothing on standard error,
// and how the program ends: stopped by the host, it turns notifications off
// and cancels the connection before it exits, within the 3 s of the release.
//
// Real time throughout (the cycle's 2.0 s pause, 1.5 s windows); CTest runs
// each row as a test of its own, so they run side by side.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/process.h"
#include "tests/harness/transcript.h"

namespace gustwick::e2e {
namespace {

using Lines = std::vector<Process::Line>;

// The simulated framework's identifier of the instrument AA:BB:CC:DD:EE:01.
const std::string peer = "5A1D0000-0000-4000-8000-AABBCCDDEE01";
const std::string instrument = "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n";
const std::string streaming = instrument + "stream rate 20\n";
// Streams for 2 s, then falls silent for long enough that the cycle drops it.
const std::string pausing = instrument + "stream rate 20 run 2 pause 5\n";
// The instrument whose command characteristic takes writes without response
// only, over a link that holds one of them at a time.
const std::string unacknowledged =
    "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1 command-flags "
    "write-without-response\nstream rate 20\nwrite-queue 1\n";
const std::string denied_text =
    "Bluetooth LE is unavailable: access to Bluetooth was denied; allow the app that started "
    "gustwick in System Settings \u203a Privacy & Security \u203a Bluetooth, and give that app "
    "the NSBluetoothAlwaysUsageDescription key in its Info.plist";
const std::string value = R"((-?(\d+\.\d+|\d+(\.\d+)?e[+-]\d+|inf)|nan))";

Span waiting(int min = 0) {
    return {"Waiting for:T410i", min, many};
}
Span found() {
    return {"Found:T410i 0815"};
}
// Found as often as the scan reported it before it stopped.
Span found_again() {
    return {"Found:T410i 0815", 1, many};
}
Span connected() {
    return {"Connected:T410i 0815"};
}
Span readings(int min = 3) {
    return {"(Temperature|Velocity):" + value, min, many};
}
Span disconnected() {
    return {"Disconnected:T410i 0815", 6, 6};
}
Span errors(const std::string& text) {
    return {"Error:" + quoted(text), 6, 6};
}
// The spans of a clean pass after a failure.
std::vector<Span> then_clean_pass(std::vector<Span> spans) {
    for (Span span : {waiting(), found(), connected(), readings()}) spans.push_back(span);
    return spans;
}

// How the host stops the program: a signal, or standard output closed (0).
using Ending = int;
constexpr Ending closed_output = 0;

struct Row {
    std::string name;
    std::string scenario;
    std::vector<Span> expected;
    Ending ending = SIGTERM;
    // Whether a link is up at the end, to be released.
    bool linked_at_end = true;
    std::chrono::seconds budget{30};
    // Events of the simulated framework that must not happen in the run.
    std::vector<std::string> never{"on an invalid peripheral", "on an invalidated service"};
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

// The positions of the log lines holding `text`.
std::vector<std::size_t> positions(const std::string& log, const std::string& text) {
    std::vector<std::size_t> at;
    for (std::size_t i = log.find(text); i != std::string::npos; i = log.find(text, i + 1)) {
        at.push_back(i);
    }
    return at;
}

class CoreBluetoothCycle : public ::testing::TestWithParam<Row> {};

TEST_P(CoreBluetoothCycle, Transcript) {
    const Row& row = GetParam();
    TempDir dir;
    write_file(dir.path() + "/scenario", row.scenario);
    const std::string log_path = dir.path() + "/sim.log";
    Process gustwick(
        {GUSTWICK_CB_BINARY, "host-1"},
        {{"GUSTWICK_CB_SCENARIO", dir.path() + "/scenario"}, {"GUSTWICK_CB_LOG", log_path}}, true,
        dir.path() + "/gustwick.err");

    const bool matched = gustwick.wait_for(
        [&](const Lines& lines) { return mismatch(row.expected, lines).empty(); }, row.budget);
    const Lines lines = gustwick.lines();
    ASSERT_TRUE(matched) << mismatch(row.expected, lines);

    const std::size_t before = read_file(log_path).size();
    const auto asked = Clock::now();
    if (row.ending != closed_output) {
        gustwick.send_signal(row.ending);
    } else {
        gustwick.close_output();  // the next reading's line meets EPIPE
    }
    const std::optional<int> status = gustwick.wait_exit(6s);
    ASSERT_TRUE(status) << "gustwick did not end";
    EXPECT_LT(Clock::now() - asked, 3500ms);
    EXPECT_EQ(*status, 128 + (row.ending != closed_output ? row.ending : SIGPIPE));
    EXPECT_EQ(read_file(dir.path() + "/gustwick.err"), "");

    const std::string log = read_file(log_path);
    for (const std::string& event : row.never) {
        EXPECT_EQ(positions(log, event).size(), 0u) << event << "\n" << log;
    }
    const std::string after = log.substr(before);
    if (row.linked_at_end) {
        const auto notify_off = positions(after, "call setNotifyValue:forCharacteristic:");
        const auto cancel = positions(after, "call cancelPeripheralConnection:");
        const auto down = positions(after, "event disconnected ");
        ASSERT_EQ(notify_off.size(), 1u) << after;
        ASSERT_EQ(cancel.size(), 1u) << after;
        ASSERT_EQ(down.size(), 1u) << after;
        EXPECT_LT(notify_off[0], cancel[0]);
        EXPECT_LT(cancel[0], down[0]);
    } else {
        EXPECT_EQ(positions(after, "call cancelPeripheralConnection:").size(), 0u) << after;
    }
}

const Row rows[] = {
    {"cycle_found_again_after_silence",
     pausing,
     {waiting(), found(), connected(), readings(), disconnected(), waiting(), found(), connected(),
      readings()}},
    {"closed_standard_output",
     streaming,
     {waiting(), found(), connected(), readings(5)},
     closed_output},
    {"sigint", streaming, {waiting(), found(), connected(), readings(5)}, SIGINT},
    {"sighup", streaming, {waiting(), found(), connected(), readings(5)}, SIGHUP},
    {"radio_off",
     instrument + "adapter off\n",
     {{"(Waiting for:T410i|Error:Bluetooth LE is unavailable: Bluetooth is off)", 12, many}},
     SIGTERM,
     false},
    {"unsupported",
     instrument + "adapter absent\n",
     {{"(Waiting for:T410i|Error:Bluetooth LE is unavailable: this Mac does not support "
       "Bluetooth LE)",
       12, many}},
     SIGTERM,
     false},
    {"connect_fails",
     streaming + "fail connectPeripheral:options: CBErrorDomain.10 \"Connection failed.\" at 1\n",
     then_clean_pass({waiting(), found(),
                      errors("connecting to " + peer +
                             " failed: Connection failed. (CBErrorDomain 10: "
                             "CBErrorConnectionFailed)")})},
    {"service_discovery_fails",
     streaming + "fail discoverServices: CBErrorDomain.0 \"Unknown error.\" at 1\n",
     then_clean_pass({waiting(), found(),
                      errors("discovering the services of " + peer +
                             " failed: Unknown error. (CBErrorDomain 0: CBErrorUnknown)")})},
    {"notify_fails",
     streaming + "fail setNotifyValue:forCharacteristic: CBATTErrorDomain.5 "
                 "\"Authentication is insufficient.\" times 1\n",
     then_clean_pass(
         {waiting(), found(), connected(),
          errors("enabling notifications of 0000fff2-0000-1000-8000-00805f9b34fb failed: "
                 "Authentication is insufficient. (CBATTErrorDomain 5: "
                 "CBATTErrorInsufficientAuthentication)")})},
    {"write_fails",
     streaming + "fail writeValue:forCharacteristic:type: CBATTErrorDomain.3 "
                 "\"Writing is not permitted.\" at 2 times 1\n",
     then_clean_pass({waiting(), found(), connected(),
                      errors("writing 0000fff1-0000-1000-8000-00805f9b34fb failed: Writing is "
                             "not permitted. (CBATTErrorDomain 3: CBATTErrorWriteNotPermitted)")})},
    {"link_dropped", streaming + "drop-link after 1\n",
     then_clean_pass({waiting(), found(), connected(), readings(),
                      errors("the link to " + peer +
                             " was lost: The connection has timed out unexpectedly. "
                             "(CBErrorDomain 6: CBErrorConnectionTimeout)")})},
    {"service_discovery_hangs", streaming + "hang discoverServices: 1\n",
     then_clean_pass(
         {waiting(), found(),
          errors("discovering the services of " + peer + " did not answer within 10 s")})},
    // Another app keeps the link: this one hears of the disconnection, and
    // the instrument, still connected, advertises no more.
    {"link_kept_by_another_app",
     pausing + "hang cancelPeripheralConnection:\n",
     {waiting(), found(), connected(), readings(), disconnected(), waiting(3)},
     SIGTERM,
     false},
    // macOS as it behaves in the field.
    {"permission_denied",
     instrument + "authorization denied\n",
     {{"(Waiting for:T410i|Error:" + quoted(denied_text) + ")", 12, many}},
     SIGTERM,
     false},
    // The user reads the prompt for longer than any limit: no failure, the
    // search goes on with its waiting reports.
    {"permission_prompt_held_open",
     streaming + "authorization prompt 12\n",
     {waiting(20), found(), connected(), readings()},
     SIGTERM,
     true,
     40s},
    {"unauthorized_for_a_moment_at_start",
     streaming + "authorization unauthorized-at-start 0.5\n",
     {waiting(), found(), connected(), readings()}},
    // No didDisconnect: the state alone ends the link.
    {"radio_off_while_linked", streaming + "power-off after 1 for 2\n",
     then_clean_pass({waiting(), found(), connected(), readings(),
                      errors("Bluetooth LE is unavailable: Bluetooth is off")}),
     SIGTERM, true, 40s},
    {"radio_reset_while_linked", streaming + "reset after 1 for 0.5\n",
     then_clean_pass({waiting(), found(), connected(), readings(),
                      errors("Bluetooth LE is unavailable: Bluetooth is resetting")})},
    {"writes_without_response_only",
     unacknowledged,
     {waiting(), found(), connected(), readings()},
     SIGTERM,
     true,
     30s,
     {"on an invalid peripheral", "write-dropped"}},
    // Held for the backend's limit; the release cancels the pending
    // connect, so the instrument advertises again.
    {"connect_hangs", streaming + "hang connectPeripheral:options: 1\n",
     then_clean_pass(
         {waiting(), found(), errors("connecting to " + peer + " did not answer within 10 s")}),
     SIGTERM, true, 45s},
    // The cancel of the pending connect is answered twice.
    {"connect_hangs_cancel_answered_twice",
     streaming + "hang connectPeripheral:options: 1\ncancel-pending also-disconnects\n",
     then_clean_pass(
         {waiting(), found(), errors("connecting to " + peer + " did not answer within 10 s")}),
     SIGTERM, true, 45s},
    // No answer to a cancel: the release goes on after its step's limit.
    {"cancel_gets_no_callback",
     pausing + "cancel silent\n",
     {waiting(), found(), connected(), readings(), disconnected(), waiting(), found(), connected(),
      readings()},
     SIGTERM,
     true,
     40s},
    {"services_changed", streaming + "change-services after 1\n",
     then_clean_pass({waiting(), found(), connected(), readings(),
                      errors("the services of " + peer + " changed")})},
    // A report without a local name never shows the system's cached name.
    {"gap_name_differs",
     streaming + "gap-name AA:BB:CC:DD:EE:01 \"T410i 0042 old\"\n",
     {waiting(), found_again(), connected(), readings()}},
    // macOS 12.0 to 12.2: the unfiltered scan reports nothing, and nothing
    // says which service to filter for.
    {"macos_12_1_scan_finds_nothing", streaming + "macos 12.1\n", {waiting(8)}, SIGTERM, false},
};

INSTANTIATE_TEST_SUITE_P(CoreBluetooth, CoreBluetoothCycle, ::testing::ValuesIn(rows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace gustwick::e2e
