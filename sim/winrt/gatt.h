// BluetoothLEDevice's statics: opening an instrument as a device with its
// GATT services, characteristics and session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/winrt/call_log.h"
#include "sim/winrt/object.h"
#include "sim/winrt/stubs.h"

namespace gustwick::sim::winrt {

class Runtime;
struct Link;

// How the GATT objects of a device opened from now on are laid out and
// behave. The defaults are the instrument as gustwick.exe meets it; tests
// in process change them.
struct GattOptions {
    struct Characteristic {
        GUID uuid;
        std::uint32_t properties;
    };
    struct Service {
        GUID uuid;
        std::vector<Characteristic> characteristics;
    };
    // What the link does once its last holder let go.
    enum class Release {
        linger,   // goes `link-linger` seconds later
        at_once,  // goes now, on the thread that let go
        held,     // stays up: another program holds it
    };

    // The generic attribute service first: the instrument's characteristics
    // are found only in the second one.
    std::vector<Service> services = instrument_services();
    // The first event token of each characteristic and of the session.
    std::int64_t first_value_token = 1;
    std::int64_t first_session_token = 1;
    Release release = Release::linger;
    // Set: the calls that the device and its objects receive, as
    // "GetGattServices uncached", "service fff0 Close", "write fff1 5600
    // with response", "remove_ValueChanged fff2 1", ...
    std::shared_ptr<CallLog> calls;

    static std::vector<Service> instrument_services();
};

class DeviceFactory final : public Object<ActivationFactory, stubs::BluetoothLEDeviceStatics> {
public:
    explicit DeviceFactory(Runtime& runtime) : runtime_(runtime) {}

    // Read by each FromBluetoothAddressAsync, on the calling thread.
    GattOptions options;

    // For tests in process, on the device opened last: a notification of its
    // notifying characteristic, raised now on the calling thread; the radio
    // losing its link now.
    void notify(const std::vector<std::uint8_t>& bytes);
    void drop();

    HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(
        UINT64 address, abi::IAsyncOperation<abi::BluetoothLEDevice>** operation) override;

private:
    // The link opened last, set on the runtime's thread.
    struct Opened {
        std::mutex mutex;
        std::weak_ptr<Link> link;
    };
    std::shared_ptr<Link> last();

    Runtime& runtime_;
    std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
};

}  // namespace gustwick::sim::winrt
