// The real gustwick binary against the BlueZ simulator on a private bus.
// These run in real time (the cycle's 2.0 s, 1.5 s and 0.5 s), so each
// scenario is kept short.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "harness.h"

namespace gustwick::e2e {
namespace {

using Lines = std::vector<Process::Line>;

int count(const Lines& lines, const std::string& text, std::size_t from = 0) {
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].text == text;
    return n;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

int count_prefix(const Lines& lines, const std::string& prefix, std::size_t from = 0) {
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += starts_with(lines[i].text, prefix);
    return n;
}

// One run: private bus, simulator with a scenario, gustwick with arguments.
class EndToEnd : public ::testing::Test {
protected:
    TempDir dir;
    PrivateBus bus{dir};
    std::optional<Process> sim;
    std::optional<Process> gustwick;

    std::string sim_log() const { return dir.path() + "/sim.log"; }

    void start_sim(const std::string& scenario) {
        write_file(dir.path() + "/scenario", scenario);
        sim.emplace(std::vector<std::string>{GUSTWICK_SIM_BINARY, "--scenario",
                                             dir.path() + "/scenario", "--log", sim_log()},
                    std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                    false, dir.path() + "/sim.out");
        // The simulator owns org.bluez once it logs that it is ready.
        const auto deadline = Clock::now() + 5s;
        while (read_file(sim_log()).find(" ready") == std::string::npos) {
            ASSERT_LT(Clock::now(), deadline)
                << "simulator did not start: " << read_file(dir.path() + "/sim.out");
            std::this_thread::sleep_for(20ms);
        }
    }

    void start_gustwick(std::vector<std::string> args = {"host-1"}) {
        args.insert(args.begin(), GUSTWICK_BINARY);
        gustwick.emplace(
            args, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
            true, dir.path() + "/gustwick.err");
    }

    // Every call of `method` the simulator logged, as its details.
    std::vector<std::string> sim_calls(const std::string& method) const {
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

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "--- gustwick stdout ---\n";
            if (gustwick)
                for (const auto& line : gustwick->lines()) std::cerr << line.text << "\n";
            std::cerr << "--- gustwick stderr ---\n" << read_file(dir.path() + "/gustwick.err");
            std::cerr << "--- simulator log (tail) ---\n";
            const std::string log = read_file(sim_log());
            std::cerr << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
        }
    }
};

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
    EXPECT_GE(lines_at_connect[*connected].at - lines_at_connect[*found].at, 2000ms);

    // The stream runs 2.5 s, then the device falls silent: six reports, then a new search.
    ASSERT_TRUE(g.wait_for(
        [](const Lines& lines) { return count(lines, "Disconnected:T410i 0815") == 6; }, 12s));
    const Lines lines = g.lines();
    EXPECT_GT(count_prefix(lines, "Velocity:"), 10);
    EXPECT_GT(count_prefix(lines, "Temperature:"), 10);
    for (const auto& line : lines) {
        if (starts_with(line.text, "Velocity:") || starts_with(line.text, "Temperature:")) {
            const std::string value = line.text.substr(line.text.find(':') + 1);
            EXPECT_TRUE(std::regex_match(value, std::regex(R"(-?\d+\.\d+)"))) << line.text;
        }
        EXPECT_NE(line.text, "Found:t410i other");
        EXPECT_FALSE(starts_with(line.text, "Error:")) << line.text;
    }

