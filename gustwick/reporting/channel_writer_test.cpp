/*
 * Runs the writer against a consumer that can be held shut, opened or interrupted from the test's
 * thread. The tests cover order with two senders, counting of losses while the consumer is stuck,
 * and an ending that has to break off a delivery. The consumer is declared before the writer in
 * each test, so it outlives the worker thread that calls it.
 */
#include "gustwick/reporting/channel_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gustwick::reporting {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// A consumer that takes messages only while it is open; while shut, a
// delivery waits until it is opened or interrupted.
class Consumer {
public:
    explicit Consumer(bool open) : open_(open) {}

    void deliver(std::string_view message) {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can tell that a delivery has begun even though it is
        // stuck.
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || interrupted_; });
        // An interrupted delivery returns without recording its message, which lets a test tell it
        // from a completed one.
        if (!interrupted_) delivered_.emplace_back(message);
        changed_.notify_all();
    }
    void interrupt() {
        const std::lock_guard lock(mutex_);
        interrupted_ = true;
        changed_.notify_all();
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` deliveries have begun.
    bool wait_entered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
    }
    std::vector<std::string> wait_delivered(std::size_t count) {
        std::unique_lock lock(mutex_);
        // On a timeout the messages so far are returned, and the caller's comparison fails instead
        // of the test hanging.
        changed_.wait_for(lock, 10s, [&] { return delivered_.size() >= count; });
        return delivered_;
    }
    bool interrupted() {
        const std::lock_guard lock(mutex_);
        return interrupted_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_;
    bool interrupted_ = false;
    int entered_ = 0;
    std::vector<std::string> delivered_;
};

TEST(ChannelWriter, DeliversEveryMessageInOrderFromTwoThreads) {
    Consumer consumer(true);
    std::vector<std::string> sent;
    {
        // The queue limit is far above the 1000 messages, so none can be dropped however slowly
        // the worker runs.
        ChannelWriter writer([&](std::string_view message) { consumer.deliver(message); },
                             [&] { consumer.interrupt(); }, {100000, 10s});
        std::thread other([&] {
            for (int i = 0; i < 500; ++i) writer.post("Waiting for:" + std::to_string(i));
        });
        for (int i = 0; i < 500; ++i) writer.post("Velocity:" + std::to_string(i));
        other.join();
        EXPECT_EQ(writer.dropped(), 0u);
    }  // the destructor lets the queue drain
    const auto delivered = consumer.wait_delivered(1000);
    ASSERT_EQ(delivered.size(), 1000u);
    // Order holds for each sender only, as the two threads interleave freely; each prefix
    // therefore has its own counter.
    int next_waiting = 0;
    int next_velocity = 0;
    for (const auto& message : delivered) {
        if (message.starts_with("Waiting for:"))
            EXPECT_EQ(message, "Waiting for:" + std::to_string(next_waiting++));
        else
            EXPECT_EQ(message, "Velocity:" + std::to_string(next_velocity++));
    }
    EXPECT_FALSE(consumer.interrupted());
}

TEST(ChannelWriter, ConsumerThatTakesNothingNeverHoldsUpTheSenderAndLossIsCounted) {
    Consumer consumer(false);
    auto writer = std::make_unique<ChannelWriter>(
        [&](std::string_view message) { consumer.deliver(message); }, [&] { consumer.interrupt(); },
        ChannelWriter::Limits{8, 10s});
    writer->post("m0");
    // Without this wait m0 might still occupy one of the eight places, and the number dropped
    // would depend on timing.
    ASSERT_TRUE(consumer.wait_entered(1));  // m0 is under way, and stuck
    for (int i = 1; i < 1000; ++i) writer->post("m" + std::to_string(i));
    // Eight wait; the other 991 were dropped, without waiting.
    EXPECT_EQ(writer->dropped(), 991u);

    consumer.open();
    EXPECT_EQ(consumer.wait_delivered(9),
              (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}));
    writer->post("after");  // room again
    // By now m0 to m8 have been delivered, so the queue was empty when this message was posted;
    // dropping ends without any reset.
    EXPECT_EQ(consumer.wait_delivered(10).back(), "after");
    EXPECT_EQ(writer->dropped(), 991u);
    writer.reset();
    EXPECT_FALSE(consumer.interrupted());
}

TEST(ChannelWriter, EndingInterruptsADeliveryThatNeverEnds) {
    Consumer consumer(false);
    auto writer = std::make_unique<ChannelWriter>(
        [&](std::string_view message) { consumer.deliver(message); }, [&] { consumer.interrupt(); },
        ChannelWriter::Limits{8, 50ms});
    // The first message blocks in the consumer and the second stays queued, so the 50 ms drain
    // must run out.
    writer->post("stuck");
    writer->post("queued");
    ASSERT_TRUE(consumer.wait_entered(1));
    writer.reset();  // returns: the stuck delivery was interrupted
    EXPECT_TRUE(consumer.interrupted());
    // Neither message is recorded: the first was interrupted, and the destructor cleared the
    // second from the queue before interrupting. A count of 0 is met at once, so this does not
    // wait.
    EXPECT_TRUE(consumer.wait_delivered(0).empty());
}

}  // namespace
}  // namespace gustwick::reporting
