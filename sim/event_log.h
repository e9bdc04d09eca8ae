// The simulator's log: one line per event,
//   "<seconds>.<microseconds> <kind> <details>"
// with the monotonic clock's time (CLOCK_MONOTONIC, as other processes on
// the machine see it). End-to-end tests grep it; README.md lists the kinds
// and their details, so keep the format stable.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sim/log_text.h"
#include "sim/timer_queue.h"

namespace gustwick::sim {

class EventLog {
public:
    using Now = std::function<TimePoint()>;

    // Appends to `path`, or writes to standard error when `path` is empty.
    // Throws std::system_error when the file cannot be opened.
    explicit EventLog(const std::string& path, Now now = Clock::now);
    // Hands each line (without its newline) to `sink` as it is logged, for
    // a simulator running inside a test.
    using Sink = std::function<void(std::string_view line)>;
    explicit EventLog(Sink sink, Now now = Clock::now);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Buffers one line; flush() or a full buffer writes it out.
    void line(std::string_view kind, std::string_view details);

    // Writes out what is buffered. The loop calls it before it sleeps, so
    // readers see every line without a write per line.
    void flush();

private:
    int fd_ = -1;
    bool owned_ = false;
    Now now_;
    Sink sink_;
    std::string buffer_;
};

}  // namespace gustwick::sim
