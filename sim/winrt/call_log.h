// The calls that simulated objects receive, in order, from any thread, for
// tests that check a call sequence.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gustwick::sim::winrt {

class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace gustwick::sim::winrt
