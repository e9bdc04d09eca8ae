/*
 * Keeps tasks in a map sorted by due time and then by a running number, so the front is the next
 * one due, and runs them on the thread that calls advance_to().
 */
#include "sim/timer_queue.h"

#include <vector>

namespace gustwick::sim {

Duration seconds(double value) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

void TimerQueue::schedule(const void* owner, TimePoint when, Task task) {
    entries_.emplace(Key{when, next_sequence_++}, Entry{owner, std::move(task)});
}

// The map is sorted by time, not by owner, so this looks at all entries.
void TimerQueue::cancel(const void* owner) {
    std::erase_if(entries_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

bool TimerQueue::has_tasks(const void* owner) const {
    for (const auto& [key, entry] : entries_) {
        if (entry.owner == owner) {
            return true;
        }
    }
    return false;
}

std::optional<TimePoint> TimerQueue::next_due() const {
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.begin()->first.first;
}

void TimerQueue::advance_to(TimePoint now) {
    if (now > now_) {
        now_ = now;
    }
    // Keys are collected first because a running task may add or erase entries, which could
    // invalidate an iterator held across the call.
    std::vector<Key> due;
    for (const auto& [key, entry] : entries_) {
        if (key.first > now_) {
            break;
        }
        due.push_back(key);
    }
    for (const Key& key : due) {
        // An earlier task may have cancelled this one.
        auto node = entries_.extract(key);
        // The extracted node keeps the task alive while it runs, even if the task cancels its own
        // owner.
        if (!node.empty()) {
            node.mapped().task();
        }
    }
}

}  // namespace gustwick::sim
