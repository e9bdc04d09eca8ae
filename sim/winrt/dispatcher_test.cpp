/*
 * Checks the dispatcher from outside, with tasks that record what ran under a mutex and signal a
 * condition variable the test waits on. Each dispatcher lives in an inner block, so its destructor
 * has joined the threads before the results are read without the lock. The cases cover order on
 * one thread, overlap in a pool, and a task still pending at the end.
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
        dispatcher.at(now + 60ms, record(3));
        dispatcher.at(now + 20ms, record(1));
        dispatcher.at(now + 20ms, record(2));
        // Given last but due first: its time is about now, some 20 ms before the next task, so it
        // must overtake the three above.
        dispatcher.post(record(0));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return order.size() == 4; }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A pool runs tasks at the same time and out of order: the first task
// given waits for the second to have run, which one thread could never do.
TEST(Dispatcher, APoolRunsTasksAtOnceOnSeveralThreadsAndOutOfOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool first_saw_second = false;
    {
        Dispatcher dispatcher(4);
        dispatcher.post([&] {
            std::unique_lock lock(mutex);
            // The wait gives up the mutex, which lets the second task in; the 5 s limit makes a
            // dispatcher without overlap fail the check rather than hang.
            first_saw_second =
                changed.wait_for(lock, 5s, [&] { return !order.empty() && order[0] == 2; });
            order.push_back(1);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
        dispatcher.post([&] {
            std::lock_guard lock(mutex);
            order.push_back(2);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return order.size() == 2; }));
    }
    EXPECT_TRUE(first_saw_second);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);
}

TEST(Dispatcher, DropsWhatIsPendingWhenItEnds) {
    bool ran = false;
    {
        Dispatcher dispatcher;
        // Far longer than the block lasts, so the destructor meets the task still waiting.
        dispatcher.after(10s, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace gustwick::sim::winrt
