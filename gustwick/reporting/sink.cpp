#include "gustwick/reporting/sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace gustwick::reporting {
namespace {

void put_line(std::string& line, std::string_view message) {
    line.assign(message);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    line.push_back('\n');
}

// Writes all of `data`, retrying partial writes and interrupted calls.
// Gives up on any other error: nobody can be told. Returns false when the
// reader is gone for good.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
#ifdef _WIN32
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1U << 30));
        const int written = ::_write(fd, data, static_cast<unsigned>(chunk));
#else
        const ssize_t written = ::write(fd, data, size);
#endif
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
#ifdef _WIN32
            const unsigned long os_error = _doserrno;
#else
            const unsigned long os_error = 0;
#endif
            return !reader_gone(error, os_error);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool reader_gone(int errno_value, unsigned long os_error) {
    constexpr unsigned long error_broken_pipe = 109;
    constexpr unsigned long error_no_data = 232;
    if (errno_value == EPIPE) return true;
    return errno_value == EINVAL && (os_error == error_no_data || os_error == error_broken_pipe);
}

std::string stdout_line(std::string_view message) {
    std::string line;
    put_line(line, message);
    return line;
}

LineSink::LineSink(int fd, PostMessage post_message, OnClosed on_closed)
    : fd_(fd), post_message_(std::move(post_message)), on_closed_(std::move(on_closed)) {
#ifdef _WIN32
    // Lines end in a bare line feed on every platform; text mode would add CR.
    ::_setmode(fd_, _O_BINARY);
#endif
}

void LineSink::send(std::string_view message) {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
        put_line(line_, message);
        if (!write_all(fd_, line_.data(), line_.size())) {
            closed_ = true;
            if (on_closed_) on_closed_();
        }
    }
    if (post_message_) post_message_(message);
}

}  // namespace gustwick::reporting
