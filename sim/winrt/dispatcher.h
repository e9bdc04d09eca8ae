// The simulated runtime's own threads: every event, notification and
// completion of an asynchronous operation runs here, as the real runtime
// delivers them from its thread pool, never on the thread that made the
// call.
//
// With one thread, tasks run one at a time in the order they are due. With
// a pool of several, as Windows' thread pool does, due tasks are dealt to
// the pool's threads in turn: they may run at the same time, and one due
// later may run before one due earlier.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace gustwick::sim::winrt {

class Dispatcher {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    explicit Dispatcher(unsigned threads = 1);
    // Ends the threads after the tasks under way; pending tasks are dropped.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // From any thread. Tasks due at the same time are dealt in the order given.
    void at(Clock::time_point when, Task task);
    void after(Clock::duration delay, Task task) { at(Clock::now() + delay, std::move(task)); }
    void post(Task task) { at(Clock::now(), std::move(task)); }

private:
    // Takes due tasks off the timeline; runs them, or deals them to the pool.
    void run();
    void run_worker(std::size_t index);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    // The pool, when there is one: each thread's dealt tasks.
    std::vector<std::deque<Task>> dealt_;
    std::size_t next_worker_ = 0;
    std::condition_variable dealt_changed_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace gustwick::sim::winrt
