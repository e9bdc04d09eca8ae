/*
 * Checks how rules select calls, what a decision carries and how calls are numbered. Rules are
 * written as scenario text and go through parse_scenario(), so the tests depend on the scenario
 * syntax as well as on CallRules. Since deciding a call uses up a rule's times, each test or case
 * builds its own rules and decides the calls in ascending order.
 */
#include "sim/call_rules.h"

#include <gtest/gtest.h>

namespace gustwick::sim {
namespace {

using Outcome = CallDecision::Outcome;

CallRules rules_from(std::string_view text) {
    return CallRules(parse_scenario(text).rules);
}

// Outcomes of calls 1..n of `method`.
std::vector<Outcome> outcomes(CallRules& rules, std::string_view method, std::uint64_t n) {
    std::vector<Outcome> result;
    // Starts at 1 because CallCounts gives the first call that number.
    for (std::uint64_t i = 1; i <= n; ++i) {
        result.push_back(rules.decide(method, i).outcome);
    }
    return result;
}

constexpr Outcome P = Outcome::proceed;
constexpr Outcome F = Outcome::fail;
constexpr Outcome H = Outcome::hang;

TEST(CallRules, SelectorsPickTheCalls) {
    struct Case {
        const char* rule;
        std::vector<Outcome> expected;  // calls 1..5 of Connect
    };
    // Each case isolates one selector or a combination. A bare number after hang picks a single
    // call, as `at` does for fail. The last case shows that a rule for another method leaves
    // Connect alone.
    for (const Case& c : {
             Case{"fail Connect a.b \"t\"", {F, F, F, F, F}},
             Case{"fail Connect a.b \"t\" times 1", {F, P, P, P, P}},
             Case{"fail Connect a.b \"t\" after 2", {P, P, F, F, F}},
             Case{"fail Connect a.b \"t\" after 1 times 2", {P, F, F, P, P}},
             Case{"fail Connect a.b \"t\" at 4", {P, P, P, F, P}},
             Case{"hang Connect 3", {P, P, H, P, P}},
             Case{"hang Connect", {H, H, H, H, H}},
             Case{"fail Disconnect a.b \"t\"", {P, P, P, P, P}},
         }) {
        // Built afresh for each case, so that uses counted in one don't carry over to the next.
        CallRules rules = rules_from(c.rule);
        EXPECT_EQ(outcomes(rules, "Connect", 5), c.expected) << c.rule;
    }
}

TEST(CallRules, AFailCarriesItsErrorNameAndText) {
    CallRules rules =
        rules_from(R"(fail Connect org.bluez.Error.Failed "le-connection-abort-by-local")");
    const CallDecision decision = rules.decide("Connect", 1);
    EXPECT_EQ(decision.outcome, Outcome::fail);
    EXPECT_EQ(decision.error_name, "org.bluez.Error.Failed");
    EXPECT_EQ(decision.error_text, "le-connection-abort-by-local");
}

TEST(CallRules, AnAbortCarriesItsTextAndDecidesLikeAFail) {
    // The delay comes first in the text, so it is added before the abort ends the walk through the
    // rules.
    CallRules rules = rules_from(R"(
delay Connect 0.5
abort Connect "Software caused connection abort" times 1
)");
    const CallDecision first = rules.decide("Connect", 1);
    EXPECT_EQ(first.outcome, Outcome::abort);
    EXPECT_EQ(first.error_text, "Software caused connection abort");
    EXPECT_EQ(first.delay, seconds(0.5));
    // The abort's single use is spent on call 1, so call 2 only meets the delay rule, which leaves
    // the outcome at proceed.
    EXPECT_EQ(rules.decide("Connect", 2).outcome, Outcome::proceed);
}

TEST(CallRules, DelaysAddUpAndTheFirstFailOrHangDecides) {
    CallRules rules = rules_from(R"(
delay WriteValue 0.25
delay WriteValue 0.5 at 2
fail WriteValue x.First "first" at 2
fail WriteValue x.Second "second"
)");
    // Call 1 skips both `at 2` rules: only the 0.25 delay applies, and x.Second is the first fail
    // that matches.
    const CallDecision first = rules.decide("WriteValue", 1);
    EXPECT_EQ(first.delay, seconds(0.25));
    EXPECT_EQ(first.error_name, "x.Second");
    // On call 2 both delays match, 0.25 + 0.5 = 0.75, and x.First decides because it is listed
    // before x.Second, which would match too.
    const CallDecision second = rules.decide("WriteValue", 2);
    EXPECT_EQ(second.delay, seconds(0.75));
    EXPECT_EQ(second.error_name, "x.First");
}

TEST(CallRules, OnlyTheCharacteristicMethodsCountPerLink) {
    for (const char* method : {"WriteValue", "ReadValue", "StartNotify", "StopNotify"}) {
        EXPECT_TRUE(numbered_per_link(method)) << method;
    }
    // These are numbered over the whole run, so a rule such as `at 3` for Connect counts across
    // links.
    for (const char* method : {"Connect", "Disconnect", "StartDiscovery", "SetDiscoveryFilter"}) {
        EXPECT_FALSE(numbered_per_link(method)) << method;
    }
}

TEST(CallCounts, NumbersEachMethodFromOne) {
    CallCounts counts;
    EXPECT_EQ(counts.next("WriteValue"), 1u);
    EXPECT_EQ(counts.next("WriteValue"), 2u);
    // A call of another method in between starts its own count and doesn't disturb that of
    // WriteValue, which goes on to 3.
    EXPECT_EQ(counts.next("Connect"), 1u);
    EXPECT_EQ(counts.next("WriteValue"), 3u);
}

}  // namespace
}  // namespace gustwick::sim
