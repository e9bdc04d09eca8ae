// A request from outside to stop the program: a signal (SIGTERM, SIGINT,
// SIGHUP) on POSIX, a console event on Windows, or standard output closed
// under us (the host is gone).
//
// Raising it only records its cause and wakes whatever watches it: on POSIX
// one byte written to a self-pipe whose read end the facility's waits poll
// next to their own descriptors, on Windows the registered wakers. All the
// work of stopping happens on the cycle's thread, in those waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace gustwick::stopping {

class StopRequest {
public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // Records `cause` (a signal number, or a console event's number plus
    // one) and wakes the watchers. Returns false, changing nothing, when a
    // stop was requested already. Async-signal-safe on POSIX.
    bool request(int cause) noexcept;
    bool requested() const noexcept { return cause_.load(std::memory_order_acquire) != none; }
    // The cause of the first request; 0 before it.
    int cause() const noexcept;

#ifndef _WIN32
    // Readable from the first request on.
    int fd() const noexcept {
        return fds_[0];
    }
#else
    // Runs `wake` on the requesting thread when a stop is requested (at
    // once if it was already) until the returned registration ends. Wakers
    // must be quick and must not throw.
    class Waker {
    public:
        Waker() = default;
        Waker(Waker&& other) noexcept;
        Waker& operator=(Waker&& other) noexcept;
        ~Waker();

    private:
        friend class StopRequest;
        Waker(const StopRequest* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        void reset() noexcept;
        const StopRequest* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Waker on_request(std::function<void()> wake) const;
#endif

private:
    static constexpr int none = -1;
    static_assert(std::atomic<int>::is_always_lock_free);
    std::atomic<int> cause_{none};
#ifndef _WIN32
    int fds_[2] = {-1, -1};
#else
    // Watchers, not the request's state: registering one changes nothing.
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::uint64_t, std::function<void()> > > wakers_;
    mutable std::uint64_t next_waker_ = 1;
#endif
};

// Routes the host's ways of ending the program to `request` while it lives,
// and restores what was there before when it ends. One at a time per process.
//
// POSIX: SIGTERM, SIGINT and SIGHUP raise the request with the signal's
// number; SIGPIPE is ignored, so that a closed standard output shows as
// EPIPE to the sink (which raises the request itself) and a closed standard
// error only loses log lines. A signal that arrives when a stop is already
// under way ends the process at once by that signal's default action (a
// shell shows 128 + its number).
//
// Windows: a console control handler. Ctrl-C and Ctrl-Break raise the
// request and return; console close, logoff and shutdown raise it and then
// hold the handler (Windows ends the process as such a handler returns)
// until the program has released the radio and exits. A second event ends
// the process at once with status 0.
class StopSignals {
public:
    explicit StopSignals(StopRequest& request);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// The cause a closed standard output gives: SIGPIPE's number on POSIX.
int closed_output_cause();

// The exit status after a stop with `cause`: 128 + the signal on POSIX, 0 on
// Windows.
int exit_status(int cause);

}  // namespace gustwick::stopping
