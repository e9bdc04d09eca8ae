#include "gustwick/platform/bluez/event_loop.h"

#include <algorithm>
#include <utility>

namespace gustwick::platform::bluez {

std::uint64_t EventLoop::watch(int fd, FdHandler ready) {
    const std::uint64_t id = next_id_++;
    watched_.push_back({id, fd, std::make_shared<FdHandler>(std::move(ready))});
    return id;
}

void EventLoop::unwatch(std::uint64_t id) {
    std::erase_if(watched_, [id](const Watched& watched) { return watched.id == id; });
}

std::uint64_t EventLoop::defer(Task task, std::optional<Clock::time_point> due) {
    const std::uint64_t id = next_id_++;
    deferred_.push_back({id, due, std::move(task)});
    return id;
}

void EventLoop::cancel(std::uint64_t id) {
    std::erase_if(deferred_, [id](const Deferred& entry) { return entry.id == id; });
}

void EventLoop::run_tasks_due() {
    while (!deferred_.empty()) {
        const auto now = Clock::now();
        auto it = std::find_if(deferred_.begin(), deferred_.end(), [now](const Deferred& entry) {
            return !entry.due || now >= *entry.due;
        });
        if (it == deferred_.end()) return;
        // Out of the list before it runs: a task may defer again, or cancel others.
        const Task task = std::move(it->task);
        deferred_.erase(it);
        task();
    }
}

void EventLoop::wait(const std::optional<BusDescriptor>& bus, int stop_fd,
                     std::optional<Clock::time_point> deadline, const Runner& run) {
    if (tasks_ == Tasks::wake && !deferred_.empty()) {
        const auto now = Clock::now();
        for (const Deferred& entry : deferred_) {
            const auto due = entry.due.value_or(now);  // none: due at once
            if (!deadline || due < *deadline) deadline = due;
        }
    }
    int timeout_ms = -1;
    if (deadline) {
        const auto left = std::chrono::ceil<Milliseconds>(*deadline - Clock::now());
        timeout_ms = static_cast<int>(std::max<Milliseconds::rep>(0, left.count()));
    }
    // The bus first, the stop request's pipe (when there is one to watch)
    // second, then the watched descriptors. poll() skips a negative one.
    std::vector<pollfd>& descriptors = poll_set_;
    descriptors.assign({{-1, 0, 0}, {stop_fd, POLLIN, 0}});
    for (const Watched& watched : watched_) descriptors.push_back({watched.fd, POLLIN, 0});
    if (bus) {
        if (bus->timeout_ms >= 0 && (timeout_ms < 0 || bus->timeout_ms < timeout_ms)) {
            timeout_ms = bus->timeout_ms;
        }
        descriptors[0] = {bus->fd, bus->events, 0};
    }
    // EINTR or not, the caller's loop comes round again.
    if (::poll(descriptors.data(), descriptors.size(), timeout_ms) <= 0) return;
    std::vector<std::pair<std::uint64_t, short>> ready;
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        const short revents = descriptors[i + 2].revents;
        if (revents != 0) ready.emplace_back(watched_[i].id, revents);
    }
    for (const auto& [id, revents] : ready) {
        // A handler may end its own watch or another's.
        auto it = std::find_if(watched_.begin(), watched_.end(),
                               [id](const Watched& watched) { return watched.id == id; });
        if (it == watched_.end()) continue;
        const std::shared_ptr<FdHandler> handler = it->ready;
        run(*handler, revents);
    }
}

}  // namespace gustwick::platform::bluez
