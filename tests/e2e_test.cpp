// The real gustwick binary against the BlueZ simulator on a private bus.
// These run in real time (the cycle's 2.0 s, 1.5 s and 0.5 s), so each
// scenario is kept short.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/harness/rig.h"

namespace gustwick::e2e {
namespace {

// Compares whole lines. `from` is an index into the snapshot, so a test can note `lines.size()` at
// some moment and later count what was printed since. A `from` at or past the end gives 0.
int count(const Lines& lines, const std::string& text, std::size_t from = 0) {
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].text == text;
    return n;
}

// `rfind` with position 0 can match nowhere but at the start, so the rest of a long line is not
// searched. An empty prefix matches any text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// One run: private bus, simulator with a scenario, gustwick with arguments.
class EndToEnd : public ::testing::Test, protected Rig {
protected:
    EndToEnd() { start_bus(); }

    // The simulator's log lines (time in monotonic seconds, kind, name, rest).
    struct SimEvent {
        double at;
        std::string kind;
        std::string name;
        std::string rest;
    };
    // Parses the whole log afresh on each call, in log order. The times share a clock with
    // `monotonic_seconds`, which lets a test separate what happened before its request from what
    // came after.
    std::vector<SimEvent> sim_events() const {
        std::vector<SimEvent> events;
        std::istringstream log(read_file(sim_log()));
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            SimEvent event;
            // The first three fields are split on blanks and the remainder is kept as it is, with
            // its leading blank: "12.5 call Connect /dev" gives 12.5, "call", "Connect" and "
            // /dev". Search `rest` with `find` instead of comparing it for equality.
            words >> event.at >> event.kind >> event.name;
            std::getline(words, event.rest);
            events.push_back(event);
        }
        return events;
    }

    // Every call of `method` the simulator logged, as its details.
    std::vector<std::string> sim_calls(const std::string& method) const {
        // The results keep log order, so an index is the position in the call sequence. The log is
        // read again on each call, which is what makes polling this method in a loop work. Calls
        // from before a test's request are included; use `sim_events` where the time matters.
        std::vector<std::string> calls;
        std::istringstream log(read_file(sim_log()));
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            std::string time, kind, name;
            words >> time >> kind >> name;
            if (kind == "call" && name == method) {
                std::string rest;
                std::getline(words, rest);
                calls.push_back(rest);
            }
        }
        return calls;
    }

    // Runs before the fixture's members are destroyed, so the captured lines and the files in the
    // temporary directory can still be read here.
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "--- gustwick stdout ---\n";
            // Unset when the test failed before it started gustwick.
            if (gustwick)
                for (const auto& line : gustwick->lines()) std::cerr << line.text << "\n";
            std::cerr << "--- gustwick stderr ---\n" << read_file(dir.path() + "/gustwick.err");
            std::cerr << "--- simulator log (tail) ---\n";
            const std::string log = read_file(sim_log());
            // Prints at most the last 6000 bytes: a log of 7000 starts at offset 1000. The
            // comparison comes first because the sizes are unsigned, and 500 - 6000 would wrap to
            // a huge offset.
            std::cerr << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
        }
    }
};

