// The instrument's two GATT characteristics (FFF2 and FFF1 in the Bluetooth
// base UUID, in lower-case text form as the BLE stacks report them).
#pragma once

#include <string_view>

namespace gustwick::device {

// Notifications are enabled here; every notification goes to the decoder.
inline constexpr std::string_view NOTIFY_UUID = "0000fff2-0000-1000-8000-00805f9b34fb";
// The start sequence is written here.
inline constexpr std::string_view CHAR_UUID = "0000fff1-0000-1000-8000-00805f9b34fb";

}  // namespace gustwick::device
