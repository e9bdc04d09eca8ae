// Which received method calls misbehave: the scenario's fail, hang and
// delay rules applied to numbered calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

struct CallDecision {
    // abort: Connect goes as far as Connected, then fails with error_text.
    enum class Outcome { proceed, fail, hang, abort };
    Outcome outcome = Outcome::proceed;
    std::string error_name;  // fail
    std::string error_text;  // fail, abort
    Duration delay{};        // before the call is handled or failed
};

// Calls of the characteristic methods are numbered per link (the k-th
// write of a connection); all others per simulator run.
bool numbered_per_link(std::string_view method);

// Numbers calls by method, from 1.
class CallCounts {
public:
    std::uint64_t next(std::string_view method);

private:
    std::map<std::string, std::uint64_t, std::less<>> counts_;
};

class CallRules {
public:
    explicit CallRules(std::vector<CallRule> rules);

    // The fate of call number `number` of `method`. Every matching delay rule
    // adds its delay; the first matching fail, hang or abort rule decides. Rules
    // that apply use up one of their `times`.
    CallDecision decide(std::string_view method, std::uint64_t number);

private:
    struct Entry {
        CallRule rule;
        std::uint64_t used = 0;
    };
    std::vector<Entry> entries_;
};

}  // namespace gustwick::sim
