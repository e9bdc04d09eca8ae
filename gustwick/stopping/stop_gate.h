// How a BLE facility's waits answer a stop request.
//
// Until the facility sees the request, a wait ends as soon as it is raised
// and throws Stopped. Seeing it starts the release: from then on every wait
// is bounded by `release_budget` from that moment, and a wait that reaches
// that bound throws Stopped, abandoning what is left.
//
// Inside a release scope (opened while stopping a scan or closing a link)
// a new request does not end the wait: the release under way goes on, under
// the budget, so that the scan is stopped and notifications are stopped
// before the link is disconnected. The next wait outside the scope throws;
// an operation that releases (a scan's stop, a link's close) calls check()
// once its scope has ended, so that the stop leaves from it at once.
//
// One gate per facility, used on the cycle's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "gustwick/stopping/stop_request.h"
#include "gustwick/stopping/stopped.h"

namespace gustwick::stopping {

using Clock = std::chrono::steady_clock;

// How long releasing the radio may take in all, once a stop is seen.
inline constexpr std::chrono::milliseconds release_budget{3000};

class StopGate {
public:
    using Now = std::function<Clock::time_point()>;

    // Without a request (nullptr) the gate never stops anything.
    explicit StopGate(const StopRequest* request = nullptr, Now now = &Clock::now);

    // Before a wait, and after it ends: throws Stopped when the wait must
    // not go on (see above).
    void check();
    // A wait's own deadline, bounded by the end of the release once it runs.
    std::optional<Clock::time_point> bound(std::optional<Clock::time_point> deadline) const;
    // Whether a wait under way must end now for check() to decide: a request
    // not yet seen, or the release's time up. Cheap: one atomic load while
    // nothing is requested.
    bool must_end() const;
    // The gate's clock: the one every wait's deadline is on.
    Clock::time_point now() const { return now_(); }
    // Whether the stop has been seen and the release runs.
    bool releasing() const { return release_end_.has_value(); }

#ifndef _WIN32
    // What a wait polls next to its own descriptors: the request's pipe
    // until the stop is seen, then nothing (-1), since from then on only the
    // release's deadline ends a wait.
    int watch_fd() const;
#endif

    // Marks a release of the radio (stopping a scan, closing a link) while
    // it lives.
    class Release {
    public:
        explicit Release(StopGate& gate) : gate_(gate) { ++gate_.releases_; }
        ~Release() { --gate_.releases_; }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        StopGate& gate_;
    };

private:
    bool requested() const {
        return request_ != nullptr && request_->requested();
    }
    bool time_up() const {
        return release_end_ && now_() >= *release_end_;
    }

    const StopRequest* request_;
    Now now_;
    std::optional<Clock::time_point> release_end_;
    int releases_ = 0;
};

}  // namespace gustwick::stopping
