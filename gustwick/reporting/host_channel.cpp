#include "gustwick/reporting/host_channel.h"

namespace gustwick::reporting {

std::string channel_name(std::string_view instance_id) {
    std::string name(hostlane::namespace_text);
    name += '/';
    name += instance_id;
    return name;
}

HostChannel::HostChannel(std::string_view instance_id) : pclient(channel_name(instance_id)) {}

void HostChannel::post_message(std::string_view message) {
    pclient.write(message);
}

}  // namespace gustwick::reporting