// The nameless device and the one named in lower case are decoys: both advertise as often as the
// real one, and the match must be by name and case-sensitive.
TEST_F(EndToEnd, FindsConnectsStartsStreamsDropsAndFindsAgain) {
    start_sim(
        "adapter present powered\n"
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
        "device AA:BB:CC:DD:EE:02 noname interval 0.1\n"
        "device AA:BB:CC:DD:EE:03 name \"t410i other\" interval 0.1\n"
        "stream rate 20 run 2.5 pause 30\n");
    start_gustwick();

    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for_line("Waiting for:T410i", 3s));
    const auto found = g.wait_for_line("Found:T410i 0815", 5s);
    ASSERT_TRUE(found);
    const auto connected = g.wait_for_line("Connected:T410i 0815", 5s, *found);
    ASSERT_TRUE(connected);
    const auto lines_at_connect = g.lines();
    // Measures the pause between the two reports by their arrival times in one snapshot. `found`
    // and `connected` are indexes into the lines, and stay valid in later snapshots because lines
    // are appended.
    EXPECT_GE(lines_at_connect[*connected].at - lines_at_connect[*found].at, 2000ms);

    // The stream runs 2.5 s, then the device falls silent: six reports, then a new search.
    ASSERT_TRUE(g.wait_for(
        [](const Lines& lines) { return count(lines, "Disconnected:T410i 0815") == 6; }, 12s));
    // This snapshot marks the end of the first pass. Its size serves below as the starting index
    // for the second pass, so the first "Found" cannot satisfy the later wait.
    const Lines lines = g.lines();
    EXPECT_GT(count_prefix(lines, "Velocity:"), 10);
    EXPECT_GT(count_prefix(lines, "Temperature:"), 10);
    for (const auto& line : lines) {
        if (starts_with(line.text, "Velocity:") || starts_with(line.text, "Temperature:")) {
            const std::string value = line.text.substr(line.text.find(':') + 1);
            // `regex_match` must cover the whole value, with digits on both sides of the point:
            // "-0.5" passes, while "5", "nan" and "1e-05" fail.
            EXPECT_TRUE(std::regex_match(value, std::regex(R"(-?\d+\.\d+)"))) << line.text;
        }
        EXPECT_NE(line.text, "Found:t410i other");
        EXPECT_FALSE(starts_with(line.text, "Error:")) << line.text;
    }

    // The simulator saw the start sequence, byte for byte, in order.
    const auto writes = sim_calls("WriteValue");
    // Fatal, because the loop below indexes the first five writes. Further writes are allowed.
    ASSERT_GE(writes.size(), 5U);
    // The logged details hold more than the payload, so each entry is looked for inside the write
    // at the same position. That checks the order as well as the bytes.
    const std::vector<std::string> expected_hex = {"5600030000000c69023e81", "200000000000077b",
                                                   "04001500000005930f0000004669726d77617265",
                                                   "56657273696f6e304f", "110000000000035a"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NE(writes[i].find(expected_hex[i]), std::string::npos) << writes[i];

    // The second pass finds the same, already known device again.
    const auto again = g.wait_for_line("Found:T410i 0815", 10s, lines.size());
    ASSERT_TRUE(again);
    // Starting at `*again` ties this connection to the second discovery.
    EXPECT_TRUE(g.wait_for_line("Connected:T410i 0815", 5s, *again));
    EXPECT_EQ(count(g.lines(), "Waiting for:T410i", lines.size()) >= 1, true);
}

// `times 1` lets the first Connect fail and later ones succeed, so one run shows both the error
// report and the recovery from it.
TEST_F(EndToEnd, ConnectFailureIsReportedSixTimesWithTheBlueZErrorText) {
    start_sim(
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
        "fail Connect org.bluez.Error.Failed \"Input/output error\" times 1\n");
    start_gustwick();
    auto& g = *gustwick;
    const std::string error = "Error:org.bluez.Error.Failed: Input/output error";
    ASSERT_TRUE(g.wait_for([&](const Lines& l) { return count(l, error) == 6; }, 12s));
    // The next pass searches silently, connects and streams.
    const std::size_t after_errors = g.lines().size();
    // The index taken once the six errors were out limits this wait, and the check for "Waiting
    // for:" below, to the pass that follows the failure.
    ASSERT_TRUE(g.wait_for_line("Connected:T410i 0815", 8s, after_errors));
    const Lines lines = g.lines();
    EXPECT_EQ(count(lines, "Waiting for:T410i", after_errors), 0);
    EXPECT_EQ(count_prefix(lines, "Disconnected:"), 0);
    int connected_before_errors = 0;
    // Counted by hand because `count_prefix` takes a starting index but no end, and here the lines
    // before `after_errors` are the ones that matter.
    for (std::size_t i = 0; i < after_errors; ++i)
        connected_before_errors += starts_with(lines[i].text, "Connected:");
    EXPECT_EQ(connected_before_errors, 0);
}

// A link the device drops is a normal end of a pass: it is reported as a disconnection, six times,
// and not as an error.
TEST_F(EndToEnd, DeviceDroppingTheLinkEndsThePassWithDisconnected) {
    start_sim(
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
        "stream rate 20\n"
        "drop-link after 1.0\n");
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for_line("Connected:T410i 0815", 8s));
    ASSERT_TRUE(
        g.wait_for([](const Lines& l) { return count(l, "Disconnected:T410i 0815") == 6; }, 10s));
    EXPECT_EQ(count_prefix(g.lines(), "Error:"), 0);
    // And it is found and connected again.
    const std::size_t after = g.lines().size();
    EXPECT_TRUE(g.wait_for_line("Connected:T410i 0815", 8s, after));
}

