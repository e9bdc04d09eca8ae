#include "gustwick/reporting/sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "gustwick/reporting/stdout_line.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#undef PostMessage  // windows.h's macro; ours is LineSink::PostMessage

#include <chrono>
#include <thread>
#else
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gustwick::reporting {
namespace {

enum class Written { whole, gone, given_up };

#ifndef _WIN32
// Waits until `fd` has room for a write of PIPE_BUF bytes, or until a stop
// is requested (`stop_fd` readable) while it has none. An error or a
// hang-up is left to the write to tell.
bool room_before_stop(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // let the write tell
        if ((fds[0].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return true;
        }
        if (fds[0].revents != 0) return true;
        if (fds[1].revents != 0) return false;
    }
}

// Whether a write to `fd` can wait for a reader: a pipe, a socket or a
// terminal can; a regular file or a block device never does.
bool can_wait_for_reader(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return true;
    return !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
}
#endif

// Writes all of `data`, retrying partial writes and interrupted calls.
// Gives up on any other error: nobody can be told.
Written write_all(int fd, const char* data, std::size_t size, [[maybe_unused]] int stop_fd) {
    while (size > 0) {
#ifdef _WIN32
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1U << 30));
        const int written = ::_write(fd, data, static_cast<unsigned>(chunk));
#else
        std::size_t chunk = size;
        if (stop_fd >= 0) {
            if (!room_before_stop(fd, stop_fd)) return Written::given_up;
            chunk = std::min<std::size_t>(size, PIPE_BUF);
        }
        const ssize_t written = ::write(fd, data, chunk);
#endif
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
#ifdef _WIN32
            const unsigned long os_error = _doserrno;
#else
            const unsigned long os_error = 0;
#endif
            if (reader_gone(error, os_error)) return Written::gone;
#ifdef _WIN32
            if (os_error == ERROR_OPERATION_ABORTED) return Written::given_up;  // the stop
#endif
            return Written::whole;  // dropped: nobody to tell
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return Written::whole;
}

}  // namespace

bool reader_gone(int errno_value, unsigned long os_error) {
    constexpr unsigned long error_broken_pipe = 109;
    constexpr unsigned long error_no_data = 232;
    constexpr unsigned long error_pipe_not_connected = 233;
    if (errno_value == EPIPE || errno_value == EBADF) return true;
    return errno_value == EINVAL && (os_error == error_no_data || os_error == error_broken_pipe ||
                                     os_error == error_pipe_not_connected);
}

LineSink::LineSink(int fd, PostMessage post_message, OnClosed on_closed,
                   [[maybe_unused]] const stopping::StopRequest* stop)
    : fd_(fd),
      post_message_(std::move(post_message)),
      on_closed_(std::move(on_closed))
#ifndef _WIN32
      ,
      stop_fd_(stop != nullptr && fd >= 0 && can_wait_for_reader(fd) ? stop->fd() : -1)
#else
      ,
      stop_(stop)
#endif
{
#ifdef _WIN32
    if (stop_ != nullptr) waker_ = stop_->on_request([this] { cancel_write(); });
#endif
    closed_ = fd_ < 0;
#ifdef _WIN32
    // Lines end in a bare line feed on every platform; text mode would add CR.
    if (fd_ >= 0) ::_setmode(fd_, _O_BINARY);
#endif
}

void LineSink::send(std::string_view message) {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
        put_stdout_line(line_, message);
#ifndef _WIN32
        const Written written = write_all(fd_, line_.data(), line_.size(), stop_fd_);
#else
        Written written = Written::given_up;
        {
            const std::lock_guard writer(writer_mutex_);
            if (stop_ != nullptr) {
                writer_ = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
            }
        }
        // Checked once writer_ is set: a stop from now on cancels this write.
        if (stop_ == nullptr || !stop_->requested()) {
            written = write_all(fd_, line_.data(), line_.size(), -1);
        }
        {
            const std::lock_guard writer(writer_mutex_);
            if (writer_ != nullptr) ::CloseHandle(std::exchange(writer_, nullptr));
        }
#endif
        if (written != Written::whole) closed_ = true;
        if (written == Written::gone && on_closed_) on_closed_();
    }
    if (post_message_) post_message_(message);
}

#ifdef _WIN32
void LineSink::cancel_write() {
    // A write that is about to start is not under way yet: ask again until
    // it is, or until it has ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        {
            const std::lock_guard writer(writer_mutex_);
            if (writer_ == nullptr || ::CancelSynchronousIo(writer_)) return;
        }
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
#endif

}  // namespace gustwick::reporting
