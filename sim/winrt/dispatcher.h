// The simulated runtime's own thread: every event, notification and
// completion of an asynchronous operation runs here, as the real runtime
// delivers them from its thread pool, never on the thread that made the
// call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace gustwick::sim::winrt {

class Dispatcher {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    Dispatcher();
    // Ends the thread after the task under way; pending tasks are dropped.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // From any thread. Tasks due at the same time run in the order given.
    void at(Clock::time_point when, Task task);
    void after(Clock::duration delay, Task task) { at(Clock::now() + delay, std::move(task)); }
    void post(Task task) { at(Clock::now(), std::move(task)); }

    bool on_own_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace gustwick::sim::winrt
