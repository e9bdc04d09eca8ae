/*
 * Runs real timers against the steady clock and judges them by the times their actions log. Delays
 * on a loaded machine can only lengthen gaps, so most checks are lower bounds or exact counts
 * after a cancel. Each log or counter is declared before its timer, so the timer's destructor
 * joins the thread while they still exist.
 */
#include "gustwick/waiting/repeat_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace gustwick::waiting {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each action started and ended.
struct ActionLog {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    std::chrono::milliseconds action_time{0};

    std::function<void()> action() {
        return [this] {
            const auto start = Clock::now();
            // Sleeps before taking the mutex, so count() is not held up by a slow action, and an
            // entry appears only when the action is nearly over.
            if (action_time.count() > 0) std::this_thread::sleep_for(action_time);
            const std::lock_guard lock(mutex);
            starts.push_back(start);
            ends.push_back(Clock::now());
        };
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return starts.size();
    }
};

TEST(RepeatTimerTest, FirstActionRunsAtOnceThenOnePerInterval) {
    ActionLog log;
    const auto started = Clock::now();
    RepeatTimer timer(40ms, log.action());
    timer.start();
    std::this_thread::sleep_for(150ms);
    timer.cancel();
    // Also lets an action that was under way at the cancel finish and be logged before the count
    // is taken.
    std::this_thread::sleep_for(60ms);  // a cancelled ticker acts no more
    const std::size_t after_cancel = log.count();
    std::this_thread::sleep_for(100ms);
    // Declared after the timer, so it is released before the timer's destructor joins a thread
    // that may need it.
    const std::lock_guard lock(log.mutex);
    // Starts are due near 0, 40, 80 and 120 ms; asking for three leaves room for a slow machine.
    ASSERT_GE(log.starts.size(), 3U);
    EXPECT_LT(log.starts[0] - started, 30ms);
    EXPECT_EQ(log.starts.size(), after_cancel);
}

TEST(RepeatTimerTest, StartReturnsOnceTheFirstActionIsDone) {
    // The first "Waiting for:" of a pass must precede the scan the cycle starts next.
    ActionLog log;
    log.action_time = 50ms;
    RepeatTimer timer(1000ms, log.action());
    timer.start();
    // The entry is made after the 50 ms sleep, so finding it shows that start() waited; the 1000
    // ms interval keeps a second one away.
    EXPECT_EQ(log.count(), 1U);
}

TEST(RepeatTimerTest, IntervalIsMeasuredFromTheEndOfTheAction) {
    ActionLog log;
    log.action_time = 30ms;
    RepeatTimer timer(30ms, log.action());
    timer.start();
    while (log.count() < 3) std::this_thread::sleep_for(5ms);
    timer.cancel();
    const std::lock_guard lock(log.mutex);
    for (std::size_t i = 1; i < log.starts.size(); ++i) {
        // The end is logged just before the action returns and the interval begins after that, so
        // the gap cannot be shorter than 30 ms. With the 30 ms action, starts lie at least 60 ms
        // apart.
        EXPECT_GE(log.starts[i] - log.ends[i - 1], 30ms);
        EXPECT_GE(log.starts[i] - log.starts[i - 1], 60ms);
    }
}

TEST(RepeatTimerTest, CancelledBeforeStartNeverActs) {
    ActionLog log;
    {
        RepeatTimer timer(10ms, log.action());
        timer.cancel();
        timer.start();
        // Four intervals, enough for a wrongly started thread to show itself.
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(log.count(), 0U);
}

TEST(RepeatTimerTest, StartedTickerActsOnceEvenWhenCancelledAtOnce) {
    ActionLog log;
    {
        RepeatTimer timer(10ms, log.action());
        timer.start();
        timer.cancel();
    }  // the destructor joins: the first action has run by now
    EXPECT_EQ(log.count(), 1U);
}

TEST(RepeatTimerTest, CancelReturnsAtOnceInEveryStateAndRepeatedly) {
    ActionLog log;
    log.action_time = 200ms;
    RepeatTimer never_started(10ms, log.action());
    RepeatTimer running(10ms, log.action());
    running.start();
    std::this_thread::sleep_for(20ms);  // inside its first, slow action
    const auto before = Clock::now();
    for (int i = 0; i < 3; ++i) {
        never_started.cancel();
        running.cancel();
    }
    // start() has waited out one 200 ms action, and the next began about 10 ms later, so most of
    // it is still to run. A cancel() that waited for it would exceed 50 ms.
    EXPECT_LT(Clock::now() - before, 50ms);
}

TEST(RepeatTimerTest, DestroyingAnUncancelledRunningTickerStopsIt) {
    std::atomic<int> actions{0};
    {
        RepeatTimer timer(5ms, [&] { ++actions; });
        timer.start();
        std::this_thread::sleep_for(30ms);
    }
    // The thread is joined by now, so this count is final.
    const int at_destruction = actions.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(actions.load(), at_destruction);
    EXPECT_GE(at_destruction, 1);
}

}  // namespace
}  // namespace gustwick::waiting
