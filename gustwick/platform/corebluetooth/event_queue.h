// Events handed from the CoreBluetooth manager's queue thread to the
// device cycle's thread.
//
// post() runs on any thread: it queues a closure and writes one byte to a
// self-pipe. The cycle's waits (a WaitLoop over this source) run the
// closures one by one on the cycle's thread and sleep in poll() on the
// self-pipe and the stop gate's descriptor, so a signal that raises the stop
// request ends a wait at once.
#pragma once

#include "gustwick/platform/posted_events.h"

namespace gustwick::platform::corebluetooth {

class EventQueue final : public PostedEvents {
public:
    // `gate` gives the descriptor to watch next to the self-pipe; it must
    // outlive the queue.
    explicit EventQueue(stopping::StopGate& gate);
    ~EventQueue() override;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void wait_once(Deadline limit) override;

private:
    // One byte to the self-pipe; a full pipe is no failure: one unread
    // byte is enough to wake the waiter.
    void on_posted() override;

    stopping::StopGate& gate_;
    int pipe_[2] = {-1, -1};
};

}  // namespace gustwick::platform::corebluetooth
