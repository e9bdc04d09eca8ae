// The one poll() of the Bus's waits: the bus connection's descriptor, the
// stop request's pipe, and the descriptors watched for the Bus's users (a
// notification socket). After the poll, the handler of each watched
// descriptor that is ready runs once, through the caller's runner, which
// decides what happens to what the handler throws. A handler may end its
// own watch or another's meanwhile.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gustwick/platform/bluez/bus_clock.h"

namespace gustwick::platform::bluez {

class EventLoop {
public:
    using FdHandler = std::function<void(short revents)>;
    using Runner = std::function<void(const FdHandler& handler, short revents)>;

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

    // Blocks until a descriptor is ready, the stop pipe (`stop_fd`, negative:
    // none) is readable, or the earlier of `deadline` and the bus's own
    // timeout passes; then runs the ready watches' handlers. May return
    // early (EINTR): the caller looks again.
    void wait(const std::optional<BusDescriptor>& bus, int stop_fd,
              std::optional<Clock::time_point> deadline, const Runner& run);

private:
    struct Watched {
        std::uint64_t id;
        int fd;
        std::shared_ptr<FdHandler> ready;  // kept alive while it runs
    };

    std::vector<Watched> watched_;
    std::vector<pollfd> poll_set_;  // reused by every wait
    std::uint64_t next_id_ = 1;
};

}  // namespace gustwick::platform::bluez
