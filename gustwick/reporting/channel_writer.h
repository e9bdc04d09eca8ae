// Hands messages to a consumer that may stop taking them (the Windows host
// channel, whose host may not read its pipe) on a thread of its own, so that
// the sender is never held up by it.
//
// Messages are delivered one at a time, in the order in which they were
// posted. While `queued_messages` wait, a further message is dropped and
// counted; the log says when dropping begins and how many were dropped once
// a delivery succeeds again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace gustwick::reporting {

class ChannelWriter {
public:
    // Delivers one message; may block for as long as the consumer likes.
    using Deliver = std::function<void(std::string_view message)>;
    // Called from another thread: makes a blocked `deliver` return soon.
    using Interrupt = std::function<void()>;

    struct Limits {
        std::size_t queued_messages = 256;
        // How long the destructor lets queued messages go out before it
        // interrupts the delivery under way.
        std::chrono::milliseconds drain = std::chrono::seconds(1);
    };

    ChannelWriter(Deliver deliver, Interrupt interrupt, Limits limits);
    ChannelWriter(Deliver deliver, Interrupt interrupt)
        : ChannelWriter(std::move(deliver), std::move(interrupt), Limits{}) {}
    // Lets the queue drain for at most `limits.drain`; if it did not, drops
    // the rest and interrupts the delivery under way. Joins the thread.
    ~ChannelWriter();
    ChannelWriter(const ChannelWriter&) = delete;
    ChannelWriter& operator=(const ChannelWriter&) = delete;

    // Queues `message` for delivery; never waits for the consumer. Safe
    // from several threads.
    void post(std::string_view message);

    // Messages dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    void run();

    Deliver deliver_;
    Interrupt interrupt_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;    // guarded by mutex_
    bool delivering_ = false;          // guarded by mutex_
    bool ending_ = false;              // guarded by mutex_
    std::uint64_t dropped_ = 0;        // guarded by mutex_
    std::uint64_t dropped_since_ = 0;  // guarded by mutex_: since the last delivery
    std::thread thread_;
};

}  // namespace gustwick::reporting
