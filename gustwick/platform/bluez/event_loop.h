// The one poll() of the Bus's waits, and the one owner of their time: the
// bus connection's descriptor, the stop request's pipe, the descriptors
// watched for the Bus's users (a notification socket), and the deferred
// tasks, each due at once or at a time of its own. The poll's timeout is
// the earliest of the wait's deadline, the connection's own timeout and the
// first task's due time. After the poll, the handler of each watched
// descriptor that is ready runs once, through the caller's runner, which
// decides what happens to what the handler throws. A handler may end its
// own watch or another's meanwhile. Tasks run only when the caller asks
// (run_due_tasks()).
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gustwick/platform/bluez/bus_clock.h"

namespace gustwick::platform::bluez {

class EventLoop {
public:
    using FdHandler = std::function<void(short revents)>;
    using Runner = std::function<void(const FdHandler& handler, short revents)>;
    using Task = std::function<void()>;

    // What the bus connection asks to be polled for; none while no
    // connection is open.
    struct BusDescriptor {
        int fd;
        short events;
        int timeout_ms;  // the connection's own timeout (a pending call's); negative: none
    };

    // Watches `fd` until unwatch(id); it must outlive the watch.
    std::uint64_t watch(int fd, FdHandler ready);
    void unwatch(std::uint64_t id);
    bool watching() const { return !watched_.empty(); }

    // Keeps `task` until cancel(id) or until it runs: in the first
    // run_due_tasks() at or after `due` (none: the next one).
    std::uint64_t defer(Task task, std::optional<Clock::time_point> due);
    void cancel(std::uint64_t id);
    // Runs every task that is due, in the order they were deferred; one a
    // task defers and that is due runs too. What a task throws leaves, and
    // the tasks after it stay.
    void run_due_tasks() {
        if (!deferred_.empty()) run_tasks_due();
    }

    // Whether the waits wake when a task falls due: only those that run
    // them (ignore until set). Returns what it was before.
    enum class Tasks { wake, ignore };
    Tasks set_tasks(Tasks tasks) { return std::exchange(tasks_, tasks); }

    // Blocks until a descriptor is ready, the stop pipe (`stop_fd`, negative:
    // none) is readable, or the earliest of `deadline`, the bus's own timeout
    // and (as set_tasks() says) a task's due time passes; then runs the ready
    // watches' handlers. May return early (EINTR): the caller looks again.
    void wait(const std::optional<BusDescriptor>& bus, int stop_fd,
              std::optional<Clock::time_point> deadline, const Runner& run);

private:
    struct Watched {
        std::uint64_t id;
        int fd;
        std::shared_ptr<FdHandler> ready;  // kept alive while it runs
    };

    struct Deferred {
        std::uint64_t id;
        std::optional<Clock::time_point> due;
        Task task;
    };

    void run_tasks_due();

    std::vector<Watched> watched_;
    std::vector<Deferred> deferred_;  // in the order they were deferred
    std::vector<pollfd> poll_set_;    // reused by every wait
    std::uint64_t next_id_ = 1;
    Tasks tasks_ = Tasks::ignore;
};

}  // namespace gustwick::platform::bluez
