#include "sim/corebluetooth/queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace gustwick::sim::corebluetooth {
namespace {

struct SerialQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()> > tasks;
    bool ending = false;
    std::thread thread;

    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [this] { return ending || !tasks.empty(); });
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            NSAutoreleasePool* pool = [NSAutoreleasePool new];
            task();
            [pool drain];
        }
    }
};

}  // namespace
}  // namespace gustwick::sim::corebluetooth

namespace simcb = gustwick::sim::corebluetooth;

// A dispatch queue as an Objective-C object, as dispatch objects are.
@interface GWSimDispatchQueue : NSObject {
@public
    simcb::SerialQueue* queue_;
}
@end

@implementation GWSimDispatchQueue
- (instancetype)init {
    self = [super init];
    if (self != nil) {
        queue_ = new simcb::SerialQueue;
        simcb::SerialQueue* queue = queue_;
        queue_->thread = std::thread([queue] { queue->run(); });
    }
    return self;
}
- (void)dealloc {
    {
        const std::lock_guard lock(queue_->mutex);
        queue_->ending = true;
    }
    queue_->ready.notify_all();
    if (queue_->thread.get_id() == std::this_thread::get_id()) {
        // Released by its own last task: the thread ends by itself.
        queue_->thread.detach();
    } else {
        queue_->thread.join();
        delete queue_;
    }
    [super dealloc];
}
@end

namespace gustwick::sim::corebluetooth {

void queue_async(dispatch_queue_t queue, std::function<void()> task) {
    SerialQueue* serial = static_cast<GWSimDispatchQueue*>(queue)->queue_;
    {
        const std::lock_guard lock(serial->mutex);
        serial->tasks.push_back(std::move(task));
    }
    serial->ready.notify_one();
}

}  // namespace gustwick::sim::corebluetooth

extern "C" dispatch_queue_t dispatch_queue_create(const char*, dispatch_queue_attr_t) {
    return [GWSimDispatchQueue new];
}

extern "C" void dispatch_release(dispatch_queue_t object) {
    [object release];
}
