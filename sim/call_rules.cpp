/*
 * Numbers method calls and decides from the rules what happens to each. The caller gets a number
 * from CallCounts::next() and passes it to CallRules::decide(), which walks the rules in their
 * order. Each rule's count of uses lives on between calls, so every call should be decided just
 * once.
 */
#include "sim/call_rules.h"

namespace gustwick::sim {

bool numbered_per_link(std::string_view method) {
    return method == "WriteValue" || method == "ReadValue" || method == "StartNotify" ||
           method == "StopNotify" || method == "AcquireNotify";
}

std::uint64_t CallCounts::next(std::string_view method) {
    auto it = counts_.find(method);
    if (it == counts_.end()) {
        // A new method starts at 0 and the increment below makes its first call number 1.
        it = counts_.emplace(std::string(method), 0).first;
    }
    return ++it->second;
}

CallRules::CallRules(std::vector<CallRule> rules) {
    for (CallRule& rule : rules) {
        entries_.push_back(Entry{std::move(rule)});
    }
}

CallDecision CallRules::decide(std::string_view method, std::uint64_t number) {
    CallDecision decision;
    for (Entry& entry : entries_) {
        const CallRule& rule = entry.rule;
        // Zero in `at` or `times` means no limit. With after 1 and times 2, call 1 fails 1 > 1,
        // calls 2 and 3 match, and call 4 finds used at 2.
        const bool matches = rule.method == method && number > rule.after &&
                             (rule.at == 0 || number == rule.at) &&
                             (rule.times == 0 || entry.used < rule.times);
        if (!matches) {
            continue;
        }
        // Rules behind the one that decides are not reached, so they keep their remaining times.
        ++entry.used;
        switch (rule.action) {
            case RuleAction::delay:
                decision.delay += seconds(rule.delay);
                // Leaves only the switch; the loop goes on to later rules. The returns below end
                // it, and the decision keeps the delay added so far.
                break;
            case RuleAction::fail:
                decision.outcome = CallDecision::Outcome::fail;
                decision.error_name = rule.error_name;
                decision.error_text = rule.error_text;
                return decision;
            case RuleAction::hang:
                decision.outcome = CallDecision::Outcome::hang;
                return decision;
            case RuleAction::abort:
                decision.outcome = CallDecision::Outcome::abort;
                decision.error_text = rule.error_text;
                return decision;
        }
    }
    return decision;
}

}  // namespace gustwick::sim
