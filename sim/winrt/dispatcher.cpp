/*
 * Keeps one timeline of tasks, keyed by due time and then by a running number, and one thread that
 * takes the first task once its time has come. That thread runs the task itself, or hands it to
 * the next worker's queue when there is a pool. One mutex guards timeline and queues, and it is
 * released while a task runs so that the task can schedule more.
 */
#include "sim/winrt/dispatcher.h"

namespace gustwick::sim::winrt {

Dispatcher::Dispatcher(unsigned threads) {
    if (threads > 1) {
        // Sized before the first worker starts, because workers index it and a later resize would
        // move the queues under them.
        dealt_.resize(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this, i] { run_worker(i); });
        }
    }
    thread_ = std::thread([this] { run(); });
}

Dispatcher::~Dispatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    dealt_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& worker : workers_) worker.join();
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
            changed_.wait_until(lock, first->first.first);
            continue;
        }
        Task task = std::move(first->second);
        tasks_.erase(first);
        if (!workers_.empty()) {
            dealt_[next_worker_].push_back(std::move(task));
            // With three workers the turns go 0, 1, 2, 0.
            next_worker_ = (next_worker_ + 1) % dealt_.size();
            dealt_changed_.notify_all();
            continue;
        }
        lock.unlock();
        task();  // tasks catch what they throw: nothing crosses into the runtime's caller
        lock.lock();
    }
}

void Dispatcher::run_worker(std::size_t index) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (dealt_[index].empty()) {
            dealt_changed_.wait(lock);
            continue;
        }
        Task task = std::move(dealt_[index].front());
        dealt_[index].pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace gustwick::sim::winrt
