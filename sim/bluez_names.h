// Names, paths and errors of BlueZ's D-Bus API as the simulator speaks it.
#pragma once

#include <string>
#include <string_view>

#include "gustwick/platform/dbus/error.h"

namespace gustwick::sim::bluez {

inline constexpr const char* service_name = "org.bluez";
// Also the prefix of each path that device_path() builds, so the device objects sit below the
// adapter's.
inline constexpr const char* adapter_path = "/org/bluez/hci0";

inline constexpr const char* adapter_interface = "org.bluez.Adapter1";
inline constexpr const char* device_interface = "org.bluez.Device1";
inline constexpr const char* service_interface = "org.bluez.GattService1";
inline constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";
inline constexpr const char* descriptor_interface = "org.bluez.GattDescriptor1";
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

// These are 16-bit UUIDs written out in the Bluetooth base UUID,
// 0000xxxx-0000-1000-8000-00805f9b34fb: fff0 for the service, fff1 and fff2 for its
// characteristics.
inline constexpr const char* service_uuid = "0000fff0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* command_uuid = "0000fff1-0000-1000-8000-00805f9b34fb";
inline constexpr const char* notify_uuid = "0000fff2-0000-1000-8000-00805f9b34fb";
// 2902 is the standard descriptor through which a client turns notifications on.
inline constexpr const char* ccc_uuid = "00002902-0000-1000-8000-00805f9b34fb";

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
inline std::string device_path(std::string_view address) {
    // D-Bus paths allow no colons, so each becomes an underscore. Letters keep their case:
    // addresses that differ only in case give different paths.
    std::string path = std::string(adapter_path) + "/dev_";
    for (char c : address) {
        path += c == ':' ? '_' : c;
    }
    return path;
}

// The errors BlueZ answers with, with its texts.
inline dbus::Error not_ready() {
    // Like the other errors here, this is returned and not thrown; the handler passes it to its
    // reply's fail().
    return dbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
}
inline dbus::Error failed(const std::string& text) {
    // For failures without an error name of their own, told apart by text alone, such as "No
    // discovery started" from StopDiscovery.
    return dbus::Error("org.bluez.Error.Failed", text);
}
inline dbus::Error in_progress() {
    return dbus::Error("org.bluez.Error.InProgress", "In Progress");
}
// What BlueZ answers a client that starts a second discovery.
inline dbus::Error busy() {
    // Has the same error name as in_progress() and differs only in its text, so a client that
    // checks just the name can't tell them apart.
    return dbus::Error("org.bluez.Error.InProgress", "Operation already in progress");
}
inline dbus::Error not_connected() {
    return dbus::Error("org.bluez.Error.NotConnected", "Not Connected");
}
inline dbus::Error already_connected() {
    return dbus::Error("org.bluez.Error.AlreadyConnected", "Already Connected");
}
inline dbus::Error does_not_exist() {
    return dbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
}
inline dbus::Error not_supported() {
    return dbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
}
inline dbus::Error not_permitted(const std::string& text) {
    return dbus::Error("org.bluez.Error.NotPermitted", text);
}

}  // namespace gustwick::sim::bluez
