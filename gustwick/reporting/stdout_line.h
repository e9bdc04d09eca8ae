// The line of standard output that carries one message.
#pragma once

#include <string>
#include <string_view>

namespace gustwick::reporting {

// Makes `line` the line for `message`: the message with every CR and LF
// replaced by a space (so text from outside, such as a device name, can
// never split one message into two lines), then a line feed. `line` is
// overwritten, so the sink reuses one buffer for every message.
void put_stdout_line(std::string& line, std::string_view message);

}  // namespace gustwick::reporting
