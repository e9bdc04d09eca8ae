/*
 * Lets one thread sleep until another posts a closure, a stop is raised or a limit passes. The
 * pipe carries only wake-ups; the closures themselves lie in events_ under mutex_.
 */
#include "gustwick/platform/corebluetooth/event_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace gustwick::platform::corebluetooth {

EventQueue::EventQueue(stopping::StopGate& gate) : gate_(gate) {
    if (::pipe(pipe_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (int fd : pipe_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

EventQueue::~EventQueue() {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void EventQueue::on_posted() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(pipe_[1], &byte, 1);
}

void EventQueue::wait_once(Deadline limit) {
    {
        const std::lock_guard lock(mutex_);
        // Nothing to sleep for while closures are queued; the caller runs them.
        if (!events_.empty()) return;
    }
    int timeout_ms = -1;
    if (limit) {
        // Rounded up, so 0.4 ms left sleeps 1 ms instead of spinning with a zero timeout. One
        // sleep is capped at 60000 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - gate_.now());
        timeout_ms =
            left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {gate_.watch_fd(), POLLIN, 0}};
    // Without a stop descriptor only the pipe is polled.
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    if (::poll(fds, count, timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
        char drain[64];
        while (::read(pipe_[0], drain, sizeof drain) > 0) {
        }
    }
}

}  // namespace gustwick::platform::corebluetooth
