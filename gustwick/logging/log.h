// The diagnostic log: timestamped lines on standard error, off unless
// GUSTWICK_LOG is "info" or "debug". Never on standard output.
//
// One line per event:
//
//     <seconds>.<milliseconds> <level> <component>: <message>
//
// seconds on the monotonic clock (CLOCK_MONOTONIC on POSIX, the one the
// simulator's log uses), level "info" or "debug", component a lower-case
// word (gustwick, ble, bluez, winrt, corebluetooth, channel, decoder). A CR
// or LF inside a message is written as a space, so that one event is always
// one line.
//
// The level is process-wide state, set once at start-up before any other
// thread runs; while the log is off a call costs one relaxed atomic load and
// builds no text. Writing never blocks the caller: on POSIX a line that
// standard error cannot take at once (a full pipe, or one without reader)
// is dropped and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gustwick::logging {

enum class Level : int { off = 0, info = 1, debug = 2 };

// GUSTWICK_LOG's value: unset or empty is off; otherwise "info" or "debug",
// or nothing for a value it does not know.
std::optional<Level> parse_level(const char* value);

// Reads GUSTWICK_LOG and turns the log on or leaves it off. An unknown value
// leaves it off and writes one line saying so to `fd`.
void configure_from_environment(int fd = 2);
// Sets the level and the descriptor the lines go to (tests, start-up).
void configure(Level level, int fd = 2);

namespace detail {
inline std::atomic<int> level{0};
void write_line(Level level, std::string_view component, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) noexcept {
    return detail::level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

// Writes one line when `level` is on; `message` is called only then, so the
// text costs nothing while the log is off. The log is mostly off: building
// the text is kept out of the callers' hot code, so that the pages a run
// touches do not grow with every log line.
template <class MakeMessage>
void log(Level level, std::string_view component, MakeMessage&& message) {
    if (enabled(level)) [[unlikely]] {
        detail::write_line(level, component, message());
    }
}
template <class MakeMessage>
void info(std::string_view component, MakeMessage&& message) {
    log(Level::info, component, std::forward<MakeMessage>(message));
}
template <class MakeMessage>
void debug(std::string_view component, MakeMessage&& message) {
    log(Level::debug, component, std::forward<MakeMessage>(message));
}

// Lines dropped so far because standard error could not take them.
std::uint64_t dropped();

// The line for `message` at monotonic time `seconds_ms` (milliseconds).
std::string format_line(std::int64_t monotonic_ms, Level level, std::string_view component,
                        std::string_view message);

// "12 ms" style duration text for operation lines.
std::string milliseconds_text(std::int64_t ms);

}  // namespace gustwick::logging
