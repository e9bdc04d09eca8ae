// What the facility obtains from the Windows Runtime: the advertisement
// watcher, the device class's statics and buffers, each activated when it is
// asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"

namespace gustwick::platform::winrt {

// Each function throws BleFailure when the runtime cannot provide it; tests
// substitute fakes.
struct Activation {
    std::function<ComRef<IBluetoothLEAdvertisementWatcher>()> new_watcher;
    std::function<ComRef<IBluetoothLEDeviceStatics>()> device_statics;
    std::function<ComRef<IBuffer>(std::uint32_t capacity)> new_buffer;
};

// The runtime's own classes (RoActivateInstance, RoGetActivationFactory).
Activation runtime_activation();

// "Bluetooth LE is unavailable: ..." for a failed activation.
std::string unavailable_text(HRESULT result);

}  // namespace gustwick::platform::winrt
