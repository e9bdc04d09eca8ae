#include "gustwick/platform/wait_loop.h"

namespace gustwick::platform {

WaitLoop::WaitLoop(EventSource& source, stopping::StopGate& gate) : source_(source), gate_(gate) {}

bool WaitLoop::run_until(const std::function<bool()>& done, Deadline deadline) {
    for (;;) {
        if (done()) return true;
        // A stop throws here, or lets a release go on under its deadline.
        if (gate_.must_end()) gate_.check();
        const Deadline limit = gate_.bound(deadline);
        if (limit && gate_.now() >= *limit) {
            if (gate_.must_end()) gate_.check();
            return done();
        }
        if (source_.dispatch_one()) continue;
        source_.wait_once(limit);
    }
}

}  // namespace gustwick::platform
