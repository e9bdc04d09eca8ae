// What scans reported, by key, bounded: among many devices around (a busy
// place, days of running, private addresses that rotate) only the
// `capacity` keys heard most recently are kept; one that was not heard for
// longer is let go, as if never seen.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace gustwick::platform {

inline constexpr std::size_t seen_capacity = 1024;

template <class Key, class Value>
class RecentlySeen {
public:
    explicit RecentlySeen(std::size_t capacity = seen_capacity)
        : capacity_(capacity < 1 ? 1 : capacity) {}

    // The entry of `key`, now the most recently heard. A new one starts as
    // Value{}; when the list is full the oldest entry is let go first, and
    // moved into `let_go` when one is given.
    Value& heard(const Key& key, std::optional<Value>* let_go = nullptr) {
        auto known = entries_.find(key);
        if (known != entries_.end()) {
            recency_.splice(recency_.begin(), recency_, known->second.recency);
            return known->second.value;
        }
        if (entries_.size() >= capacity_) {
            const auto oldest = entries_.find(recency_.back());
            if (let_go != nullptr) *let_go = std::move(oldest->second.value);
            entries_.erase(oldest);
            recency_.pop_back();
        }
        recency_.push_front(key);
        return entries_.emplace(key, Entry{Value{}, recency_.begin()}).first->second.value;
    }

    // The entry of `key`, if it is kept; its place in the order stays.
    Value* find(const Key& key) {
        const auto known = entries_.find(key);
        return known != entries_.end() ? &known->second.value : nullptr;
    }
    const Value* find(const Key& key) const {
        const auto known = entries_.find(key);
        return known != entries_.end() ? &known->second.value : nullptr;
    }

    // Calls `visit` with every value, then forgets them all.
    template <class Visit>
    void clear(Visit&& visit) {
        for (auto& entry : entries_) visit(entry.second.value);
        entries_.clear();
        recency_.clear();
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Value value;
        typename std::list<Key>::iterator recency;
    };
    std::size_t capacity_;
    std::map<Key, Entry> entries_;
    std::list<Key> recency_;  // most recently heard first
};

}  // namespace gustwick::platform
