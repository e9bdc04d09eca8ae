// The activation factories of the simulated runtime classes.
#pragma once

#include <string_view>

#include "sim/winrt/object.h"

namespace gustwick::sim::winrt {

class Runtime;

// Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher:
// IActivationFactory.
Ref<ActivationFactory> make_watcher_factory(Runtime& runtime);
// Windows.Devices.Bluetooth.BluetoothLEDevice: ActivationFactory (which
// activates nothing) and IBluetoothLEDeviceStatics.
Ref<ActivationFactory> make_device_factory(Runtime& runtime);
// Windows.Storage.Streams.Buffer: IActivationFactory and IBufferFactory.
Ref<ActivationFactory> make_buffer_factory(Runtime& runtime);

// A buffer holding `bytes`, with Length set.
Ref<abi::IBuffer> make_buffer(const std::vector<std::uint8_t>& bytes);
// The Length bytes of a buffer, read through IBufferByteAccess.
std::vector<std::uint8_t> bytes_of(abi::IBuffer* buffer);

}  // namespace gustwick::sim::winrt
