/*
 * Caller and ticker thread share one mutex and one condition variable: first_action_done_ releases
 * start(), and cancelled_ ends the timed wait in run().
 */
#include "gustwick/waiting/repeat_timer.h"

namespace gustwick::waiting {

RepeatTimer::RepeatTimer(std::chrono::milliseconds interval, std::function<void()> action)
    : interval_(interval), action_(std::move(action)) {}

RepeatTimer::~RepeatTimer() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

void RepeatTimer::start() {
    std::unique_lock lock(mutex_);
    if (cancelled_ || thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
    // Waiting gives up the mutex, which run() needs to set the flag.
    wake_.wait(lock, [this] { return first_action_done_; });
}

void RepeatTimer::cancel() {
    {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

void RepeatTimer::run() {
    // The first action does not look at the flag: a started ticker acts at least once.
    action_();
    std::unique_lock lock(mutex_);
    first_action_done_ = true;
    wake_.notify_all();
    while (!wake_.wait_for(lock, interval_, [this] { return cancelled_; })) {
        // Unlocked during the action, so cancel() never waits for a slow one; the predicate sees
        // the flag before the next wait.
        lock.unlock();
        action_();
        lock.lock();
    }
}

}  // namespace gustwick::waiting
