/*
 * Runs the simulator on one thread around a single poll() call. Each round runs due timers, then a
 * limited number of bus messages, then asks stop(), and only then polls the bus, the stop source
 * and the watched descriptors. A stop signal ends the loop before the watches' callbacks of that
 * round run. Watches are kept by id, and add_to() remembers the polled ids so that dispatch() can
 * match results to them by position.
 */
#include "sim/event_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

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
    // Rounding down would turn the last 300 microseconds into a timeout of 0, and the loop would
    // spin until the timer was due; rounded up it sleeps 1 ms.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stop_set();
    // Blocking comes first: an unblocked signal would take its default action and end the process
    // instead of waiting in the descriptor.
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
    // The descriptor does not block, so with no signal waiting the read fails and the result is 0.
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd_, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

DescriptorWatches::Watch::Watch(Watch&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

DescriptorWatches::Watch& DescriptorWatches::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        // The watch held so far ends here; otherwise its entry would stay with nobody left to
        // remove it.
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

DescriptorWatches::Watch::~Watch() {
    reset();
}

void DescriptorWatches::Watch::reset() {
    if (owner_ != nullptr) {
        owner_->entries_.erase(id_);
        owner_ = nullptr;
    }
}

DescriptorWatches::Watch DescriptorWatches::watch(int fd, short events,
                                                  std::function<void(short revents)> ready) {
    // Ids count up and are not reused, so an id remembered from the last poll cannot match a watch
    // added since.
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{fd, events, std::move(ready)});
    return Watch(this, id);
}

void DescriptorWatches::add_to(std::vector<pollfd>& fds) {
    polled_.clear();
    for (const auto& [id, entry] : entries_) {
        fds.push_back({entry.fd, entry.events, 0});
        polled_.push_back(id);
    }
}

void DescriptorWatches::dispatch(std::span<const pollfd> polled) {
    const std::vector<std::uint64_t> ids = std::exchange(polled_, {});
    for (std::size_t i = 0; i < ids.size() && i < polled.size(); ++i) {
        if (polled[i].revents == 0) {
            continue;
        }
        // An earlier callback may have ended this watch.
        const auto it = entries_.find(ids[i]);
        if (it != entries_.end()) {
            // The callback runs from a copy because it may end its own watch, which destroys the
            // stored function while it is running.
            const auto ready = it->second.ready;
            ready(polled[i].revents);
        }
    }
}

int run_event_loop(platform::dbus::Connection& bus, TimerQueue& timers, EventLog& log,
                   DescriptorWatches& watches, const StopSource& signals,
                   const std::function<bool()>& stop) {
    for (;;) {
        timers.advance_to(Clock::now());
        int budget = dispatch_budget;
        while (budget > 0 && bus.process()) {
            --budget;
        }
        if (stop()) {
            return 0;
        }

        // A spent budget means more messages may be waiting, so poll() only looks and does not
        // sleep.
        int timeout = budget == 0 ? 0 : bus.poll_timeout_ms();
        if (const auto due = timers.next_due()) {
            const int until_due = poll_timeout(Clock::now(), *due);
            // A negative timeout means no limit and would win the minimum: with -1 from the bus
            // and 20 ms to the next timer, the result must be 20.
            timeout = timeout < 0 ? until_due : std::min(timeout, until_due);
        }
        if (timeout != 0) {
            // About to sleep: readers of the log see everything up to now.
            log.flush();
        }
        std::vector<pollfd> fds = {
            {bus.fd(), bus.events(), 0},
            {signals.fd(), POLLIN, 0},
        };
        watches.add_to(fds);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            if (const int signal = signals.take(); signal != 0) {
                return signal;
            }
        }
        // The first two entries are the bus and the stop source; skipping them lines the rest up
        // with the ids from add_to().
        watches.dispatch(std::span<const pollfd>(fds).subspan(2));
    }
}

}  // namespace gustwick::sim
