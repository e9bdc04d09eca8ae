// UUID texts as CoreBluetooth gives them and as the device cycle names them.
#pragma once

#include <string>
#include <string_view>

namespace gustwick::platform::corebluetooth {

// The full 128-bit form in upper case: CBUUID's short forms ("FFF1",
// "0000FFF1") are expanded on the Bluetooth base UUID. Other text is only
// upper-cased.
std::string full_uuid(std::string_view text);

}  // namespace gustwick::platform::corebluetooth
