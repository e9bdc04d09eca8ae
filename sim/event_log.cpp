#include "sim/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace gustwick::sim {

namespace {

constexpr std::size_t flush_threshold = 64 * 1024;

}  // namespace

std::string format_timestamp(TimePoint time) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    const auto whole = micros / 1'000'000;
    const auto fraction = micros % 1'000'000;
    char text[32];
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
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string log_word(std::string_view text) {
    const bool plain = !text.empty() && text.find_first_of(" \t\r\n\"\\") == std::string_view::npos;
    if (plain) {
        return std::string(text);
    }
    std::string word = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            word += '\\';
        }
        word += c == '\n' ? ' ' : c;
    }
    word += '"';
    return word;
}

EventLog::EventLog(const std::string& path, Now now) : now_(std::move(now)) {
    if (path.empty()) {
        fd_ = STDERR_FILENO;
        return;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open log " + path);
    }
    owned_ = true;
}

EventLog::EventLog(Sink sink, Now now) : now_(std::move(now)), sink_(std::move(sink)) {}

EventLog::~EventLog() {
    flush();
    if (owned_) {
        ::close(fd_);
    }
}

void EventLog::line(std::string_view kind, std::string_view details) {
    buffer_ += format_timestamp(now_());
    buffer_ += ' ';
    buffer_ += kind;
    if (!details.empty()) {
        buffer_ += ' ';
        buffer_ += details;
    }
    if (sink_) {
        sink_(buffer_);
        buffer_.clear();
        return;
    }
    buffer_ += '\n';
    if (buffer_.size() >= flush_threshold) {
        flush();
    }
}

void EventLog::flush() {
    std::size_t written = 0;
    while (written < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // a log that cannot be written must not stop the simulation
        }
        written += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

}  // namespace gustwick::sim
