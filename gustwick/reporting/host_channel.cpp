/*
 * Builds the pipe name and passes each message to the pipe client as one write. The constructor
 * logs the first connection state and keeps it, so that later writes log only a change.
 */
#include "gustwick/reporting/host_channel.h"

#include "gustwick/logging/log.h"

namespace gustwick::reporting {
namespace {

void log_state(bool open, const std::string& name) {
    logging::info("channel", [&] {
        return (open ? "host pipe " + name + " connected" : "host pipe " + name + " not open");
    });
}

}  // namespace

std::string channel_name(std::string_view instance_id) {
    std::string name(hostlane::namespace_text);
    name += '/';
    name += instance_id;
    return name;
}

// `open_` is read from `pclient`, so the client must stay declared before it: members are
// initialised in declaration order.
HostChannel::HostChannel(std::string_view instance_id)
    : pclient(channel_name(instance_id)),
      name_(channel_name(instance_id)),
      open_(pclient.is_open()) {
    log_state(open_, name_);
}

void HostChannel::post_message(std::string_view message) {
    pclient.write(message);
    // Connects and losses, for the log (a write reopens a pipe that was not open).
    if (pclient.is_open() != open_) {
        open_ = pclient.is_open();
        logging::info("channel",
                      [&] { return "host pipe " + name_ + (open_ ? " connected" : " lost"); });
    }
}

}  // namespace gustwick::reporting
