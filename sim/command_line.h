// The simulator's command line:
//   gustwick-sim [--scenario FILE] [--log FILE] [--address BUSADDR]
//                [--device DEVICE]... [--rate R|max] [--set LINE]...
// --device DEVICE is a scenario `device` line without its keyword, --rate R a
// `stream rate R` line, --set LINE any scenario line; they apply after the
// scenario file, in their order. Without --scenario and --device, one
// instrument is in range: AA:BB:CC:DD:EE:01 named "T410i 0815".
#pragma once

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/scenario.h"

namespace gustwick::sim {

struct CommandLine {
    Scenario scenario;
    std::string log_path;     // empty: standard error
    std::string bus_address;  // empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS)
    bool help = false;
};

class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

extern const char* const usage_text;

// `args` without the program name. `read_file` returns a file's contents or
// throws. Throws CommandLineError for bad arguments and scenario errors.
CommandLine parse_command_line(std::span<const std::string_view> args,
                               const std::function<std::string(const std::string&)>& read_file);

// The contents of the file at `path`; throws CommandLineError.
std::string read_text_file(const std::string& path);

}  // namespace gustwick::sim
