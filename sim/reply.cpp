/*
 * Gives each received method call at most one outcome, an answer or a deliberate silence, and lets
 * the scenario's rules choose which. screen_call asks the rules once, then either hangs the call
 * or queues its failure, its abort or its normal handling. The answered_ flag is shared by all
 * paths: the first outcome wins and later ones do nothing.
 */
#include "sim/reply.h"

namespace gustwick::sim {

PendingCall::PendingCall(EventLog& log, std::string method, std::string path)
    : log_(log), method_(std::move(method)), path_(std::move(path)) {}

void PendingCall::fail(const dbus::Error& error) {
    if (answered_) {
        return;
    }
    // Set before sending, so that a send that throws isn't followed by a second answer from the
    // destructor.
    answered_ = true;
    log_.line("error",
              method_ + " " + path_ + " " + error.name() + " " + log_word(error.message()));
    send_error(error);
}

void PendingCall::hang() {
    if (answered_) {
        return;
    }
    answered_ = true;
    log_.line("hang", method_ + " " + path_);
}

// Has to run in the derived destructor, since send_error's override is gone once the base
// destructor starts.
void PendingCall::abort_if_unanswered() {
    if (!answered_) {
        fail(dbus::Error("org.bluez.Error.Failed", "Operation aborted"));
    }
}

void PendingCall::log_ok() {
    log_.line("reply", method_ + " " + path_);
}

void screen_call(CallRules& rules, std::string_view method, std::uint64_t number,
                 const std::shared_ptr<PendingCall>& call, TaskGroup& tasks,
                 std::function<void()> proceed, std::function<void(const std::string&)> abort) {
    CallDecision decision = rules.decide(method, number);
    switch (decision.outcome) {
        case CallDecision::Outcome::hang:
            call->hang();
            return;
        case CallDecision::Outcome::fail:
            tasks.after(decision.delay,
                        [call, error = dbus::Error(decision.error_name, decision.error_text)] {
                            call->fail(error);
                        });
            return;
        case CallDecision::Outcome::proceed:
            tasks.after(decision.delay, std::move(proceed));
            return;
        case CallDecision::Outcome::abort:
            if (!abort) {
                tasks.after(decision.delay, [call, text = decision.error_text] {
                    call->fail(dbus::Error("org.bluez.Error.Failed", text));
                });
                return;
            }
            tasks.after(decision.delay,
                        [abort = std::move(abort), text = decision.error_text] { abort(text); });
            return;
    }
}

}  // namespace gustwick::sim