// Twelve errors are two rounds of six, which shows that gustwick tried again after the first
// failure.
TEST_F(EndToEnd, NoAdapterIsAnErrorAndGustwickKeepsTrying) {
    start_sim(
        "adapter absent\n"
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n");
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Error:") >= 12; }, 12s));
    const Lines lines = g.lines();
    EXPECT_EQ(lines.front().text, "Waiting for:T410i");
    // Index 1 exists because at least twelve error lines have arrived. The first line is the
    // search report, so this should be the first error; its text is the sample the others are
    // compared with.
    const std::string error = lines[1].text;
    EXPECT_NE(error.find("adapter"), std::string::npos) << error;
    // Equal counts mean that no error differs from the sample: with 12 error lines, `count` must
    // also find 12 copies of this one text.
    EXPECT_EQ(count(lines, error), count_prefix(lines, "Error:"));
    EXPECT_TRUE(g.running());
}

TEST_F(EndToEnd, AdapterAppearingLaterIsUsedWithoutRestart) {
    start_sim(
        "adapter appears-after 4\n"
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n");
    start_gustwick();
    ASSERT_TRUE(gustwick->wait_for_line("Connected:T410i 0815", 15s));
    // The adapter appears after 4 s, which leaves time for one full round of six error reports
    // before the connection succeeds.
    EXPECT_GE(count_prefix(gustwick->lines(), "Error:"), 6);
}

// The same scenario is used before and after the restart, so the device returns with the same
// address and name and gustwick has to rebuild its state for a device it already knew.
TEST_F(EndToEnd, BluetoothdRestartMidStreamRecoversWithoutRestartingGustwick) {
    const std::string scenario =
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
        "stream rate 20\n";
    start_sim(scenario);
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 5; }, 10s));
    sim->kill_now();
    // Destroys the killed process's object first; the 1 s that follows leaves the bus without a
    // BlueZ service, so gustwick meets its absence and not just a quick change of owner.
    sim.reset();
    std::this_thread::sleep_for(1s);
    start_sim(scenario);
    // Taken when the new simulator is ready, so the connection and readings from before the kill
    // do not count towards the waits below.
    const std::size_t after_restart = g.lines().size();
    ASSERT_TRUE(g.wait_for_line("Connected:T410i 0815", 20s, after_restart));
    ASSERT_TRUE(g.wait_for(
        [&](const Lines& l) { return count_prefix(l, "Velocity:", after_restart) >= 5; }, 10s));
    EXPECT_TRUE(g.running());
}

TEST_F(EndToEnd, OnlyProtocolMessagesOnStdoutAndNothingOnStderr) {
    start_sim("device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\nstream rate 50\n");
    // The extra third argument must change nothing: the checks on both output streams are the same
    // as they would be without it.
    start_gustwick({"host-1", "T410i", "ignored-third"});
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 20; }, 10s));
    static const std::regex message(
        R"((Waiting for|Found|Connected|Temperature|Velocity|Disconnected|Error):.*)");
    for (const auto& line : g.lines())
        EXPECT_TRUE(std::regex_match(line.text, message)) << line.text;
    EXPECT_EQ(g.stop(), 128 + SIGTERM);
    EXPECT_EQ(read_file(dir.path() + "/gustwick.err"), "");
}

// Seconds on the monotonic clock, as the simulator's log writes them.
double monotonic_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The stream has no `run` limit, so readings are still flowing when a test asks for the stop. The
// 2 s disconnect delay uses up most of the release's 3 s: Disconnect has to be called within the
// first second for the link to be down in time.
const std::string streaming_scenario =
    "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
    "stream rate 20\n"
    "disconnect-delay 2\n";  // as BlueZ 5.66 takes

struct EndingCase {
    std::string label;
    int signal;  // 0: the host closes standard output
    // A stop the program handles ends in an ordinary exit with 128 plus the signal number: 143 for
    // SIGTERM (15), 130 for SIGINT (2), 129 for SIGHUP (1). Closed output counts as SIGPIPE (13)
    // and gives 141.
    int status;
};

