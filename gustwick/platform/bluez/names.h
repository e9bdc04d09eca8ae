// BlueZ's D-Bus names as its documentation gives them (doc/adapter-api.txt,
// device-api.txt, gatt-api.txt): its bus name and its interfaces. The backend speaks to BlueZ with
// them, and the BlueZ simulator answers with them.
#pragma once

#include <string_view>

namespace gustwick::platform::bluez::names {

inline constexpr std::string_view service = "org.bluez";

inline constexpr std::string_view adapter_interface = "org.bluez.Adapter1";
inline constexpr std::string_view device_interface = "org.bluez.Device1";
inline constexpr std::string_view service_interface = "org.bluez.GattService1";
inline constexpr std::string_view characteristic_interface = "org.bluez.GattCharacteristic1";
inline constexpr std::string_view descriptor_interface = "org.bluez.GattDescriptor1";
// A device's bearers, on its object beside Device1 (BlueZ 5.84 and later).
inline constexpr std::string_view bearer_le_interface = "org.bluez.Bearer.LE1";
inline constexpr std::string_view bearer_bredr_interface = "org.bluez.Bearer.BREDR1";

}  // namespace gustwick::platform::bluez::names
