// RepeatTimer: a ticker on a thread of its own.
//
// start() runs the action at once on the ticker's thread and returns when
// that first action is done (so the first message precedes whatever the
// caller does next), then the thread runs it again each time `interval`
// passes after the end of the previous action, until cancelled. cancel() sets the cancel flag and
// returns at once; it may be called any number of times, from any thread, in any state. A ticker
// cancelled before start() never runs its action; an action already under
// way when the flag is set completes.
//
// The destructor cancels and joins the thread. Joining is quick (the wait
// wakes on the flag) and guarantees that no ticker thread outlives the sink
// it writes to, even when the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace gustwick::waiting {

// What the waiting reports need of a ticker; RepeatTimer is the real one,
// tests substitute one that runs on a virtual clock.
class Ticker {
public:
    virtual ~Ticker() = default;
    virtual void start() = 0;   // at most once
    virtual void cancel() = 0;  // any time, any number of times, returns at once
};

class RepeatTimer final : public Ticker {
public:
    RepeatTimer(std::chrono::milliseconds interval, std::function<void()> action);
    ~RepeatTimer() override;
    RepeatTimer(const RepeatTimer&) = delete;
    RepeatTimer& operator=(const RepeatTimer&) = delete;

    void start() override;
    void cancel() override;

private:
    void run();

    const std::chrono::milliseconds interval_;
    const std::function<void()> action_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    bool first_action_done_ = false;
    std::thread thread_;
};

}  // namespace gustwick::waiting
