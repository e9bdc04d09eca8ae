/*
 * Formats times, bytes and free text for log lines, each function on its own and without shared
 * state.
 */
#include "sim/log_text.h"

#include <charconv>

namespace gustwick::sim {

std::string format_timestamp(TimePoint time) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // 12000345 microseconds split into 12 and 345. to_chars writes 345 without leading zeros, so
    // three are put in front to give 12.000345.
    const auto whole = micros / 1'000'000;
    const auto fraction = micros % 1'000'000;
    char text[32];
    // to_chars adds no terminating null; the returned end pointer marks where the text stops.
    char* end = std::to_chars(text, text + sizeof text, whole).ptr;
    *end++ = '.';
    char digits[8];
    char* digits_end = std::to_chars(digits, digits + sizeof digits, fraction).ptr;
    const auto width = digits_end - digits;
    for (auto i = width; i < 6; ++i) {
        *end++ = '0';
    }
    for (char* d = digits; d != digits_end; ++d) {
        *end++ = *d;
    }
    return std::string(text, end);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return "-";
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first: 0x3f becomes "3f".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string log_word(std::string_view text) {
    // Empty text counts as not plain and comes out as "", so the word stays visible in the line.
    const bool plain = !text.empty() && text.find_first_of(" \t\r\n\"\\") == std::string_view::npos;
    if (plain) {
        return std::string(text);
    }
    std::string word = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            word += '\\';
        }
        // A line feed becomes a space, since it would otherwise break the log line in two.
        word += c == '\n' ? ' ' : c;
    }
    word += '"';
    return word;
}

}  // namespace gustwick::sim
