// Answers to received method calls, sent when the simulator decides, and
// the scenario's call rules applied to them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sim/call_rules.h"
#include "sim/dbus/object.h"
#include "sim/event_log.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

// One call waiting for its answer. Logged as "reply <Method> <path>",
// "error <Method> <path> <name> <text>" or "hang <Method> <path>". A call
// dropped unanswered (the object it was for went away) answers
// org.bluez.Error.Failed "Operation aborted", so its caller does not wait for
// a timeout; only hang() leaves it unanswered for good.
class PendingCall {
public:
    PendingCall(EventLog& log, std::string method, std::string path);
    virtual ~PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    void fail(const dbus::Error& error);
    void hang();
    bool answered() const { return answered_; }

protected:
    // For the concrete reply's destructor.
    void abort_if_unanswered();
    void log_ok();
    void mark_answered() { answered_ = true; }

private:
    virtual void send_error(const dbus::Error& error) = 0;

    EventLog& log_;
    std::string method_;
    std::string path_;
    bool answered_ = false;
};

template <typename... Results>
class Reply final : public PendingCall {
public:
    Reply(dbus::Call call, EventLog& log, std::string method, std::string path)
        : PendingCall(log, std::move(method), std::move(path)), call_(std::move(call)) {}
    ~Reply() override { abort_if_unanswered(); }

    void ok(const Results&... results) {
        if (answered()) {
            return;
        }
        mark_answered();
        log_ok();
        try {
            call_.reply(results...);
        } catch (const dbus::Error&) {
            // The answer could not be written; the caller gets none.
        }
    }

private:
    // A caller that is gone gets no answer; nothing else to do.
    void send_error(const dbus::Error& error) override { call_.fail(error); }

    dbus::Call call_;
};

template <typename... Results>
std::shared_ptr<Reply<Results...>> make_reply(dbus::Call call, EventLog& log, std::string method,
                                              std::string path) {
    return std::make_shared<Reply<Results...>>(std::move(call), log, std::move(method),
                                               std::move(path));
}

// Applies the call rules to call number `number` of `method`: answers with
// the rule's error, leaves the call unanswered, or runs `proceed`. Errors and
// `proceed` come after the rules' delay, always from the timer queue (never
// inside the D-Bus callback), so handlers may change the object tree. An
// abort rule runs `abort` with its text (without one, the call fails with
// org.bluez.Error.Failed and that text).
void screen_call(CallRules& rules, std::string_view method, std::uint64_t number,
                 const std::shared_ptr<PendingCall>& call, TaskGroup& tasks,
                 std::function<void()> proceed,
                 std::function<void(const std::string&)> abort = nullptr);

}  // namespace gustwick::sim
