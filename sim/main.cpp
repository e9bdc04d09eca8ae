// gustwick-sim: BlueZ with an adapter and instruments, on the D-Bus bus it
// is given, for end-to-end tests, benchmarks and demos without hardware.
// Exits 0 on SIGTERM, SIGINT or the control method Quit; 1 when the bus
// fails; 2 for a bad command line or scenario.

#include <signal.h>
#include <string.h>

#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "gustwick/platform/dbus/connection.h"
#include "sim/command_line.h"
#include "sim/event_log.h"
#include "sim/event_loop.h"
#include "sim/simulator.h"

namespace {

gustwick::platform::dbus::Connection connect_bus(const std::string& address) {
    // sd-bus finds the system bus through DBUS_SYSTEM_BUS_ADDRESS.
    return address.empty() ? gustwick::platform::dbus::Connection::system()
                           : gustwick::platform::dbus::Connection::at_address(address);
}

int run(const gustwick::sim::CommandLine& command_line) {
    using namespace gustwick::sim;
    // A log reader that went away must not kill the simulator.
    signal(SIGPIPE, SIG_IGN);
    const StopSignals stop_signals;
    EventLog log(command_line.log_path);
    auto bus = connect_bus(command_line.bus_address);
    Simulator simulator(bus, log, command_line.scenario);
    simulator.start();
    const int signal = run_event_loop(bus, simulator.timers(), log, simulator.watches(),
                                      stop_signals, [&] { return simulator.quit_requested(); });
    log.line("event", signal != 0 ? std::string("exit signal=") + sigabbrev_np(signal)
                                  : std::string("exit"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace gustwick::sim;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    CommandLine command_line;
    try {
        command_line = parse_command_line(args, read_text_file);
    } catch (const CommandLineError& error) {
        std::fprintf(stderr, "gustwick-sim: %s (see --help)\n", error.what());
        return 2;
    }
    if (command_line.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    try {
        return run(command_line);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gustwick-sim: %s\n", error.what());
        return 1;
    }
}
