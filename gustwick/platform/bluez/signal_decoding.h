// The bodies of the signals the Bus follows, read from a message into plain
// values. Each reads the body from where the message stands (a signal as
// dispatched: its start) and looks at nothing else; a body that does not
// have the signal's shape throws dbus::Error, and the Bus then ignores the
// signal whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/bluez/object_cache.h"
#include "gustwick/platform/dbus/message.h"

namespace gustwick::platform::bluez {

struct NameOwnerChangedSignal {
    std::string name;
    std::string old_owner;
    std::string new_owner;
};
NameOwnerChangedSignal decode_name_owner_changed(dbus::Message& message);

struct InterfacesAddedSignal {
    dbus::ObjectPath object;
    Interfaces interfaces;
};
InterfacesAddedSignal decode_interfaces_added(dbus::Message& message);

struct InterfacesRemovedSignal {
    dbus::ObjectPath object;
    std::vector<std::string> interfaces;
};
InterfacesRemovedSignal decode_interfaces_removed(dbus::Message& message);

// For a characteristic, a Value that is an array of bytes is read in place
// into `value` (valid while the message lives) and left out of `changed`:
// this runs for every notification.
struct PropertiesChangedSignal {
    std::string_view interface;  // valid while the message lives
    Properties changed;
    std::vector<std::string> invalidated;
    std::optional<std::span<const std::uint8_t>> value;
};
PropertiesChangedSignal decode_properties_changed(dbus::Message& message);

}  // namespace gustwick::platform::bluez
