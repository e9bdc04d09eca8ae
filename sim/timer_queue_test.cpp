/*
 * Drives the queue by hand through advance_to(), with times counted from a fixed start, so no test
 * waits. Tasks append to a shared string, which shows in one comparison what ran and in which
 * order. The groups are locals of the tests and die before the fixture's queue, as they must,
 * because their destructors cancel through it.
 */
#include "sim/timer_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace gustwick::sim {
namespace {

using std::chrono::milliseconds;

class TimerQueueTest : public ::testing::Test {
protected:
    TimePoint t0 = TimePoint{} + std::chrono::hours(1);
    TimerQueue queue{t0};
    std::string ran;
};

TEST_F(TimerQueueTest, RunsDueTasksInTimeThenSchedulingOrder) {
    TaskGroup group(queue);
    // Scheduled for 20, 10, 10 and 30 ms but expected as a, b, c, d: time decides first, then the
    // scheduling order for the two at 10 ms.
    group.after(milliseconds(20), [&] { ran += "c"; });
    group.after(milliseconds(10), [&] { ran += "a"; });
    group.after(milliseconds(10), [&] { ran += "b"; });
    group.after(milliseconds(30), [&] { ran += "d"; });
    EXPECT_EQ(queue.next_due(), t0 + milliseconds(10));

    queue.advance_to(t0 + milliseconds(9));
    EXPECT_EQ(ran, "");
    queue.advance_to(t0 + milliseconds(20));
    EXPECT_EQ(ran, "abc");
    EXPECT_EQ(queue.now(), t0 + milliseconds(20));
    EXPECT_EQ(queue.next_due(), t0 + milliseconds(30));
    queue.advance_to(t0 + milliseconds(100));
    EXPECT_EQ(ran, "abcd");
    EXPECT_FALSE(queue.next_due());
}

TEST_F(TimerQueueTest, TimeNeverGoesBackwards) {
    queue.advance_to(t0 - milliseconds(5));
    EXPECT_EQ(queue.now(), t0);
}

TEST_F(TimerQueueTest, ATaskReArmingAtOnceRunsOncePerAdvance) {
    TaskGroup group(queue);
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        group.after(Duration::zero(), again);
    };
    // The queue's copy of the task refers to `again` by reference, so `again` has to outlive the
    // advances below.
    group.after(Duration::zero(), again);
    queue.advance_to(t0);
    EXPECT_EQ(runs, 1);
    // The time is unchanged, but the task armed during the previous call is now among the keys
    // collected at the start.
    queue.advance_to(t0);
    EXPECT_EQ(runs, 2);
}

TEST_F(TimerQueueTest, DestroyedOrCancelledGroupsLoseTheirTasks) {
    TaskGroup kept(queue);
    kept.after(milliseconds(5), [&] { ran += "kept "; });
    {
        // Ends with this block while its task is still pending.
        TaskGroup gone(queue);
        gone.after(milliseconds(5), [&] { ran += "gone "; });
        EXPECT_TRUE(gone.pending());
    }
    TaskGroup cancelled(queue);
    cancelled.after(milliseconds(5), [&] { ran += "cancelled "; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    EXPECT_TRUE(kept.pending());
    queue.advance_to(t0 + milliseconds(5));
    EXPECT_EQ(ran, "kept ");
    EXPECT_FALSE(kept.pending());
}

TEST_F(TimerQueueTest, ATaskMayCancelALaterDueTask) {
    TaskGroup first(queue);
    auto second = std::make_unique<TaskGroup>(queue);
    first.after(milliseconds(1), [&] {
        ran += "first ";
        // Both tasks are due in the same advance and both keys are already collected, so the queue
        // must notice that the second entry has gone.
        second.reset();
    });
    second->after(milliseconds(1), [&] { ran += "second "; });
    queue.advance_to(t0 + milliseconds(1));
    EXPECT_EQ(ran, "first ");
}

TEST(Seconds, ConvertsFractionalSeconds) {
    EXPECT_EQ(seconds(0.05), std::chrono::milliseconds(50));
    EXPECT_EQ(seconds(2), std::chrono::seconds(2));
}

}  // namespace
}  // namespace gustwick::sim
