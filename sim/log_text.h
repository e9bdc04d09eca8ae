// The text forms of the simulators' log lines: timestamps, bytes and words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/timer_queue.h"

namespace gustwick::sim {

// "12.345678".
std::string format_timestamp(TimePoint time);

// Lower-case hex digits without separators; "-" for no bytes.
std::string hex(std::span<const std::uint8_t> bytes);

// `text` as one log word: as it stands when it is non-empty and has no
// blanks, quotes or backslashes, else in double quotes with \" and \\.
std::string log_word(std::string_view text);

}  // namespace gustwick::sim
