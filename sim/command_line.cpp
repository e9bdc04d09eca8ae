/*
 * Turns the arguments into a Scenario and a few settings in two passes. The first checks the
 * options and collects --device, --rate and --set as scenario lines; the second reads the scenario
 * file or adds the default instrument, then applies the collected lines. This is why flags
 * override the file wherever they stand on the command line. Scenario errors leave as
 * CommandLineError with their source in front.
 */
#include "sim/command_line.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace gustwick::sim {

const char* const usage_text =
    "usage: gustwick-sim [--scenario FILE] [--log FILE] [--address BUSADDR]\n"
    "                    [--device DEVICE]... [--rate R|max] [--set LINE]...\n"
    "  --scenario FILE   scenario file (see sim/README.md)\n"
    "  --log FILE        event log (default: standard error)\n"
    "  --address BUSADDR D-Bus address (default: the system bus, DBUS_SYSTEM_BUS_ADDRESS)\n"
    "  --device DEVICE   an instrument, e.g. 'AA:BB:CC:DD:EE:01 name \"T410i 0815\"'\n"
    "  --rate R|max      readings per second\n"
    "  --set LINE        any scenario line, e.g. 'disconnect-delay 2'\n";

CommandLine parse_command_line(std::span<const std::string_view> args,
                               const std::function<std::string(const std::string&)>& read_file) {
    CommandLine result;
    std::string scenario_path;
    std::vector<std::string> extra_lines;
    // Set by --device only. A device line given through --set does not count, so the default
    // instrument is then in range as well.
    bool devices_given = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view option = args[i];
        // Returns at once: later arguments are not checked and no scenario is built, but an error
        // in an earlier argument has already been thrown.
        if (option == "--help" || option == "-h") {
            result.help = true;
            return result;
        }
        if (!option.starts_with("--")) {
            throw CommandLineError("unexpected argument '" + std::string(option) + "'");
        }
        static constexpr std::string_view known[] = {"--scenario", "--log",  "--address",
                                                     "--device",   "--rate", "--set"};
        // Tested before the value, so that a lone "--colour" is reported as unknown and not as
        // missing its value.
        if (std::find(std::begin(known), std::end(known), option) == std::end(known)) {
            throw CommandLineError("unknown option '" + std::string(option) + "'");
        }
        if (i + 1 >= args.size()) {
            throw CommandLineError("missing value for " + std::string(option));
        }
        // Takes the next argument whatever it looks like: "--log --rate" logs to a file named
        // "--rate". When --scenario, --log or --address is repeated, the last value wins.
        const std::string value(args[++i]);
        if (option == "--scenario") {
            scenario_path = value;
        } else if (option == "--log") {
            result.log_path = value;
        } else if (option == "--address") {
            result.bus_address = value;
        } else if (option == "--device") {
            extra_lines.push_back("device " + value);
            devices_given = true;
        } else if (option == "--rate") {
            extra_lines.push_back("stream rate " + value);
        } else {
            extra_lines.push_back(value);  // --set
        }
    }

    try {
        if (!scenario_path.empty()) {
            try {
                result.scenario = parse_scenario(read_file(scenario_path));
            } catch (const ScenarioError& error) {
                throw ScenarioError(scenario_path + ": " + error.what());
            }
        } else if (!devices_given) {
            // Skipped when a scenario file is given, even if that file names no device.
            apply_scenario_line(result.scenario, R"(device AA:BB:CC:DD:EE:01 name "T410i 0815")");
        }
        for (const std::string& line : extra_lines) {
            try {
                apply_scenario_line(result.scenario, line);
            } catch (const ScenarioError& error) {
                throw ScenarioError("'" + line + "': " + error.what());
            }
        }
    } catch (const ScenarioError& error) {
        throw CommandLineError(error.what());
    }
    return result;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    // Only a failure to open is reported here. An empty file gives an empty string.
    if (!in) {
        throw CommandLineError("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace gustwick::sim
