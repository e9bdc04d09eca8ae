/*
 * Plays the instrument's side of a link: it checks the writes against the start sequence and, once
 * that is complete, streams readings as notifications. The schedule says when the next reading is
 * due, arm() sets the timer for it, and tick() sends and arms again until the schedule has no next
 * time or the stream is stopped.
 */
#include "sim/instrument.h"

#include <algorithm>

#include "sim/log_text.h"

namespace gustwick::sim {

namespace {

constexpr auto idle_poll = std::chrono::milliseconds(10);
constexpr int max_burst = 16;

}  // namespace

Instrument::Instrument(TimerQueue& timers, LogLine log, std::string log_path,
                       const StreamSettings& settings, Io io, std::size_t longest)
    : tasks_(timers),
      log_(std::move(log)),
      log_path_(std::move(log_path)),
      settings_(settings),
      io_(std::move(io)),
      longest_(longest) {}

void Instrument::on_write(std::span<const std::uint8_t> value) {
    using Verdict = StartSequenceCheck::Verdict;
    // Taken before on_write() can change it, as the position this write was checked against: with
    // two matched, a wrong one is logged as write=3 and compared with start_sequence()[2].
    const std::size_t index = check_.matched();
    switch (check_.on_write(value)) {
        case Verdict::matched:
        case Verdict::ignored:
            break;
        case Verdict::wrong:
            log_("event", "bad-start-sequence " + log_path_ +
                              " write=" + std::to_string(index + 1) + " got=" + hex(value) +
                              " want=" + hex(start_sequence()[index]));
            break;
        case Verdict::complete:
            start_stream();
            break;
    }
}

void Instrument::start_stream() {
    if (streaming()) {
        return;
    }
    ++stream_generation_;
    since_catch_up_ = 0;
    schedule_.emplace(settings_, tasks_.now());
    log_("event", "stream-start " + log_path_);
    if (io_.stream_started) {
        io_.stream_started();
    }
    arm();
}

void Instrument::restart_link() {
    stop_stream();
    // A new link has to write the start sequence from its beginning.
    check_ = StartSequenceCheck{};
}

void Instrument::stop_stream() {
    if (!streaming()) {
        return;
    }
    tasks_.cancel();
    schedule_.reset();
    // Makes a catch_up() callback still pending from this stream stale, so it cannot arm a later
    // one.
    ++stream_generation_;
    log_("event", "stream-stop " + log_path_);
}

void Instrument::arm(TimePoint not_before) {
    const auto next = schedule_->next();
    if (!next) {
        log_("event", "stream-end " + log_path_ + " readings=" + std::to_string(schedule_->sent()));
        schedule_.reset();
        return;
    }
    // `not_before` can delay a due reading but never brings one forward.
    tasks_.at(std::max(*next, not_before), [this] { tick(); });
}

void Instrument::tick() {
    // At the maximum rate a tick sends a burst, so the loop's own work per
    // reading does not set the pace.
    const int readings = settings_.max_rate ? max_burst : 1;
    const TimePoint now = tasks_.now();
    for (int i = 0; i < readings; ++i) {
        const bool listening = io_.listening();
        if (listening) {
            send_reading();
        }
        // The schedule advances even when nobody listens, but no reading is used up, so the next
        // listener gets the next one in sequence.
        schedule_->advance(now, listening);
        if (!settings_.max_rate) {
            break;
        }
        if (!listening) {
            // Nobody to stream to: look again soon instead of spinning.
            arm(now + idle_poll);
            return;
        }
        const auto next = schedule_->next();
        if (!next || *next > now) {
            break;  // the count is reached, or a pause begins
        }
        if (since_catch_up_ >= catch_up_window) {
            since_catch_up_ = 0;
            // Sending pauses here without a timer; the callback arms the next tick. By then the
            // instrument may be gone or another stream running, hence the checks on alive_ and the
            // generation.
            io_.catch_up(
                [this, alive = std::weak_ptr<bool>(alive_), generation = stream_generation_] {
                    if (!alive.expired() && generation == stream_generation_ && streaming()) {
                        arm();
                    }
                });
            return;
        }
    }
    arm();
}

void Instrument::send_reading() {
    const Reading reading = reading_at(next_reading_++, settings_.numbered);
    for (const Bytes& piece :
         reading_notifications(reading.quantity, reading.value, reading.shape, longest_)) {
        io_.notify(piece);
        // Counts notifications, not readings, since one reading may be split into several pieces.
        ++since_catch_up_;
    }
    ++readings_sent_;
}

}  // namespace gustwick::sim
