// The packaged gustwick-sim-run as a host or a service manager stops it: a
// signal sent to the runner alone reaches its command, which releases the
// instrument; the runner ends with the command's status, and the simulator
// and its bus go with it. And as a user stops it: Ctrl-C on its terminal.
#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/process.h"

namespace gustwick::e2e {
namespace {

std::vector<int> children_of(int pid) {
    std::vector<int> children;
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    const std::string text = read_file(path);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        if (end == std::string::npos) break;
        children.push_back(std::stoi(text.substr(at, end - at)));
        at = end + 1;
    }
    return children;
}

// The processes whose command line mentions `text`.
std::vector<int> processes_mentioning(const std::string& text) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_file("/proc/" + name + "/cmdline").find(text) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    ::closedir(proc);
    return found;
}

bool gone_within(int pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Gone, or a zombie nobody has reaped yet (it holds nothing).
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        if (read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Kills what a failed run left behind, before the runner's own clean-up
// waits for the end of its output, which they hold. A run that passed
// clears it: its processes are gone, and their numbers may be another's.
struct Leftovers {
    std::vector<int> pids;
    ~Leftovers() {
        for (const int pid : pids) ::kill(pid, SIGKILL);
    }
};

class SimRun : public ::testing::TestWithParam<int> {};

TEST_P(SimRun, SignalToTheRunnerAloneStopsTheCommandAndEndsWithItsStatus) {
    const int signal = GetParam();
    TempDir dir;
    const std::string sim_log = dir.path() + "/sim.log";
    Process runner(
        {source_dir() + "/packaging/gustwick-sim-run", "--device",
         "AA:BB:CC:DD:EE:01 name \"T410i 0815\"", "--log", sim_log, "--", GUSTWICK_BINARY},
        {{"GUSTWICK_SIM", GUSTWICK_SIM_BINARY},
         {"GUSTWICK_SIM_SHARE", source_dir() + "/sim"},
         {"TMPDIR", dir.path()}},
        true, dir.path() + "/runner.log");
    ASSERT_TRUE(runner.wait_for(
        [](const std::vector<Process::Line>& lines) {
            for (const auto& line : lines) {
                if (line.text.starts_with("Velocity:")) return true;
            }
            return false;
        },
        20s))
        << read_file(dir.path() + "/runner.log");
    // The simulator and gustwick; the bus daemon forked itself away, but its
    // socket is in the runner's directory under ours.
    const std::vector<int> children = children_of(runner.pid());
    const std::vector<int> buses = processes_mentioning(dir.path() + "/gustwick-sim-run.");
    Leftovers leftovers{children};
    leftovers.pids.insert(leftovers.pids.end(), buses.begin(), buses.end());
    ASSERT_EQ(children.size(), 2u);
    ASSERT_EQ(buses.size(), 1u);

    runner.send_signal(signal);
    // gustwick's release takes at most 3 s.
    EXPECT_EQ(runner.wait_exit(5s), 128 + signal) << read_file(dir.path() + "/runner.log");
    for (const int pid : children) EXPECT_TRUE(gone_within(pid, 2s)) << "child " << pid;
    for (const int pid : buses) EXPECT_TRUE(gone_within(pid, 2s)) << "bus daemon " << pid;
    EXPECT_NE(read_file(sim_log).find(" call Disconnect "), std::string::npos)
        << "gustwick did not release the instrument";
    if (!HasFailure()) leftovers.pids.clear();
}

INSTANTIATE_TEST_SUITE_P(
    EachStop, SimRun, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
        return std::string(info.param == SIGTERM ? "Term" : info.param == SIGINT ? "Int" : "Hup");
    });

// The runner on a terminal of its own, as a user starts it: a session
// leader whose terminal's foreground group holds it and its command.
class SimRunOnATerminal : public ::testing::Test {
protected:
    void start(const std::string& command_line) {
        std::vector<std::string> arguments = {source_dir() + "/packaging/gustwick-sim-run",
                                              "--device",
                                              "AA:BB:CC:DD:EE:01 name \"T410i 0815\"",
                                              "--log",
                                              sim_log,
                                              "--"};
        if (command_line.empty()) {
            arguments.push_back(GUSTWICK_BINARY);
        } else {
            arguments.insert(arguments.end(), {"/bin/sh", "-c", command_line});
        }
        std::vector<std::string> environment = {"GUSTWICK_SIM=" GUSTWICK_SIM_BINARY,
                                                "GUSTWICK_SIM_SHARE=" + source_dir() + "/sim",
                                                "TMPDIR=" + dir.path(), "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& argument : arguments) argv.push_back(argument.data());
        for (auto& variable : environment) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        runner = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    // Reads the terminal until `done` holds or `timeout` passes.
    template <typename Done>
    bool read_for(std::chrono::milliseconds timeout, const Done& done) {
        const auto deadline = Clock::now() + timeout;
        while (!done() && Clock::now() < deadline) {
            pollfd ready{terminal, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(terminal, buffer, sizeof buffer);
            if (got <= 0) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        return done();
    }

    bool runner_ended() {
        if (!ended) ended = ::waitpid(runner, &status, WNOHANG) == runner;
        return ended;
    }

    // Streaming, then Ctrl-C; the runner's children are left over should
    // the test fail.
    void interrupt_once_streaming() {
        const bool streaming =
            read_for(20s, [&] { return seen.find("Velocity:") != std::string::npos; });
        children = children_of(runner);
        leftovers.pids.insert(leftovers.pids.end(), children.begin(), children.end());
        ASSERT_TRUE(streaming) << seen;
        EXPECT_EQ(children.size(), 2u);
        ASSERT_EQ(::write(terminal, "\x03", 1), 1);  // the terminal's interrupt character
    }

    void TearDown() override {
        if (!HasFailure()) leftovers.pids.clear();
        if (runner > 0 && !runner_ended()) {
            ::kill(runner, SIGKILL);
            ::waitpid(runner, nullptr, 0);
        }
        if (terminal >= 0) ::close(terminal);
    }

    TempDir dir;
    const std::string sim_log = dir.path() + "/sim.log";
    int terminal = -1;
    pid_t runner = -1;
    std::string seen;
    int status = 0;
    bool ended = false;
    std::vector<int> children;
    Leftovers leftovers;
};

// Ctrl-C on the runner's terminal reaches the command once, as it reaches
// the terminal's whole foreground group: the command releases the
// instrument, which the simulator (in a session of its own) is still there
// to see.
TEST_F(SimRunOnATerminal, CtrlCReleasesTheInstrumentBeforeTheSimulatorGoes) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    ASSERT_NO_FATAL_FAILURE(interrupt_once_streaming());
    ASSERT_TRUE(read_for(5s, [&] { return runner_ended(); })) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(read_file(sim_log).find(" call Disconnect "), std::string::npos)
        << "the instrument was not released:\n"
        << read_file(sim_log);
    for (const int pid : children) EXPECT_TRUE(gone_within(pid, 2s)) << "child " << pid;
}

// However long the command's release takes, the runner waits for it and
// ends with its status; ending first would hang the command up (it is in
// the terminal's foreground group) and stop the simulator under it.
TEST_F(SimRunOnATerminal, CtrlCWaitsForASlowReleaseAndEndsWithItsStatus) {
    ASSERT_NO_FATAL_FAILURE(start(
        "trap 'sleep 1; echo released; exit 3' INT; echo Velocity:; while :; do sleep 0.1; done"));
    ASSERT_NO_FATAL_FAILURE(interrupt_once_streaming());
    ASSERT_TRUE(read_for(5s, [&] { return runner_ended(); })) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3) << seen;
    EXPECT_NE(seen.find("released"), std::string::npos) << seen;
    for (const int pid : children) EXPECT_TRUE(gone_within(pid, 2s)) << "child " << pid;
}

}  // namespace
}  // namespace gustwick::e2e