    // The simulator saw the start sequence, byte for byte, in order.
    const auto writes = sim_calls("WriteValue");
    ASSERT_GE(writes.size(), 5U);
    const std::vector<std::string> expected_hex = {"5600030000000c69023e81", "200000000000077b",
                                                   "04001500000005930f0000004669726d77617265",
                                                   "56657273696f6e304f", "110000000000035a"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NE(writes[i].find(expected_hex[i]), std::string::npos) << writes[i];

    // The second pass finds the same, already known device again.
    const auto again = g.wait_for_line("Found:T410i 0815", 10s, lines.size());
    ASSERT_TRUE(again);
    EXPECT_TRUE(g.wait_for_line("Connected:T410i 0815", 5s, *again));
    EXPECT_EQ(count(g.lines(), "Waiting for:T410i", lines.size()) >= 1, true);
}

TEST_F(EndToEnd, ConnectFailureIsReportedSixTimesWithTheBlueZErrorText) {
    start_sim(
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
        "fail Connect org.bluez.Error.Failed \"Software caused connection abort\" times 1\n");
    start_gustwick();
    auto& g = *gustwick;
    const std::string error = "Error:org.bluez.Error.Failed: Software caused connection abort";
    ASSERT_TRUE(g.wait_for([&](const Lines& l) { return count(l, error) == 6; }, 12s));
    // The next pass searches silently, connects and streams.
    const std::size_t after_errors = g.lines().size();
    ASSERT_TRUE(g.wait_for_line("Connected:T410i 0815", 8s, after_errors));
    const Lines lines = g.lines();
    EXPECT_EQ(count(lines, "Waiting for:T410i", after_errors), 0);
    EXPECT_EQ(count_prefix(lines, "Disconnected:"), 0);
    int connected_before_errors = 0;
    for (std::size_t i = 0; i < after_errors; ++i)
        connected_before_errors += starts_with(lines[i].text, "Connected:");
    EXPECT_EQ(connected_before_errors, 0);
}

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

TEST_F(EndToEnd, NoAdapterIsAnErrorAndGustwickKeepsTrying) {
    start_sim(
        "adapter absent\n"
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n");
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Error:") >= 12; }, 12s));
    const Lines lines = g.lines();
    EXPECT_EQ(lines.front().text, "Waiting for:T410i");
    const std::string error = lines[1].text;
    EXPECT_NE(error.find("adapter"), std::string::npos) << error;
    EXPECT_EQ(count(lines, error), count_prefix(lines, "Error:"));
    EXPECT_TRUE(g.running());
}

TEST_F(EndToEnd, AdapterAppearingLaterIsUsedWithoutRestart) {
    start_sim(
        "adapter appears-after 4\n"
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n");
    start_gustwick();
    ASSERT_TRUE(gustwick->wait_for_line("Connected:T410i 0815", 15s));
    EXPECT_GE(count_prefix(gustwick->lines(), "Error:"), 6);
}

TEST_F(EndToEnd, BluetoothdRestartMidStreamRecoversWithoutRestartingGustwick) {
    const std::string scenario =
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
        "stream rate 20\n";
    start_sim(scenario);
    start_gustwick();
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 5; }, 10s));
    sim->kill_now();
    sim.reset();
    std::this_thread::sleep_for(1s);
    start_sim(scenario);
    const std::size_t after_restart = g.lines().size();
    ASSERT_TRUE(g.wait_for_line("Connected:T410i 0815", 20s, after_restart));
    ASSERT_TRUE(g.wait_for(
        [&](const Lines& l) { return count_prefix(l, "Velocity:", after_restart) >= 5; }, 10s));
    EXPECT_TRUE(g.running());
}

TEST_F(EndToEnd, OnlyProtocolMessagesOnStdoutAndNothingOnStderr) {
    start_sim("device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\nstream rate 50\n");
    start_gustwick({"host-1", "T410i", "ignored-third"});
    auto& g = *gustwick;
    ASSERT_TRUE(g.wait_for([](const Lines& l) { return count_prefix(l, "Velocity:") >= 20; }, 10s));
    static const std::regex message(
        R"((Waiting for|Found|Connected|Temperature|Velocity|Disconnected|Error):.*)");
    for (const auto& line : g.lines())
        EXPECT_TRUE(std::regex_match(line.text, message)) << line.text;
    EXPECT_EQ(g.stop(), -SIGTERM);
    EXPECT_EQ(read_file(dir.path() + "/gustwick.err"), "");
}

}  // namespace
}  // namespace gustwick::e2e
