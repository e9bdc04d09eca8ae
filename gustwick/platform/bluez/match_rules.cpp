/*
 * Builds the D-Bus match rules as text. The fixed rules are constants, while the PropertiesChanged
 * rules come in two steps: wanted_paths turns the foci into followed paths, and properties_rule
 * turns each of those into one rule string. Both steps depend only on their arguments, so equal
 * foci give equal rules.
 */
#include "gustwick/platform/bluez/match_rules.h"

#include <iterator>
#include <string_view>

#include "gustwick/platform/bluez/proxies.h"

namespace gustwick::platform::bluez {
namespace {

// Adjacent literals join, so each rule spans two lines and ends at its comma; a comma lost between
// rules would merge two into one.
constexpr const char* match_rules[] = {
    "type='signal',sender='org.bluez',path='/',"
    "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',path='/',"
    "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
    "type='signal',path='/org/freedesktop/DBus/Local',"
    "interface='org.freedesktop.DBus.Local',member='Disconnected'",
};

// Where BlueZ's objects live: what PropertiesChanged is followed for without a focus.
constexpr std::string_view bluez_root = "/org/bluez";

}  // namespace

std::span<const char* const> fixed_match_rules() {
    return match_rules;
}

std::string properties_rule(const FollowedPath& followed) {
    std::string rule = "type='signal',sender='org.bluez',path_namespace='";
    rule += followed.path;
    rule += "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
    // The first argument of PropertiesChanged is the interface that changed, so arg0 narrows by
    // it; leaving it out matches every interface.
    if (!followed.interface.empty()) {
        rule += ",arg0='";
        rule += followed.interface;
        rule += "'";
    }
    return rule;
}

std::vector<FollowedPath> wanted_paths(const std::vector<std::string>& foci) {
    const std::string root(bluez_root);
    if (foci.empty()) return {{root, {}}};
    const std::string& device = foci.front();
    // Repeated foci on one device still count as one: {A, A} gives the three narrow rules below,
    // {A, B} the single broad one.
    for (const auto& path : foci) {
        // Rules below two devices would differ in the namespace alone.
        if (path != device) return {{root, {}}};
    }
    // Each entry names a different interface, so the rules differ in arg0 and not just in
    // path_namespace.
    return {{device, std::string(characteristic_interface)},
            {root, std::string(device_interface)},
            {root, std::string(adapter_interface)}};
}

}  // namespace gustwick::platform::bluez
