/*
 * Exercises EventQueue together with WaitLoop across real threads: order of delivery, early
 * wake-up, the time limit, a stop request and a failure thrown by an event. The time bounds are
 * wide, so that a slow machine does not fail them.
 */
#include "gustwick/platform/corebluetooth/event_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gustwick/stopping/stop_request.h"

namespace gustwick::platform::corebluetooth {
namespace {

using namespace std::chrono_literals;
using stopping::Clock;

TEST(CoreBluetoothEventQueue, RunsEventsOnTheWaitingThreadInTheOrderPosted) {
    stopping::StopGate gate;
    EventQueue queue(gate);
    std::vector<int> seen;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) queue.post([&seen, i] { seen.push_back(i); });
    });
    // Joined before the loop starts, so all three closures are already queued and the order seen
    // is the order posted.
    poster.join();
    WaitLoop loop(queue, gate);
    EXPECT_TRUE(loop.run_until([&] { return seen.size() == 3; }, Clock::now() + 5s));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // The three closures were taken out as they ran; none is left to dispatch.
    EXPECT_FALSE(queue.dispatch_one());
}

TEST(CoreBluetoothEventQueue, AnEventPostedFromAnotherThreadEndsTheWaitEarly) {
    stopping::StopGate gate;
    EventQueue queue(gate);
    bool ran = false;
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        // `ran` needs no lock: the closure runs on the thread that waits and reads it.
        queue.post([&] { ran = true; });
    });
    const auto start = Clock::now();
    WaitLoop loop(queue, gate);
    EXPECT_TRUE(loop.run_until([&] { return ran; }, start + 10s));
    // Half the wait's own limit of 10 s, so passing shows that the post ended the wait and not the
    // deadline.
    EXPECT_LT(Clock::now() - start, 5s);
    poster.join();
}

TEST(CoreBluetoothEventQueue, WaitOnceReturnsAtItsLimitWithoutEvents) {
    stopping::StopGate gate;
    EventQueue queue(gate);
    const auto start = Clock::now();
    queue.wait_once(start + 100ms);
    // Leaves 10 ms of tolerance below the 100 ms asked for.
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(CoreBluetoothEventQueue, AStopRequestEndsAWaitWithoutLimit) {
    stopping::StopRequest request;
    stopping::StopGate gate(&request);
    EventQueue queue(gate);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        request.request(15);
    });
    WaitLoop loop(queue, gate);
    const auto start = Clock::now();
    // The condition stays false and there is no deadline, so only the stop can end this wait.
    EXPECT_THROW(loop.run_until([] { return false; }, std::nullopt), Stopped);
    EXPECT_LT(Clock::now() - start, 5s);
    stopper.join();
}

TEST(CoreBluetoothEventQueue, AFailureThrownByAnEventLeavesTheWait) {
    stopping::StopGate gate;
    EventQueue queue(gate);
    // Thrown while the loop runs the closure, the failure must come out of run_until() itself;
    // facility.cpp reports lost links this way.
    queue.post([] { throw BleFailure("the link to X was lost"); });
    WaitLoop loop(queue, gate);
    EXPECT_THROW(loop.run_until([] { return false; }, Clock::now() + 5s), BleFailure);
}

}  // namespace
}  // namespace gustwick::platform::corebluetooth
