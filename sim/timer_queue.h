// Timers of the single-threaded loop. The queue's time is whatever the loop
// last said it is (advance_to), so tests drive it in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace gustwick::sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Scenario seconds as a clock duration.
Duration seconds(double value);

class TimerQueue {
public:
    using Task = std::function<void()>;

    explicit TimerQueue(TimePoint now = TimePoint{}) : now_(now) {}
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    TimePoint now() const { return now_; }

    // Runs `task` once the time reaches `when`. Tasks due at the same time
    // run in the order they were scheduled. `owner` tags the task for
    // cancel().
    void schedule(const void* owner, TimePoint when, Task task);

    // Drops every pending task of `owner`.
    void cancel(const void* owner);
    bool has_tasks(const void* owner) const;

    std::optional<TimePoint> next_due() const;

    // Sets the time (never backwards) and runs the tasks that were due by
    // then when the call began; tasks they schedule for now or earlier run
    // at the next call, so a task that re-arms itself at once cannot starve
    // the loop.
    void advance_to(TimePoint now);

private:
    using Key = std::pair<TimePoint, std::uint64_t>;
    struct Entry {
        const void* owner;
        Task task;
    };

    TimePoint now_;
    std::uint64_t next_sequence_ = 0;
    std::map<Key, Entry> entries_;
};

// Tasks that belong to one owner and are cancelled with it. Not movable: the
// group's address is its tag.
class TaskGroup {
public:
    explicit TaskGroup(TimerQueue& queue) : queue_(queue) {}
    ~TaskGroup() { cancel(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void at(TimePoint when, TimerQueue::Task task) { queue_.schedule(this, when, std::move(task)); }
    void after(Duration delay, TimerQueue::Task task) { at(now() + delay, std::move(task)); }
    void cancel() { queue_.cancel(this); }
    bool pending() const { return queue_.has_tasks(this); }
    TimePoint now() const { return queue_.now(); }

private:
    TimerQueue& queue_;
};

}  // namespace gustwick::sim
