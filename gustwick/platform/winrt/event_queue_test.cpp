#include "gustwick/platform/winrt/event_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace gustwick::platform::winrt {
namespace {

using Clock = EventQueue::Clock;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

TEST(EventQueue, RunsEventsFromOtherThreadsOnTheWaitingThreadInOrder) {
    EventQueue queue;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // The producer may post before or during the wait. The vectors need no lock, because the
    // events that fill them run on the waiting thread.
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) {
            queue.post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    const bool done = queue.run_until([&] { return order.size() == 50; }, Clock::time_point::max());
    producer.join();
    EXPECT_TRUE(done);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (const auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(EventQueue, ChecksDoneBeforeWaitingAndAfterEveryEvent) {
    EventQueue queue;
    int runs = 0;
    queue.post([&] { ++runs; });
    EXPECT_TRUE(queue.run_until([] { return true; }, Clock::now() + 10s));
    EXPECT_EQ(runs, 0);  // already done: nothing dispatched

    // The first event was not run above and is still queued, so it is the one that brings `runs`
    // to 1; the next call runs this one.
    queue.post([&] { ++runs; });  // two queued now
    EXPECT_TRUE(queue.run_until([&] { return runs == 1; }, Clock::now() + 10s));
    EXPECT_EQ(runs, 1);  // stopped right after the event that made it done
    EXPECT_TRUE(queue.run_until([&] { return runs == 2; }, Clock::now() + 10s));
}

TEST(EventQueue, DeadlineEndsTheWaitWithWhetherItIsDone) {
    EventQueue queue;
    EXPECT_FALSE(queue.run_until([] { return false; }, Clock::now() + 20ms));
    bool flag = false;
    queue.post([&] { flag = true; });
    // A pause (never done) still dispatches what is queued until its end.
    EXPECT_FALSE(queue.run_until([] { return false; }, Clock::now() + 20ms));
    EXPECT_TRUE(flag);
}

TEST(EventQueue, AFailingEventLeavesTheWaitAndKeepsTheRestQueued) {
    EventQueue queue;
    int later = 0;
    queue.post([] { throw std::runtime_error("radio off"); });
    queue.post([&] { ++later; });
    // The failing event is used up by its throw. The second stays queued and is delivered by the
    // next call.
    EXPECT_THROW(queue.run_until([] { return false; }, Clock::now() + 10s), std::runtime_error);
    EXPECT_EQ(later, 0);
    queue.run_until([&] { return later == 1; }, Clock::now() + 10s);
    EXPECT_EQ(later, 1);
}

// The timed check is an event of the wait: it runs on the waiting thread
// when it falls due (and not before), again at every later due time, and
// no more once its handle goes. A deadline before it still ends the wait.
TEST(EventQueue, TimedCheckRunsInTheWaitAtEachDueTime) {
    EventQueue queue;
    auto due = Clock::now() + 200ms;
    std::vector<Clock::time_point> runs;
    std::vector<std::thread::id> threads;
    auto check = queue.check_at([&due] { return due; },
                                [&] {
                                    runs.push_back(Clock::now());
                                    threads.push_back(std::this_thread::get_id());
                                    due = runs.back() + 30ms;
                                });
    EXPECT_FALSE(queue.run_until([] { return false; }, Clock::now() + 20ms));
    EXPECT_TRUE(runs.empty());  // not yet due

    // Nothing is posted: only the check's due time ends these waits.
    const auto first_due = due;
    EXPECT_TRUE(queue.run_until([&] { return runs.size() == 3; }, Clock::now() + 10s));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GE(runs[0], first_due);
    EXPECT_GE(runs[1], runs[0] + 30ms);
    EXPECT_GE(runs[2], runs[1] + 30ms);
    for (const auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());

    check.reset();
    EXPECT_FALSE(queue.run_until([] { return false; }, Clock::now() + 100ms));
    EXPECT_EQ(runs.size(), 3u);
}

// A stop requested from another thread (a console event's handler) ends a
// wait with no deadline at once, an operation's wait included.
TEST(EventQueue, StopRequestEndsAWaitWithoutDeadline) {
    EventQueue queue;
    stopping::StopRequest stop;
    stopping::StopGate gate(&stop);
    queue.watch(gate);
    // A wait without a deadline sleeps until something is posted or woken, so the stop has to wake
    // the queue for the gate to be looked at.
    const auto waker = stop.on_request([&queue] { queue.wake(); });
    std::thread console([&stop] {
        // Gives the main thread time to be asleep in its wait before the stop arrives.
        std::this_thread::sleep_for(50ms);
        stop.request(1);
    });
    EXPECT_THROW(queue.run_until([] { return false; }, Clock::time_point::max()), Stopped);
    console.join();
    EXPECT_TRUE(gate.releasing());
    // Outside a release nothing waits any more.
    EXPECT_THROW(queue.run_until([] { return false; }, Clock::now() + 10s), Stopped);
}

TEST(EventQueue, ReleaseWaitsRunEventsAndEndWithTheBudget) {
    EventQueue queue;
    stopping::StopRequest stop;
    Clock::time_point now = Clock::now();
    // The gate reads its time from `now`, so the test can use up the release budget without
    // sleeping.
    stopping::StopGate gate(&stop, [&now] { return now; });
    queue.watch(gate);
    stop.request(1);
    EXPECT_THROW(queue.run_until([] { return false; }, Clock::time_point::max()), Stopped);
    // While this object lives, waits are allowed again although the stop stands, so the event
    // posted next still runs.
    const stopping::StopGate::Release release(gate);
    bool ran = false;
    queue.post([&ran] { ran = true; });
    EXPECT_TRUE(queue.run_until([&ran] { return ran; }, Clock::time_point::max()));
    now += 3s;  // the budget is spent
    // The wait itself has no deadline, so it is the spent budget that ends it.
    EXPECT_THROW(queue.run_until([] { return false; }, Clock::time_point::max()), Stopped);
}

}  // namespace
}  // namespace gustwick::platform::winrt
