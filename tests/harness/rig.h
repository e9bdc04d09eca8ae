// One end-to-end run: a private bus, the BlueZ simulator (gustwick-sim)
// with a scenario, the real gustwick binary, and another BlueZ client
// beside it when a test needs one. Failed steps are gtest failures.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/connection.h"
#include "tests/fakes/private_bus.h"
#include "tests/harness/process.h"

namespace gustwick::e2e {

using platform::bluez::testing::PrivateBus;
using Lines = std::vector<Process::Line>;

// Lines of `lines` from `from` on that start with `prefix`.
int count_prefix(const Lines& lines, const std::string& prefix, std::size_t from = 0);

class Rig {
public:
    TempDir dir;
    std::optional<PrivateBus> bus;
    std::optional<Process> sim;
    std::optional<Process> gustwick;
    // Another program on the bus, a BlueZ client beside gustwick.
    std::optional<platform::dbus::Connection> other;
    std::string scenario;
    std::vector<std::string> args = {"host-1"};
    std::map<std::string, std::string> env;
    ChildStreams streams;
    // A moment a test's driver notes for its check.
    Clock::time_point marked{};

    // The bus listens here, also when it is started again.
    std::string bus_address() const { return "unix:path=" + dir.path() + "/bus"; }
    std::string sim_log() const { return dir.path() + "/sim.log"; }

    void start_bus();
    // Starts the simulator with `scenario` and waits until it owns org.bluez.
    void start_sim();
    void start_sim(const std::string& text) {
        scenario = text;
        start_sim();
    }
    // gustwick with `args` and `env`, on the bus.
    void start_gustwick();
    void start_gustwick(std::vector<std::string> arguments,
                        std::map<std::string, std::string> environment = {}) {
        args = std::move(arguments);
        env = std::move(environment);
        start_gustwick();
    }

    Lines lines() { return gustwick->lines(); }
    // Waits until gustwick printed `n` lines starting with `prefix`.
    void wait_lines(const std::string& prefix, int n, std::chrono::seconds timeout = 20s);

    std::size_t count_in_sim_log(const std::string& text) const;
    void wait_sim_log(const std::string& text, std::size_t n, std::chrono::seconds timeout = 20s);

    // The other program calls a BlueZ method (connecting to the bus first);
    // an error is thrown as platform::dbus::Error.
    void other_calls(const std::string& path, const std::string& interface,
                     const std::string& method);
    // The same, with its error as "<name>: <text>", or "ok".
    std::string other_tries(const std::string& path, const std::string& interface,
                            const std::string& method);

    // Calls a method of the simulator's control interface.
    template <typename... Args>
    void control(const std::string& method, const Args&... arguments) {
        auto connection = platform::dbus::Connection::at_address(bus_address());
        platform::dbus::Message call = connection.new_method_call("org.bluez", "/org/gustwick/sim",
                                                                  "org.gustwick.Sim1", method);
        call.append(arguments...);
        connection.call(call, std::chrono::seconds(5));
    }
};

}  // namespace gustwick::e2e
