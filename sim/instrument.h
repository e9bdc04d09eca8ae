// The instrument's side of one link: it waits for the start sequence, then
// streams readings as notifications, timed by a StreamSchedule, while
// notifications are enabled. Knows nothing of D-Bus or WinRT; each simulator's
// link wires it up.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sim/event_log.h"
#include "sim/readings.h"
#include "sim/scenario.h"
#include "sim/stream_schedule.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

class Instrument {
public:
    struct Io {
        // Whether anybody has notifications enabled.
        std::function<bool()> listening;
        // Sends one notification.
        std::function<void(const Bytes&)> notify;
        // Flow control at the maximum rate: calls `resume` (later, never
        // from within) once the listeners have taken what was sent so far.
        std::function<void(std::function<void()> resume)> catch_up;
        // A stream has started (after the start sequence or on request).
        std::function<void()> stream_started;
    };

    // At the maximum rate, this many notifications go out between two
    // catch-ups.
    static constexpr std::uint64_t catch_up_window = 128;

    // Writes one line of the simulator's log, its kind ("event") and details:
    // the BlueZ simulator's EventLog, or the simulated Windows runtime's log.
    using LogLine = std::function<void(std::string_view kind, std::string_view details)>;

    // `log_path` names the link in log lines; `longest` is the longest
    // notification the link carries (its ATT MTU - 3).
    Instrument(TimerQueue& timers, LogLine log, std::string log_path,
               const StreamSettings& settings, Io io,
               std::size_t longest = std::numeric_limits<std::size_t>::max());
    // Logging to `log`, which outlives the instrument.
    Instrument(TimerQueue& timers, EventLog& log, std::string log_path,
               const StreamSettings& settings, Io io,
               std::size_t longest = std::numeric_limits<std::size_t>::max())
        : Instrument(
              timers,
              [&log](std::string_view kind, std::string_view details) { log.line(kind, details); },
              std::move(log_path), settings, std::move(io), longest) {}
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    // One write to the command characteristic. The fifth correct write of
    // the start sequence starts the stream; a wrong one is logged
    // ("bad-start-sequence") and no stream follows on this link.
    void on_write(std::span<const std::uint8_t> value);

    // Starts a new stream (schedule and count from now) or, when one runs,
    // keeps it. Reading numbers continue across streams of a link.
    void start_stream();
    // Silences the link; it stays connected.
    void stop_stream();
    // The link came back after a loss: no stream runs, and the start
    // sequence is awaited again from its first write.
    void restart_link();

    bool streaming() const { return schedule_.has_value(); }
    // Readings sent on this link.
    std::uint64_t readings_sent() const { return readings_sent_; }

private:
    void arm(TimePoint not_before = TimePoint::min());
    void tick();
    void send_reading();

    TaskGroup tasks_;
    LogLine log_;
    std::string log_path_;
    StreamSettings settings_;
    Io io_;
    std::size_t longest_;
    StartSequenceCheck check_;
    std::optional<StreamSchedule> schedule_;
    std::uint64_t next_reading_ = 0;
    std::uint64_t readings_sent_ = 0;
    std::uint64_t since_catch_up_ = 0;
    // Bumped per stream, so a late catch-up cannot resume a stopped stream.
    std::uint64_t stream_generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace gustwick::sim
