// The platform's own BLE facility: BlueZ over D-Bus on Linux, WinRT on
// Windows, CoreBluetooth on macOS. Creating it does not touch the radio or
// the bus; the first operation does. With `stop`, its waits answer that stop
// request (see Stopped in ble.h); without, nothing stops them.
#pragma once

#include <memory>

#include "gustwick/platform/ble.h"

namespace gustwick::stopping {
class StopRequest;
}

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop = nullptr);

}  // namespace gustwick::platform
