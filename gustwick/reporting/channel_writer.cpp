/*
 * One worker thread takes messages from a bounded queue and hands them to the callback with the
 * mutex released, so a blocked delivery does not block `post`. A single condition variable wakes
 * both the worker, waiting for messages, and the destructor, waiting for the queue to drain.
 */
#include "gustwick/reporting/channel_writer.h"

#include <utility>

#include "gustwick/logging/log.h"

namespace gustwick::reporting {

ChannelWriter::ChannelWriter(Deliver deliver, Interrupt interrupt, Limits limits)
    : deliver_(std::move(deliver)), interrupt_(std::move(interrupt)), limits_(limits) {
    thread_ = std::thread([this] { run(); });
}

ChannelWriter::~ChannelWriter() {
    bool drained = false;
    {
        std::unique_lock lock(mutex_);
        // The message being delivered has already left the queue, so an empty queue alone does not
        // mean that everything went out.
        drained =
            changed_.wait_for(lock, limits_.drain, [&] { return queue_.empty() && !delivering_; });
        ending_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    // Must come before the join, which would otherwise wait for as long as the delivery blocks.
    if (!drained && interrupt_) interrupt_();
    thread_.join();
}

void ChannelWriter::post(std::string_view message) {
    {
        const std::lock_guard lock(mutex_);
        if (ending_) return;
        // The message under way is not counted: with a limit of 8, nine can be outstanding.
        if (queue_.size() >= limits_.queued_messages) {
            ++dropped_;
            // Only the first drop of a run is logged; `run` resets the count after the next
            // delivery.
            if (dropped_since_++ == 0) {
                logging::info("channel", [&] {
                    return "the host does not read its channel: " +
                           std::to_string(limits_.queued_messages) +
                           " messages wait, later ones are dropped";
                });
            }
            return;
        }
        queue_.emplace_back(message);
    }
    changed_.notify_all();
}

std::uint64_t ChannelWriter::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

void ChannelWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
        if (ending_) return;
        const std::string message = std::move(queue_.front());
        queue_.pop_front();
        delivering_ = true;
        lock.unlock();
        deliver_(message);
        lock.lock();
        delivering_ = false;
        if (dropped_since_ > 0) {
            logging::info("channel", [&] {
                return "the host channel takes messages again; " + std::to_string(dropped_since_) +
                       " were dropped meanwhile";
            });
            dropped_since_ = 0;
        }
        changed_.notify_all();
    }
}

}  // namespace gustwick::reporting
