#include "gustwick/waiting/waiting.h"

#include "gustwick/reporting/messages.h"

namespace gustwick::waiting {

TickerFactory repeat_timer_factory() {
    return [](std::chrono::milliseconds interval,
              std::function<void()> action) -> std::unique_ptr<Ticker> {
        return std::make_unique<RepeatTimer>(interval, std::move(action));
    };
}

WaitingReports::WaitingReports(reporting::Sink& sink, const std::string& match_string,
                               TickerFactory make_ticker)
    : sink_(sink), match_string_(match_string), make_ticker_(std::move(make_ticker)) {}

void WaitingReports::pass_start() {
    // The previous pass's ticker was cancelled by its match or failure step;
    // replacing it joins its thread, which is at most finishing one message.
    timer_ = make_ticker_(waiting_interval, [this] { waiting(); });
    if (!error_state_) timer_->start();
}

void WaitingReports::match() {
    if (timer_) timer_->cancel();
}

void WaitingReports::failure() {
    if (timer_) timer_->cancel();
    error_state_ = true;
}

void WaitingReports::stop() {
    if (timer_) timer_->cancel();
}

void WaitingReports::clean_end() {
    error_state_ = false;
}

void WaitingReports::waiting() {
    sink_.send(reporting::messages::waiting_for(match_string_));
}

}  // namespace gustwick::waiting