// Adds the parameter to the existing fixture through `WithParamInterface`, because `TestWithParam`
// would bring in a second `Test` base class.
class Ending : public EndToEnd, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(Ending, StopsNotificationsThenDisconnectsWithinThreeSecondsAndSaysNothing) {
    const EndingCase& c = GetParam();
    start_sim(streaming_scenario);
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 5; }, 10s));

    // The moment of the request is kept twice: in seconds to compare with the simulator's log, and
    // as a time point to compare with the arrival of gustwick's lines. Both are taken before the
    // signal, so no effect of it can carry an earlier time.
    const double asked = monotonic_seconds();
    const auto asked_at = Clock::now();
    if (c.signal != 0) {
        g.send_signal(c.signal);
    } else {
        g.close_output();  // the next reading's line meets EPIPE
    }
    // The limit is twice the allowed 3 s, so a slow release still yields a status and fails on the
    // measured time below, while a program that hangs fails here.
    const std::optional<int> status = g.wait_exit(6s);
    ASSERT_TRUE(status) << "gustwick did not end";
    EXPECT_EQ(*status, c.status);

    // The simulator saw the notification session end, then Disconnect, and
    // the link went down within 3 s of the request. gustwick's session is an
    // acquired socket, which it closes before it calls Disconnect; the
    // simulator notices the close on its own time (NotifyAcquired=false),
    // so only a StopNotify call (a session of the other kind) shows the order.
    std::optional<double> stop_notify, released_socket, disconnect, link_down;
    // Keeps the first match of each kind after the request. Earlier entries are skipped because
    // notification changes from the streaming phase would otherwise be taken for the release.
    for (const auto& e : sim_events()) {
        if (e.at < asked) continue;
        if (e.kind == "call" && e.name == "StopNotify" && !stop_notify) stop_notify = e.at;
        if (e.kind == "changed" && e.rest.find("NotifyAcquired=false") != std::string::npos &&
            !released_socket) {
            released_socket = e.at;
        }
        if (e.kind == "call" && e.name == "Disconnect" && !disconnect) disconnect = e.at;
        if (e.kind == "event" && e.name == "disconnected" && !link_down) link_down = e.at;
    }
    ASSERT_TRUE(stop_notify || released_socket) << "notifications were not stopped";
    ASSERT_TRUE(disconnect && link_down);
    if (stop_notify) {
        EXPECT_LT(*stop_notify, *disconnect);
    }
    EXPECT_LT(*link_down - asked, 3.0);

    // Nothing said about it: no reports of a disconnection or a failure, no
    // new search, and nothing on standard error with the log off.
    for (const auto& line : g.lines()) {
        // Lines from before the request are legitimate, including the first "Waiting for:".
        // Readings may still arrive afterwards and are not checked.
        if (line.at < asked_at) continue;
        EXPECT_FALSE(starts_with(line.text, "Disconnected:")) << line.text;
        EXPECT_FALSE(starts_with(line.text, "Error:")) << line.text;
        EXPECT_FALSE(starts_with(line.text, "Waiting for:")) << line.text;
    }
    EXPECT_EQ(read_file(dir.path() + "/gustwick.err"), "");
}

// The labels become part of the test names, where gtest accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryWay, Ending,
                         ::testing::Values(EndingCase{"SIGTERM", SIGTERM, 128 + SIGTERM},
                                           EndingCase{"SIGINT", SIGINT, 128 + SIGINT},
                                           EndingCase{"SIGHUP", SIGHUP, 128 + SIGHUP},
                                           EndingCase{"closed_stdout", 0, 128 + SIGPIPE}),
                         [](const auto& info) { return info.param.label; });

// The host keeps standard output open but stops reading it, then stops the
// program: the write that waits for room gives up, whether the cycle's
// thread (streaming) or the ticker's (searching, long "Waiting for:" lines)
// is in it, and the release runs within its budget.
struct StalledCase {
    std::string label;
    std::string scenario;
    std::vector<std::string> args;
    std::string release_call;  // what the simulator sees as the release
};

