// Waiting reports: "Waiting for:" + prefix every 0.5 s while the cycle
// searches, silent after a failed pass until a pass ends cleanly.
//
// Only the device cycle's thread calls these; the tickers' own threads only
// send messages through the sink.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gustwick/reporting/sink.h"
#include "gustwick/waiting/repeat_timer.h"

namespace gustwick::waiting {

inline constexpr std::chrono::milliseconds waiting_interval{500};

using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds interval,
                                                            std::function<void()> action)>;

// Makes real RepeatTimers.
TickerFactory repeat_timer_factory();

class WaitingReports {
public:
    WaitingReports(reporting::Sink& sink, const std::string& match_string,
                   TickerFactory make_ticker = repeat_timer_factory());

    // Pass start: a new ticker in `timer`, started only if error_state is false.
    void pass_start();
    // Match: cancel the ticker (before "Found:" is sent).
    void match();
    // Failure: cancel the ticker and set error_state (before the first "Error:").
    void failure();
    // Clean end: clear error_state (after the sixth "Disconnected:" pause).
    void clean_end();
    // The program stops: cancel the ticker, so that nothing more is said.
    void stop();

    // The ticker's action: sends "Waiting for:" + match_string.
    void waiting();

    bool error_state() const { return error_state_; }

private:
    reporting::Sink& sink_;
    const std::string& match_string_;
    TickerFactory make_ticker_;
    std::unique_ptr<Ticker> timer_;
    bool error_state_ = false;
};

}  // namespace gustwick::waiting
