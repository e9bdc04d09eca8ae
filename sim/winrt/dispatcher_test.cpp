/*
 * Runs a real dispatcher against the real clock, recording results from its thread and reading
 * them after its destructor has joined that thread.
 */
#include "sim/winrt/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace gustwick::sim::winrt {
namespace {

using namespace std::chrono_literals;

TEST(Dispatcher, RunsTasksOnItsOwnThreadByTimeThenOrderGiven) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
        Dispatcher dispatcher;
        const auto now = Dispatcher::Clock::now();
        const auto record = [&](int value) {
            return [&, value] {
                std::lock_guard lock(mutex);
                order.push_back(value);
                threads.push_back(std::this_thread::get_id());
                done.notify_all();
            };
        };
        // Handed over as 3, 1, 2, 0. The posted task is due at once, and the two at 20 ms share a
        // time, so the order given decides.
        dispatcher.at(now + 60ms, record(3));
        dispatcher.at(now + 20ms, record(1));
        dispatcher.at(now + 20ms, record(2));
        dispatcher.post(record(0));
        std::unique_lock lock(mutex);
        // Waiting releases the mutex, which the tasks need; the 10 s only bound a failing run.
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return order.size() == 4; }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Dispatcher, DropsWhatIsPendingWhenItEnds) {
    bool ran = false;
    {
        Dispatcher dispatcher;
        // The block ends long before the 10 s are over, and the destructor does not wait for them.
        dispatcher.after(10s, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace gustwick::sim::winrt
