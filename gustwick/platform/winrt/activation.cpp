/*
 * Builds the three functions through which Windows Runtime objects are obtained. Building the
 * Activation activates nothing: a class is looked up by name when its function is called, so one
 * that cannot be activated surfaces at that call as a BleFailure. The watcher is activated
 * directly and then queried for its interface, while the device statics and the buffers come from
 * their class's activation factory.
 */
#include "gustwick/platform/winrt/activation.h"

#include <roapi.h>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/async.h"

namespace gustwick::platform::winrt {

std::string unavailable_text(HRESULT result) {
    return "Bluetooth LE is unavailable: the Windows Runtime Bluetooth classes cannot be "
           "activated (" +
           hresult_description(result) + ")";
}

namespace {

template <class Factory>
ComRef<Factory> activation_factory(const wchar_t* class_name) {
    const HString name(class_name);
    ComRef<Factory> factory;
    const HRESULT result =
        RoGetActivationFactory(name.get(), Factory::iid, reinterpret_cast<void**>(factory.put()));
    if (FAILED(result)) throw BleFailure(unavailable_text(result));
    return factory;
}

}  // namespace

Activation runtime_activation() {
    Activation activation;
    activation.new_watcher = [] {
        const HString name(watcher_class);
        ComRef<IInspectable> instance;
        const HRESULT result = RoActivateInstance(name.get(), instance.put());
        if (FAILED(result)) throw BleFailure(unavailable_text(result));
        auto watcher = instance.as<IBluetoothLEAdvertisementWatcher>();
        // Activation succeeded but the object lacks the interface, so there is no failed HRESULT
        // at hand and E_NOINTERFACE is reported in its place.
        if (!watcher) throw BleFailure(unavailable_text(E_NOINTERFACE));
        return watcher;
    };
    activation.device_statics = [] {
        return activation_factory<IBluetoothLEDeviceStatics>(device_class);
    };
    activation.new_buffer = [](std::uint32_t capacity) {
        ComRef<IBuffer> buffer;
        check(activation_factory<IBufferFactory>(buffer_class)->Create(capacity, buffer.put()),
              "creating a Windows Runtime buffer");
        return buffer;
    };
    return activation;
}

}  // namespace gustwick::platform::winrt
