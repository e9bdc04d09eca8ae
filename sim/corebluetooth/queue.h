// The simulated dispatch queues: a thread per serial queue, running the
// tasks posted to it in order. dispatch_queue_create() and
// dispatch_release() (declared with the CoreBluetooth interfaces) make and
// drop them; the simulated framework posts its delegate calls with
// queue_async().
#pragma once

#include <functional>

#include "gustwick/platform/corebluetooth/api.h"

namespace gustwick::sim::corebluetooth {

// Runs `task` on `queue`'s thread, inside an autorelease pool. A queue
// being released runs what was posted before, then ends.
void queue_async(dispatch_queue_t queue, std::function<void()> task);

}  // namespace gustwick::sim::corebluetooth
