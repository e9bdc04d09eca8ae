/*
 * Formats log lines, writes them to a configured file descriptor and counts those whose write
 * fails. configure_from_environment reads the level through parse_level and stores it with
 * configure; write_line then stamps, formats, shortens and writes one line under a mutex.
 * Descriptor, count and level are atomics, so they can be read without holding that mutex.
 */
#include "gustwick/logging/log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace gustwick::logging {
namespace {

// Where the lines go and how many were lost; set with the level.
std::atomic<int> output_fd{2};
std::atomic<std::uint64_t> dropped_lines{0};
std::mutex write_mutex;  // one line at a time, whole

std::string_view level_word(Level level) {
    return level == Level::debug ? "debug" : "info";
}

// Pads with leading zeros up to min_digits: 7 with three digits becomes 007, while longer numbers
// are kept whole.
void append_number(std::string& text, std::int64_t value, int min_digits = 1) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    const auto length = static_cast<int>(result.ptr - digits);
    if (length < min_digits) text.append(static_cast<std::size_t>(min_digits - length), '0');
    text.append(digits, result.ptr);
}

// Writes all of `line` without waiting; false when it could not.
bool write_without_blocking(int fd, const std::string& line) {
    const char* data = line.data();
    std::size_t size = line.size();
    while (size > 0) {
#ifdef _WIN32
        const int written = ::_write(fd, data, static_cast<unsigned>(size));
#else
        pollfd descriptor{fd, POLLOUT, 0};
        // The zero timeout makes poll return at once, so a full pipe gives false here rather than
        // holding up the caller in write.
        if (::poll(&descriptor, 1, 0) != 1 || (descriptor.revents & POLLOUT) == 0) return false;
        const ssize_t written = ::write(fd, data, size);
#endif
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::optional<Level> parse_level(const char* value) {
    // Unset and empty both mean off; nullopt is kept for text that is neither info nor debug,
    // compared case-sensitively.
    if (value == nullptr || *value == '\0') return Level::off;
    const std::string_view text(value);
    if (text == "info") return Level::info;
    if (text == "debug") return Level::debug;
    return std::nullopt;
}

void configure(Level level, int fd) {
    output_fd.store(fd, std::memory_order_relaxed);
    // Each call starts the count again, so dropped() covers only the time since the last
    // configure.
    dropped_lines.store(0, std::memory_order_relaxed);
    detail::level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void configure_from_environment(int fd) {
    const char* value = std::getenv("GUSTWICK_LOG");
    const std::optional<Level> level = parse_level(value);
    configure(level.value_or(Level::off), fd);
    // No level means parse_level saw non-empty text, so value is not null in this branch.
    if (!level) {
        std::string line = "gustwick: GUSTWICK_LOG=";
        line += value;
        line += " is not info or debug; the log stays off\n";
        // Line breaks inside the value become spaces so that the warning stays one line; end() - 1
        // spares its own final newline.
        std::replace(line.begin(), line.end() - 1, '\n', ' ');
        std::replace(line.begin(), line.end() - 1, '\r', ' ');
        write_without_blocking(fd, line);
    }
}

std::uint64_t dropped() {
    return dropped_lines.load(std::memory_order_relaxed);
}

std::string format_line(std::int64_t monotonic_ms, Level level, std::string_view component,
                        std::string_view message) {
    std::string line;
    line.reserve(32 + component.size() + message.size());
    append_number(line, monotonic_ms / 1000);
    line.push_back('.');
    // 12007 ms is written as 12.007; without the padding it would read 12.7.
    append_number(line, monotonic_ms % 1000, 3);
    line.push_back(' ');
    line += level_word(level);
    line.push_back(' ');
    line += component;
    line += ": ";
    const std::size_t start = line.size();
    line += message;
    // One record has to stay one line, so line breaks in the message become spaces before the
    // closing newline is added.
    std::replace(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), '\n', ' ');
    std::replace(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), '\r', ' ');
    line.push_back('\n');
    return line;
}

std::string milliseconds_text(std::int64_t ms) {
    std::string text;
    append_number(text, ms);
    text += " ms";
    return text;
}

namespace detail {

void write_line(Level level, std::string_view component, std::string_view message) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::string line = format_line(now.count(), level, component, message);
    // At most PIPE_BUF bytes, which a pipe with room takes whole.
    constexpr std::size_t longest = 4096;
    if (line.size() > longest) {
        // A 5000-byte line keeps its first 4095 bytes, and the newline brings it to 4096.
        line.resize(longest - 1);
        line.push_back('\n');
    }
    const std::lock_guard lock(write_mutex);
    if (!write_without_blocking(output_fd.load(std::memory_order_relaxed), line)) {
        dropped_lines.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace detail

}  // namespace gustwick::logging
