#include "sim/event_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace gustwick::sim {

namespace {

// Messages dispatched before timers get their turn again.
constexpr int dispatch_budget = 64;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Milliseconds from now until `when`, rounded up, for poll().
int poll_timeout(TimePoint now, TimePoint when) {
    if (when <= now) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stop_set();
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigprocmask");
    }
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
}

StopSignals::~StopSignals() {
    ::close(fd_);
    const sigset_t set = stop_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignals::take() const {
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd_, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

int run_event_loop(dbus::Connection& bus, TimerQueue& timers, EventLog& log,
                   const StopSignals& signals, const std::function<bool()>& stop) {
    for (;;) {
        timers.advance_to(Clock::now());
        int budget = dispatch_budget;
        while (budget > 0 && bus.process()) {
            --budget;
        }
        if (stop()) {
            return 0;
        }

        int timeout = budget == 0 ? 0 : bus.poll_timeout_ms();
        if (const auto due = timers.next_due()) {
            const int until_due = poll_timeout(Clock::now(), *due);
            timeout = timeout < 0 ? until_due : std::min(timeout, until_due);
        }
        if (timeout != 0) {
            // About to sleep: readers of the log see everything up to now.
            log.flush();
        }
        pollfd fds[] = {
            {bus.fd(), bus.events(), 0},
            {signals.fd(), POLLIN, 0},
        };
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if ((fds[1].revents & POLLIN) != 0) {
            if (const int signal = signals.take(); signal != 0) {
                return signal;
            }
        }
    }
}

}  // namespace gustwick::sim
