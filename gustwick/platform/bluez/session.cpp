#include "gustwick/platform/bluez/session.h"

#include <algorithm>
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
    if (open_objects_ > 0 && !failure_) failure_ = text;
}

void Session::throw_if_failed() {
    if (failure_) throw BleFailure(*std::exchange(failure_, std::nullopt));
}

void Session::closed() {
    // A failure nobody waited for dies with what it was about.
    if (--open_objects_ == 0) failure_.reset();
}

Session::Deferral Session::defer(Task task, std::optional<Clock::time_point> due) {
    const std::uint64_t id = next_id_++;
    deferred_.push_back({id, due, std::move(task)});
    return Deferral(this, id);
}

void Session::cancel(std::uint64_t id) {
    std::erase_if(deferred_, [id](const Deferred& entry) { return entry.id == id; });
}

bool Session::task_due() const {
    const auto now = Clock::now();
    return std::any_of(deferred_.begin(), deferred_.end(),
                       [now](const Deferred& entry) { return is_due(entry, now); });
}

void Session::run_due_tasks() {
    for (;;) {
        const auto now = Clock::now();
        auto it = std::find_if(deferred_.begin(), deferred_.end(),
                               [now](const Deferred& entry) { return is_due(entry, now); });
        if (it == deferred_.end()) return;
        // Out of the list before it runs: a task may defer again, or cancel others.
        const Task task = std::move(it->task);
        deferred_.erase(it);
        task();
    }
}

std::optional<Clock::time_point> Session::next_wake(
    std::optional<Clock::time_point> deadline) const {
    for (const Deferred& entry : deferred_) {
        if (entry.due && (!deadline || *entry.due < *deadline)) deadline = entry.due;
    }
    return deadline;
}

bool Session::wait(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
    for (;;) {
        throw_if_failed();
        run_due_tasks();
        if (failure_unless_done_) {
            if (done()) return true;
            fail(*std::exchange(failure_unless_done_, std::nullopt));
            throw_if_failed();
        }
        const bool finished = bus.dispatch_until(
            [&] { return done() || failure_.has_value() || task_due(); }, next_wake(deadline));
        throw_if_failed();
        if (task_due()) continue;
        if (finished) return true;
        // Woken for a task that another wait already ran.
        if (!deadline || Clock::now() < *deadline) continue;
        return false;
    }
}

}  // namespace gustwick::platform::bluez
