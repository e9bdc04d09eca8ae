/*
 * Builds timestamped lines in one buffer and passes them on in one of two ways. With a sink, each
 * line goes out at once without a newline; otherwise lines gather until flush() writes them to the
 * descriptor. Standard error is borrowed, so the destructor closes only a descriptor opened here.
 */
#include "sim/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace gustwick::sim {

namespace {

constexpr std::size_t flush_threshold = 64 * 1024;

}  // namespace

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
    // The size is checked after appending, so the buffer can pass 64 KiB by part of a line but no
    // line is split here.
    if (buffer_.size() >= flush_threshold) {
        flush();
    }
}

void EventLog::flush() {
    std::size_t written = 0;
    // A sink leaves the buffer empty, so the loop never touches fd_, which is still -1 then.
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
