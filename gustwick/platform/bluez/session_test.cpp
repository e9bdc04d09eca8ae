/*
 * Checks the order in which a session's wait runs deferred tasks, looks at its condition and
 * raises failures. Tasks append to `ran`, and wait_for() notes in `seen` how many had run at each
 * look, so a test can tell what came first.
 */
#include "gustwick/platform/bluez/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "gustwick/platform/ble.h"

namespace gustwick::platform::bluez {
namespace {

using namespace std::chrono_literals;

// A session whose bus is never opened: its waits only wait, which is all the
// deferred tasks need.
class SessionTest : public ::testing::Test {
protected:
    Session session{[]() -> dbus::Connection { throw std::logic_error("no bus in this test"); },
                    BluezTimeouts{}, nullptr, InstrumentUuids{}};
    std::vector<std::string> ran;
    // The condition's view of `ran` each time the wait looked at it.
    std::vector<std::size_t> seen;

    bool wait_for(std::size_t tasks, Clock::duration limit) {
        return session.wait(
            [&] {
                seen.push_back(ran.size());
                return ran.size() >= tasks;
            },
            Clock::now() + limit);
    }
};

TEST_F(SessionTest, DeferredTasksRunInOrderBeforeTheConditionIsLookedAt) {
    // Held outside the task that sets it, so that the handle outlives that task's run.
    Bus::Deferral third;
    const auto first = session.bus.defer([&] { ran.push_back("first"); });
    const auto second = session.bus.defer([&] {
        ran.push_back("second");
        third = session.bus.defer([&] { ran.push_back("third"); });  // runs in the same wait
    });
    EXPECT_TRUE(wait_for(3, 5s));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
    // A single look, with all three run: the task deferred by another task also came before the
    // condition.
    EXPECT_EQ(seen, std::vector<std::size_t>{3});
}

TEST_F(SessionTest, ATimedTaskWakesTheWaitAndAResetOneNeverRuns) {
    // Due 40 ms before the other one: if reset() left it in place, it would run first and `ran`
    // would begin with "cancelled".
    auto cancelled = session.bus.defer([&] { ran.push_back("cancelled"); }, Clock::now() + 10ms);
    const auto timed = session.bus.defer([&] { ran.push_back("timed"); }, Clock::now() + 50ms);
    cancelled.reset();
    // Not due yet: the condition is looked at before it runs.
    EXPECT_TRUE(wait_for(1, 10s));
    EXPECT_EQ(ran, std::vector<std::string>{"timed"});
    // Only the first and last looks are checked, since how often the wait looks in between is not
    // fixed.
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), 1u);
}

TEST_F(SessionTest, ATaskDueWhenTheConditionHoldsStillRunsBeforeTheWaitReturns) {
    const auto at = Clock::now() + 30ms;
    const auto timed = session.bus.defer([&] { ran.push_back("timed"); }, at);
    // This condition does not depend on `ran`: it turns true at the very moment the task falls
    // due, so only the wait's own order gets the task run.
    EXPECT_TRUE(session.wait([&] { return Clock::now() >= at; }, Clock::now() + 10s));
    EXPECT_EQ(ran, std::vector<std::string>{"timed"});
}

TEST_F(SessionTest, WhatATaskThrowsLeavesTheWait) {
    const auto failing = session.bus.defer([] { throw BleFailure("task failed"); });
    EXPECT_THROW(wait_for(1, 5s), BleFailure);
    // Run once only.
    EXPECT_FALSE(wait_for(1, 20ms));
}

TEST_F(SessionTest, AFailureUnlessDoneEndsOnlyAWaitWhoseConditionDoesNotHold) {
    // Without something open, fail() would drop the text and the second wait would time out
    // instead of throwing.
    session.opened();
    session.fail_unless_done("start refused");
    // The condition holds, so the text is not used up and is still there for the next wait.
    EXPECT_TRUE(session.wait([] { return true; }, Clock::now() + 5s));
    try {
        session.wait([] { return false; }, Clock::now() + 5s);
        ADD_FAILURE() << "the wait did not fail";
    } catch (const BleFailure& failure) {
        EXPECT_STREQ(failure.what(), "start refused");
    }
    session.fail_unless_done("dropped");
    session.drop_failure_unless_done();
    EXPECT_FALSE(session.wait([] { return false; }, Clock::now() + 10ms));
    session.closed();
}

}  // namespace
}  // namespace gustwick::platform::bluez
