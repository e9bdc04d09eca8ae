// The platform's own BLE facility: BlueZ over D-Bus on Linux, WinRT on
// Windows. Creating it does not touch the radio or the bus; the first
// operation does.
#pragma once

#include <memory>

#include "gustwick/platform/ble.h"

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility();

}  // namespace gustwick::platform
