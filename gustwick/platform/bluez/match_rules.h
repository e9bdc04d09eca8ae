// The match rules the Bus subscribes with: the fixed ones, made before
// anything is read so that no change slips between the signals and
// GetManagedObjects, and the PropertiesChanged ones, which follow the foci
// (see Bus::focus_on). sender='org.bluez' only narrows what the bus sends
// us; the Bus checks the sender itself (signal_filter.h).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace gustwick::platform::bluez {

// InterfacesAdded, InterfacesRemoved, NameOwnerChanged of org.bluez, and
// the connection's own Disconnected.
std::span<const char* const> fixed_match_rules();

// Where PropertiesChanged is followed, one match rule each: at and below
// `path`, for `interface` (arg0) or, when empty, every interface.
struct FollowedPath {
    std::string path;
    std::string interface;
    bool operator==(const FollowedPath&) const = default;
};

// The rule for one followed path. dbus-daemon 1.14 tells path_namespace
// rules apart by their other keys only (a RemoveMatch of one took away
// another with a different namespace), so no two rules in force differ in
// the namespace alone.
std::string properties_rule(const FollowedPath& followed);

// What the foci in force (device paths, in the order they were made) ask
// to be followed: with none, or with foci on more than one device,
// everything below /org/bluez; with one device, its characteristics' changes
// and every device's and adapter's own.
std::vector<FollowedPath> wanted_paths(const std::vector<std::string>& foci);

}  // namespace gustwick::platform::bluez
