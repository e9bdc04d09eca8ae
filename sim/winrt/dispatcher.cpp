/*
 * Runs timed tasks one by one on a thread that the constructor starts and the destructor joins;
 * callers change the state under the mutex and then wake it.
 */
#include "sim/winrt/dispatcher.h"

namespace gustwick::sim::winrt {

// thread_ is the last member, so the others exist when run() begins.
Dispatcher::Dispatcher() : thread_([this] { run(); }) {}

Dispatcher::~Dispatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Dispatcher::at(Clock::time_point when, Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.emplace(std::make_pair(when, sequence_++), std::move(task));
    }
    changed_.notify_all();
}

void Dispatcher::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = tasks_.begin();
        if (first->first.first > Clock::now()) {
            // Also wakes when at() adds a task, and the loop then looks at the front again.
            changed_.wait_until(lock, first->first.first);
            continue;
        }
        Task task = std::move(first->second);
        tasks_.erase(first);
        // Unlocked so that the task itself may call at().
        lock.unlock();
        task();  // tasks catch what they throw: nothing crosses into the runtime's caller
        lock.lock();
    }
}

}  // namespace gustwick::sim::winrt