class StalledHost : public EndToEnd, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(StalledHost, StopReleasesWithinTheBudgetWhileThePipeStaysUnread) {
    const StalledCase& c = GetParam();
    streams.output = ChildStreams::Output::unread_pipe;
    start_sim(c.scenario);
    start_gustwick(c.args);
    auto& g = *gustwick;
    // Stalled: the pipe holds what it takes and nothing more comes for a
    // second, also not while the instrument streams.
    const auto deadline = Clock::now() + 20s;
    int bytes = -1;
    int same = 0;
    while (Clock::now() < deadline && same < 4) {
        const int now = g.unread_bytes();
        const bool streaming = c.release_call != "Disconnect" || count_in_sim_log(" notify ") > 0;
        same = now > 0 && now == bytes && streaming ? same + 1 : 0;
        bytes = now;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(same, 4) << "standard output did not stall";
    ASSERT_TRUE(g.running());

    const double asked = monotonic_seconds();
    const auto asked_at = Clock::now();
    g.send_signal(SIGTERM);
    const std::optional<int> status = g.wait_exit(3500ms);
    ASSERT_TRUE(status) << "gustwick did not end within 3.5 s";
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_LT(Clock::now() - asked_at, 3500ms);
    EXPECT_EQ(g.unread_bytes(), bytes);  // still unread
    std::optional<double> released;
    for (const auto& e : sim_events()) {
        if (e.at >= asked && e.kind == "call" && e.name == c.release_call && !released)
            released = e.at;
    }
    ASSERT_TRUE(released) << "no " << c.release_call;
    EXPECT_LT(*released - asked, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    EitherThread, StalledHost,
    ::testing::Values(StalledCase{"cycle_streaming",
                                  "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
                                  "stream rate 200\n",
                                  {"host-1"},
                                  "Disconnect"},
                      StalledCase{"ticker_searching",
                                  "device AA:BB:CC:DD:EE:01 name \"Other\" interval 0.1\n",
                                  {"host-1", std::string(1500, 'T')},
                                  "StopDiscovery"}),
    [](const auto& info) { return info.param.label; });

// Started with no standard output (and maybe no standard input): nobody
// hears, so the program releases what it holds and ends by itself, without
// spinning on a descriptor of its own that took the number.
struct DeafCase {
    std::string label;
    bool close_stdin;
};

class DeafStart : public EndToEnd, public ::testing::WithParamInterface<DeafCase> {};

TEST_P(DeafStart, EndsByItselfWithLittleCpuAndNoLinkUp) {
    streams.output = ChildStreams::Output::closed;
    streams.close_stdin = GetParam().close_stdin;
    start_sim(streaming_scenario);
    start_gustwick();
    auto& g = *gustwick;
    const std::optional<int> status = g.wait_exit(10s);
    ASSERT_TRUE(status) << "gustwick did not end by itself";
    EXPECT_EQ(*status, 128 + SIGPIPE);
    ASSERT_TRUE(g.cpu_seconds());
    EXPECT_LT(*g.cpu_seconds(), 1.0);
    int connected = 0;
    int disconnected = 0;
    for (const auto& e : sim_events()) {
        connected += e.kind == "event" && e.name == "connected";
        disconnected += e.kind == "event" && e.name == "disconnected";
    }
    EXPECT_EQ(connected, disconnected);
}

INSTANTIATE_TEST_SUITE_P(WithOrWithoutInput, DeafStart,
                         ::testing::Values(DeafCase{"stdout_closed", false},
                                           DeafCase{"stdin_and_stdout_closed", true}),
                         [](const auto& info) { return info.param.label; });

// The device advertises under a name that does not match, so the search goes on until the signal.
// Two "Waiting for:" lines show that it is well under way.
TEST_F(EndToEnd, StopWhileSearchingStopsDiscovery) {
    start_sim("device AA:BB:CC:DD:EE:01 name \"Other\" interval 0.1\n");
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count(l, "Waiting for:T410i") >= 2; }, 5s));
    const double asked = monotonic_seconds();
    g.send_signal(SIGTERM);
    // `wait_exit` gives an optional. An empty one, meaning no exit in time, is unequal to any
    // number, so this one comparison also catches a timeout.
    EXPECT_EQ(g.wait_exit(5s), 128 + SIGTERM);
    int stops = 0;
    // Adds one per matching entry. Stops logged before the signal are left out, so the sum of
    // exactly 1 belongs to the ending itself.
    for (const auto& e : sim_events())
        stops += e.at >= asked && e.kind == "call" && e.name == "StopDiscovery";
    EXPECT_EQ(stops, 1);
}

TEST_F(EndToEnd, StopDuringAPendingConnectEndsItAndDisconnects) {
    start_sim(streaming_scenario + "hang Connect\n");
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for_line("Found:T410i 0815", 5s));
    // Connect is called 2.0 s after the device was found, and never answered.
    const auto deadline = Clock::now() + 5s;
    // Ends on the call or on the deadline; the assertion below tells which. The signal must not be
    // sent earlier, or it would interrupt the pause before Connect and not the pending call.
    while (sim_calls("Connect").empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(sim_calls("Connect").size(), 1U);
    const auto asked_at = Clock::now();
    g.send_signal(SIGTERM);
    ASSERT_EQ(g.wait_exit(6s), 128 + SIGTERM);
    // Not BlueZ's 25 s Connect timeout: the stop ended the wait, and the
    // attempt that may have connected meanwhile was disconnected.
    EXPECT_LT(Clock::now() - asked_at, 4500ms);
    EXPECT_EQ(sim_calls("Disconnect").size(), 1U);
    // `back()` needs at least one line, which the "Found:" seen above guarantees.
    EXPECT_FALSE(starts_with(g.lines().back().text, "Connected:"));
}

