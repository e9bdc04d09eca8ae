/*
 * Checks the wait loop against a scripted event source on a virtual clock, so waits of an hour
 * take no real time. Tests queue events at chosen times, run the loop, and then look at the clock
 * and the counters to see what was dispatched and where the loop stopped. The stop gate reads the
 * same virtual clock, which keeps deadlines, stop requests and the release budget on one time
 * line.
 */
#include "gustwick/platform/wait_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

#include "gustwick/platform/ble.h"

namespace gustwick::platform {
namespace {

using namespace std::chrono_literals;
using stopping::Clock;

// Events at virtual times; waiting moves the clock to the next one.
class ScriptedSource final : public EventSource {
public:
    Clock::time_point now() const { return now_; }
    // Appends without sorting, and only the front is ever looked at, so a test must add its events
    // in order of time.
    void at(Clock::duration when, std::function<void()> event) {
        events_.push_back({Clock::time_point(when), std::move(event)});
    }

    bool dispatch_one() override {
        // An event due exactly now is ready; only a later one is held back.
        if (events_.empty() || events_.front().first > now_) return false;
        auto event = std::move(events_.front().second);
        // Removed before it runs, so an event that throws is gone and the ones behind it stay
        // queued.
        events_.pop_front();
        ++dispatched;
        event();
        return true;
    }
    void wait_once(Deadline limit) override {
        ++waits;
        // An event due exactly at the limit wins over the limit. The max() keeps the clock from
        // going back when the next event is already overdue.
        if (!events_.empty() && (!limit || events_.front().first <= *limit)) {
            now_ = std::max(now_, events_.front().first);
        } else if (limit) {
            now_ = std::max(now_, *limit);
        } else {
            // With no limit and no events the loop would spin forever, so the test fails loudly
            // instead.
            throw std::logic_error("a wait without limit and nothing left to happen");
        }
    }

    int dispatched = 0;
    int waits = 0;

private:
    Clock::time_point now_{};
    std::deque<std::pair<Clock::time_point, std::function<void()>>> events_;
};

struct WaitLoopTest : ::testing::Test {
    ScriptedSource source;
    stopping::StopRequest request;
    // The gate and the loop refer to the members above them, so the order of declaration matters.
    stopping::StopGate gate{&request, [this] { return source.now(); }};
    WaitLoop loop{source, gate};
    Deadline in(Clock::duration after) { return source.now() + after; }
};

TEST_F(WaitLoopTest, ConditionHeldAlreadyNeitherDispatchesNorWaits) {
    // Already due at time zero, so a loop that dispatched before checking the condition would be
    // caught.
    source.at(0ms, [] {});
    EXPECT_TRUE(loop.run_until([] { return true; }, std::nullopt));
    EXPECT_EQ(source.dispatched, 0);
    EXPECT_EQ(source.waits, 0);
}

TEST_F(WaitLoopTest, ConditionIsLookedAtAfterEveryEvent) {
    int count = 0;
    for (int i = 1; i <= 5; ++i) source.at(i * 100ms, [&count] { ++count; });
    // Events stand at 100 to 500 ms; the condition holds after the third, so those at 400 and 500
    // ms stay queued.
    EXPECT_TRUE(loop.run_until([&count] { return count == 3; }, std::nullopt));
    EXPECT_EQ(source.dispatched, 3);
    EXPECT_EQ(source.now(), Clock::time_point(300ms));
}

TEST_F(WaitLoopTest, DeadlineEndsTheWaitWithTheConditionsAnswer) {
    int count = 0;
    source.at(100ms, [&count] { ++count; });
    source.at(900ms, [&count] { ++count; });
    // The event at 900 ms lies past the limit, so the wait moves the clock to 500 ms and the loop
    // returns the unmet condition.
    EXPECT_FALSE(loop.run_until([&count] { return count == 2; }, in(500ms)));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(source.now(), Clock::time_point(500ms));
}

TEST_F(WaitLoopTest, FailureOfAnEventLeavesTheWaitAndLaterEventsStay) {
    source.at(100ms, [] { throw BleFailure("link lost"); });
    int later = 0;
    source.at(100ms, [&later] { ++later; });
    EXPECT_THROW(loop.run_until([] { return false; }, in(1s)), BleFailure);
    EXPECT_EQ(later, 0);
    // The clock still reads 100 ms, so the second event is due at once and runs before the new
    // deadline of 110 ms.
    EXPECT_FALSE(loop.run_until([] { return false; }, in(10ms)));
    EXPECT_EQ(later, 1);
}

TEST_F(WaitLoopTest, StopRaisedDuringAWaitEndsItWithStopped) {
    // The request is raised from inside an event; the loop meets it on its next pass, before the
    // event at 300 ms can be reached.
    source.at(200ms, [this] { request.request(15); });
    source.at(300ms, [] { FAIL() << "an event after the stop ran"; });
    EXPECT_THROW(loop.run_until([] { return false; }, std::nullopt), Stopped);
    EXPECT_EQ(source.now(), Clock::time_point(200ms));
}

TEST_F(WaitLoopTest, ReleaseGoesOnWithinTheBudgetThenStops) {
    request.request(15);
    // The request is already up, so this throws before any wait and the clock stays at zero.
    EXPECT_THROW(loop.run_until([] { return false; }, std::nullopt), Stopped);
    const stopping::StopGate::Release release(gate);
    bool released = false;
    source.at(1s, [&released] { released = true; });
    EXPECT_TRUE(loop.run_until([&released] { return released; }, std::nullopt));
    // A release that never ends is cut at the budget, whatever its deadline.
    EXPECT_THROW(loop.run_until([] { return false; }, in(1h)), Stopped);
    // The release began at time zero, so the clock ends exactly at the budget, far short of the
    // hour asked for.
    EXPECT_EQ(source.now(), Clock::time_point(stopping::release_budget));
}

}  // namespace
}  // namespace gustwick::platform
