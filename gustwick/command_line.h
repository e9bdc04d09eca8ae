// The two requests the command line answers instead of running: `--help`
// and `--version`, each only as the sole argument. Every other command line
// is the positional `[instance_id [match_string]]` of start_up().
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gustwick {

// What to print on standard output and exit 0 for, or nothing when the
// program is to run. `version` is this build's version text.
std::optional<std::string> command_line_answer(int argc, const char* const* argv,
                                               std::string_view version);

}  // namespace gustwick
