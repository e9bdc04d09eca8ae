/*
 * Drives a StopGate with a real StopRequest and a clock moved by hand, so the budget is checked to
 * the millisecond without sleeping. Raising a request and seeing it are separate steps here:
 * stop.request() only records it, and the next check() starts the release. The tests then move the
 * clock or open Release scopes and compare the gate's answers.
 */
#include "gustwick/stopping/stop_gate.h"

#include <gtest/gtest.h>

namespace gustwick::stopping {
namespace {

using namespace std::chrono_literals;

class StopGateTest : public ::testing::Test {
protected:
    StopRequest stop;
    Clock::time_point now{};  // a clock the test moves by hand
    // Declared after stop, whose address it keeps; the lambda reads now at each call, so moving
    // now moves the gate's time.
    StopGate gate{&stop, [this] { return now; }};
};

TEST_F(StopGateTest, NothingRequestedNothingStopped) {
    EXPECT_FALSE(gate.must_end());
    EXPECT_NO_THROW(gate.check());
    EXPECT_EQ(gate.bound(std::nullopt), std::nullopt);
    EXPECT_EQ(gate.bound(now + 10s), now + 10s);
    EXPECT_FALSE(gate.releasing());
}

TEST_F(StopGateTest, GateWithoutARequestNeverStops) {
    StopGate none;
    EXPECT_FALSE(none.must_end());
    EXPECT_NO_THROW(none.check());
#ifndef _WIN32
    EXPECT_EQ(none.watch_fd(), -1);
#endif
}

TEST_F(StopGateTest, RequestEndsTheWaitAndStartsTheRelease) {
    now += 5s;
    stop.request(15);
    EXPECT_TRUE(gate.must_end());
    EXPECT_THROW(gate.check(), Stopped);
    EXPECT_TRUE(gate.releasing());
    // Bounded by 3 s from the moment the stop was seen.
    EXPECT_EQ(gate.bound(std::nullopt), now + 3s);
    EXPECT_EQ(gate.bound(now + 10s), now + 3s);
    EXPECT_EQ(gate.bound(now + 1s), now + 1s);
}

TEST_F(StopGateTest, ReleaseWaitsGoOnUntilTheBudgetIsSpent) {
    stop.request(15);
    EXPECT_THROW(gate.check(), Stopped);
    {
        StopGate::Release release(gate);
        EXPECT_FALSE(gate.must_end());
        EXPECT_NO_THROW(gate.check());
        // The budget is 3000 ms: at 2999 ms the wait goes on, and 1 ms later the end is reached,
        // which already counts as time up.
        now += 2999ms;
        EXPECT_NO_THROW(gate.check());
        now += 1ms;
        EXPECT_TRUE(gate.must_end());
        EXPECT_THROW(gate.check(), Stopped);
    }
    // Outside a release nothing goes on once stopped.
    EXPECT_THROW(gate.check(), Stopped);
}

TEST_F(StopGateTest, RequestDuringAReleaseLetsItFinishThenStopsTheNextWait) {
    {
        StopGate::Release release(gate);
        now += 1s;
        stop.request(2);
        // The close under way is not cut short: its Disconnect still goes out.
        EXPECT_TRUE(gate.must_end());  // the wait under way looks
        // This call sees the request and starts the budget but returns, as a scope is open; that
        // is why must_end() turns from true to false.
        EXPECT_NO_THROW(gate.check());
        EXPECT_TRUE(gate.releasing());
        EXPECT_FALSE(gate.must_end());
        EXPECT_EQ(gate.bound(std::nullopt), now + 3s);
    }
    // The budget is unspent here; having no open scope is enough to end the wait.
    EXPECT_TRUE(gate.must_end());
    EXPECT_THROW(gate.check(), Stopped);
}

TEST_F(StopGateTest, NestedReleasesShareOneBudget) {
    stop.request(1);
    EXPECT_THROW(gate.check(), Stopped);
    StopGate::Release scan(gate);
    now += 2s;
    {
        StopGate::Release link(gate);
        // 2 s of the 3 s are gone, and the inner scope does not restart the budget.
        EXPECT_EQ(gate.bound(std::nullopt), now + 1s);
    }
    EXPECT_NO_THROW(gate.check());
}

#ifndef _WIN32
TEST_F(StopGateTest, WatchesThePipeOnlyUntilTheStopIsSeen) {
    EXPECT_EQ(gate.watch_fd(), stop.fd());
    stop.request(15);
    EXPECT_EQ(gate.watch_fd(), stop.fd());
    EXPECT_THROW(gate.check(), Stopped);
    EXPECT_EQ(gate.watch_fd(), -1);
}
#endif

}  // namespace
}  // namespace gustwick::stopping
