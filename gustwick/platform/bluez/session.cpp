/*
 * Holds failures between waits and turns them into exceptions in the next one. One kind is raised
 * even when the wait's condition holds, the other only when it does not; wait() makes the second
 * into the first through fail(). The count moved by opened() and closed() decides whether fail()
 * keeps a text at all.
 */
#include "gustwick/platform/bluez/session.h"

#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/ble.h"

namespace gustwick::platform::bluez {

void end_on_bluez(std::string_view what, const std::function<void()>& call,
                  bool (*nothing_left)(const CallError&), bool quiet) {
    try {
        call();
    } catch (const BleFailure& failure) {
        logging::info("bluez", [&] { return std::string(what) + " failed: " + failure.what(); });
        const auto* error = dynamic_cast<const CallError*>(&failure);
        const bool gone = error != nullptr && nothing_left(*error);
        if (!gone && !quiet) throw;
    }
}

// `bus` is declared before `timeouts` and so built first: its setup limit has to come from the
// parameter, as the member is not set yet.
Session::Session(Bus::Opener opener, BluezTimeouts timeouts_, const stopping::StopRequest* stop,
                 InstrumentUuids instrument_)
    : bus(std::move(opener), timeouts_.setup),
      timeouts(timeouts_),
      gate(stop),
      instrument(std::move(instrument_)) {
    subscription_ = bus.subscribe(*this);
    bus.watch(gate);
}

void Session::fail(const std::string& text) {
    // The first text stays; later ones are lost until it is raised or dropped.
    if (open_objects_ > 0 && !failure_) failure_ = text;
}

void Session::throw_if_failed() {
    if (failure_) throw BleFailure(*std::exchange(failure_, std::nullopt));
}

void Session::closed() {
    // A failure nobody waited for dies with what it was about.
    if (--open_objects_ == 0) failure_.reset();
}

bool Session::wait(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
    throw_if_failed();
    // A failure that a task keeps ends the wait even when its condition
    // holds, unless a failure unless done was met first.
    bool met_unless_done = false;
    const bool finished = bus.dispatch_until(
        [&] {
            if (failure_unless_done_) {
                if (done()) {
                    met_unless_done = true;
                    return true;
                }
                // With nothing open, fail() keeps no text: this failure is then gone, and the wait
                // goes on with done() alone.
                fail(*std::exchange(failure_unless_done_, std::nullopt));
                if (failure_) return true;
            }
            return done() || failure_.has_value();
        },
        deadline, [this] { return failure_.has_value(); });
    // A failure kept meanwhile is not lost: the next wait throws it on entry.
    if (met_unless_done) return true;
    throw_if_failed();
    return finished;
}

}  // namespace gustwick::platform::bluez
