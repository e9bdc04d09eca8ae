// The simulator's single-threaded loop: the bus connection's descriptor
// (with sd-bus's own timeout), the timer queue, watched descriptors, and
// SIGTERM/SIGINT.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "gustwick/platform/dbus/connection.h"
#include "sim/event_log.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

// What ends the loop from outside: a descriptor that turns readable, and
// what it says once it has (a signal number; 0 to go on).
class StopSource {
public:
    virtual int fd() const = 0;
    virtual int take() const = 0;

protected:
    ~StopSource() = default;
};

// SIGTERM and SIGINT as a readable descriptor. They stay blocked for the
// process while the object lives, so they only ever end the loop.
class StopSignals final : public StopSource {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const override { return fd_; }
    // The signal that arrived, 0 if none did.
    int take() const override;

private:
    int fd_ = -1;
};

// Descriptors watched besides the bus (an acquired notify socket): a
// callback runs from the loop as soon as poll() reports one of the events
// asked for, or a hang-up or error, as BlueZ's main loop notices them.
class DescriptorWatches {
public:
    // Ends its watch when it goes.
    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        ~Watch();
        void reset();

    private:
        friend class DescriptorWatches;
        Watch(DescriptorWatches* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        DescriptorWatches* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    DescriptorWatches() = default;
    DescriptorWatches(const DescriptorWatches&) = delete;
    DescriptorWatches& operator=(const DescriptorWatches&) = delete;

    // `ready` gets poll()'s revents; it may end or add watches. A
    // descriptor that stays hung up keeps being reported until its watch
    // ends.
    [[nodiscard]] Watch watch(int fd, short events, std::function<void(short revents)> ready);

    // The loop's side: appends the descriptors to poll, then hands over
    // what poll() reported for them (the same entries, in order).
    void add_to(std::vector<pollfd>& fds);
    void dispatch(std::span<const pollfd> polled);

private:
    struct Entry {
        int fd;
        short events;
        std::function<void(short)> ready;
    };
    std::map<std::uint64_t, Entry> entries_;
    std::vector<std::uint64_t> polled_;
    std::uint64_t next_id_ = 1;
};

// Dispatches the bus, runs due timers and the watches' callbacks until
// `stop()` is true or `signals` gives a signal; flushes the log before
// every sleep. `stop()` runs on the loop's thread between rounds. Returns the signal that ended the
// loop, or 0. Throws platform::dbus::Error when the bus fails.
int run_event_loop(platform::dbus::Connection& bus, TimerQueue& timers, EventLog& log,
                   DescriptorWatches& watches, const StopSource& signals,
                   const std::function<bool()>& stop);

}  // namespace gustwick::sim
