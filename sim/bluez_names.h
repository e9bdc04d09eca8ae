// Names, paths and errors of BlueZ's D-Bus API as the simulator speaks it:
// the interface names are the backend's (gustwick/platform/bluez/names.h),
// the instrument's UUIDs the device protocol's.
#pragma once

#include <string>
#include <string_view>

#include "gustwick/device/characteristics.h"
#include "gustwick/platform/bluez/names.h"
#include "gustwick/platform/dbus/error.h"

namespace gustwick::sim::bluez {

namespace names = platform::bluez::names;

// As C strings: each view is a whole literal.
inline constexpr const char* service_name = names::service.data();
inline constexpr const char* adapter_path = "/org/bluez/hci0";

inline constexpr const char* adapter_interface = names::adapter_interface.data();
inline constexpr const char* device_interface = names::device_interface.data();
inline constexpr const char* service_interface = names::service_interface.data();
inline constexpr const char* characteristic_interface = names::characteristic_interface.data();
inline constexpr const char* descriptor_interface = names::descriptor_interface.data();
inline constexpr const char* bearer_le_interface = names::bearer_le_interface.data();
inline constexpr const char* bearer_bredr_interface = names::bearer_bredr_interface.data();
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

inline constexpr const char* service_uuid = "0000fff0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* command_uuid = device::CHAR_UUID.data();
inline constexpr const char* notify_uuid = device::NOTIFY_UUID.data();
inline constexpr const char* ccc_uuid = "00002902-0000-1000-8000-00805f9b34fb";

// "/org/bluez/hciN".
inline std::string adapter_path_of(unsigned index) {
    return "/org/bluez/hci" + std::to_string(index);
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", or below another adapter.
inline std::string device_path(std::string_view address, std::string_view adapter = adapter_path) {
    std::string path = std::string(adapter) + "/dev_";
    for (char c : address) {
        path += c == ':' ? '_' : c;
    }
    return path;
}

// The errors BlueZ answers with, with its texts.
inline platform::dbus::Error not_ready() {
    return platform::dbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
}
inline platform::dbus::Error failed(const std::string& text) {
    return platform::dbus::Error("org.bluez.Error.Failed", text);
}
inline platform::dbus::Error in_progress() {
    return platform::dbus::Error("org.bluez.Error.InProgress", "In Progress");
}
// What BlueZ answers a client that starts a second discovery.
inline platform::dbus::Error busy() {
    return platform::dbus::Error("org.bluez.Error.InProgress", "Operation already in progress");
}
inline platform::dbus::Error not_connected() {
    return platform::dbus::Error("org.bluez.Error.NotConnected", "Not Connected");
}
inline platform::dbus::Error already_connected() {
    return platform::dbus::Error("org.bluez.Error.AlreadyConnected", "Already Connected");
}
inline platform::dbus::Error does_not_exist() {
    return platform::dbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
}
inline platform::dbus::Error not_supported() {
    return platform::dbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
}
inline platform::dbus::Error not_permitted(const std::string& text) {
    return platform::dbus::Error("org.bluez.Error.NotPermitted", text);
}

}  // namespace gustwick::sim::bluez
