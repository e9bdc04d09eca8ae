/*
 * Starts the parts of an end-to-end run and waits on what they leave behind. Bus, simulator and
 * gustwick share one directory and find each other by the bus address, so the bus has to be up
 * first. Progress is seen in two places: gustwick's captured lines and the simulator's log file,
 * which is read again at each poll.
 */
#include "tests/harness/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace gustwick::e2e {

int count_prefix(const Lines& lines, const std::string& prefix, std::size_t from) {
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        n += lines[i].text.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

void Rig::start_bus() {
    // A killed daemon leaves its socket behind.
    std::filesystem::remove(dir.path() + "/bus");
    bus.reset();
    bus.emplace(bus_address());
}

void Rig::start_sim() {
    write_file(dir.path() + "/scenario", scenario);
    // The log may hold ready events of an earlier simulator: with one there already, the wait
    // below ends when the count is no longer 1.
    const std::size_t ready_before = count_in_sim_log(" event ready ");
    // emplace destroys a previous Process first, which stops it, so two simulators do not compete
    // for the bus.
    sim.emplace(target_command({GUSTWICK_SIM_BINARY, "--scenario", dir.path() + "/scenario",
                                "--log", sim_log()}),
                std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address()}},
                false, dir.path() + "/sim.out");
    const auto deadline = Clock::now() + 5s;
    while (count_in_sim_log(" event ready ") == ready_before) {
        // A failed ASSERT leaves just this function; the calling test goes on unless it checks for
        // the failure.
        ASSERT_LT(Clock::now(), deadline)
            << "simulator did not start: " << read_file(dir.path() + "/sim.out");
        std::this_thread::sleep_for(20ms);
    }
}

void Rig::start_gustwick() {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), GUSTWICK_BINARY);
    std::map<std::string, std::string> environment = env;
    // Set last, so it wins over an address in `env`.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address();
    gustwick.emplace(target_command(argv), environment, true, dir.path() + "/gustwick.err",
                     streams);
}

void Rig::wait_lines(const std::string& prefix, int n, std::chrono::seconds timeout) {
    // Counts from gustwick's first line, so `n` is a running total: after waiting for 6 lines, the
    // next 6 need n = 12.
    const bool seen = gustwick->wait_for(
        [&](const Lines& lines) { return count_prefix(lines, prefix) >= n; }, timeout);
    ASSERT_TRUE(seen) << "no " << n << " lines starting with \"" << prefix << "\"";
}

std::size_t Rig::count_in_sim_log(const std::string& text) const {
    const std::string log = read_file(sim_log());
    std::size_t n = 0;
    // Going on at at + 1 counts overlapping matches too: "aa" is found twice in "aaa".
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

void Rig::wait_sim_log(const std::string& text, std::size_t n, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (count_in_sim_log(text) < n) {
        ASSERT_LT(Clock::now(), deadline) << "the simulator never logged \"" << text << "\"";
        std::this_thread::sleep_for(10ms);
    }
}

void Rig::other_calls(const std::string& path, const std::string& interface,
                      const std::string& method) {
    if (!other) other.emplace(platform::dbus::Connection::at_address(bus_address()));
    platform::dbus::Message call = other->new_method_call("org.bluez", path, interface, method);
    other->call(call, std::chrono::seconds(5));
}

std::string Rig::other_tries(const std::string& path, const std::string& interface,
                             const std::string& method) {
    try {
        other_calls(path, interface, method);
    } catch (const platform::dbus::Error& error) {
        return error.text();
    }
    return "ok";
}

}  // namespace gustwick::e2e
