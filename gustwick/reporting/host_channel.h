// The Windows host channel: every message also goes, as its UTF-8 bytes and
// one write per message, to the host instance named on the command line.
#pragma once

#ifndef _WIN32
#error "the host channel exists on Windows only"
#endif

#include <string>
#include <string_view>

#include "gustwick/platform/hostlane/hostlane.h"

namespace gustwick::reporting {

// hostlane's namespace text, "/", then `instance_id` (ends with "/" when the
// id is empty).
std::string channel_name(std::string_view instance_id);

class HostChannel {
public:
    // Opens the channel of `instance_id`; a host that is not there yet is no
    // failure (see hostlane::Client).
    explicit HostChannel(std::string_view instance_id);

    // Writes `message` (UTF-8 already) verbatim as one channel message: no
    // line end, no terminator. Whether the host received it is not looked at.
    // Waits while the host's pipe is full: callers that must not wait hand
    // messages over through a ChannelWriter.
    void post_message(std::string_view message);

    // Ends a post_message() that waits for the host, and fails every later
    // one. Safe from any thread.
    void interrupt() { pclient.cancel(); }

private:
    hostlane::Client pclient;
    std::string name_;
    bool open_;  // as of the last write, for the log
};

}  // namespace gustwick::reporting