TEST_F(EndToEnd, BlueZThatNeverAnswersTheReleaseIsLeftAfterThreeSeconds) {
    start_sim(streaming_scenario + "hang Disconnect\n");
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 5; }, 10s));
    const auto asked_at = Clock::now();
    g.send_signal(SIGTERM);
    ASSERT_EQ(g.wait_exit(6s), 128 + SIGTERM);
    // The budget, not BlueZ's 10 s timeout, ended the wait for the answer.
    EXPECT_LT(Clock::now() - asked_at, 4500ms);
    // One call and no more: an unanswered Disconnect is not repeated while the 3 s run out.
    EXPECT_EQ(sim_calls("Disconnect").size(), 1U);
}

// The hung Disconnect holds the release open, which gives the second signal a time window to
// arrive in.
TEST_F(EndToEnd, SecondSignalDuringTheReleaseEndsAtOnce) {
    start_sim(streaming_scenario + "hang Disconnect\n");
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 5; }, 10s));
    g.send_signal(SIGTERM);
    // The release is under way once Disconnect reached the simulator.
    const auto deadline = Clock::now() + 3s;
    while (sim_calls("Disconnect").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sim_calls("Disconnect").size(), 1U);
    // A different signal from the first, so the status shows which of the two ended the program.
    g.send_signal(SIGINT);
    // At once, long before the release's 3 s are over, by the signal itself.
    EXPECT_EQ(g.wait_exit(1s), -SIGINT);
}

TEST_F(EndToEnd, LogOnWritesTimestampedLinesToStandardErrorOnly) {
    start_sim(streaming_scenario);
    start_gustwick({"host-1"}, {{"GUSTWICK_LOG", "info"}});
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 5; }, 10s));
    // The stop comes before the log file is read, so the release and the final "stopped" line are
    // in it.
    EXPECT_EQ(g.stop(), 128 + SIGTERM);
    static const std::regex message(
        R"((Waiting for|Found|Connected|Temperature|Velocity|Disconnected|Error):.*)");
    for (const auto& line : g.lines())
        EXPECT_TRUE(std::regex_match(line.text, message)) << line.text;

    const std::string log = read_file(dir.path() + "/gustwick.err");
    // A line has to fit as a whole: seconds with exactly three decimals, the level, a lower-case
    // tag and a colon, as in "12.345 info ble: text".
    static const std::regex form(R"(\d+\.\d{3} (info|debug) [a-z]+: .*)");
    std::istringstream lines(log);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        all.push_back(line);
    }
    // Looks for a fragment within a single line, so the checks below can leave out what varies,
    // such as the timestamp and the duration after "done in ".
    const auto has = [&all](const std::string& part) {
        return std::any_of(all.begin(), all.end(), [&part](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("info bluez: adapter /org/bluez/hci0 chosen")) << log;
    EXPECT_TRUE(has("info bluez: discovery filter set on /org/bluez/hci0")) << log;
    EXPECT_TRUE(
        has("info ble: connect /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01 (T410i 0815): done in "))
        << log;
    EXPECT_TRUE(has("info ble: release link /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01: done in "))
        << log;
    EXPECT_TRUE(has("info decoder: ")) << log;
    // The numbers agree with each other: cause 15 is SIGTERM, and 128 + 15 = 143 is the status
    // that `stop` returned above.
    EXPECT_TRUE(has("info gustwick: stopped (cause 15), exit status 143; 0 log lines dropped"))
        << log;
}

TEST_F(EndToEnd, UnknownLogValueIsOneLineAndTheLogStaysOff) {
    start_sim(streaming_scenario);
    start_gustwick({"host-1"}, {{"GUSTWICK_LOG", "verbose"}});
    // Reaching the connection shows that the unknown value does not keep gustwick from starting or
    // doing its work.
    ASSERT_TRUE(gustwick->wait_for_line("Connected:T410i 0815", 8s));
    EXPECT_EQ(gustwick->stop(), 128 + SIGTERM);
    // Compares the whole file, final newline included, so a second line or any later log output
    // would fail the test.
    EXPECT_EQ(read_file(dir.path() + "/gustwick.err"),
              "gustwick: GUSTWICK_LOG=verbose is not info or debug; the log stays off\n");
}

}  // namespace
}  // namespace gustwick::e2e
