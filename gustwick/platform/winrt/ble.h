// The BLE facility on Windows: the Windows Runtime's Bluetooth LE classes
// (advertisement watcher, BluetoothLEDevice, GATT) through hand-declared ABI
// interfaces (abi.h).
//
// - Scans are active (names often come only in scan responses). A watcher
//   that stops on its own (status Aborted: radio off, Bluetooth disabled) is
//   a BleFailure raised in the cycle's wait. A scan that hears nothing for
//   `silence_limit` replaces its watcher with a new one (quirks.h).
// - connect() opens only a device that a scan reported, then discovers its
//   GATT services uncached; characteristics are looked up by UUID, uncached,
//   on first use. A lookup answered Unreachable is made once more at once.
// - enable_notifications() registers ValueChanged before it writes the
//   client configuration descriptor, so no early notification is missed.
// - close() writes the descriptor off, unregisters, closes the services and
//   the device, then waits (bounded) for the GATT session's status to read
//   Closed, logs what Windows did, and closes the session last.
// - WinRT raises events on its own threads; they reach the cycle's thread
//   through an EventQueue and run only inside pause(), wait_until() or an
//   operation waiting for its completion.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"
#include "gustwick/platform/winrt/event_queue.h"
#include "gustwick/platform/winrt/quirks.h"
#include "gustwick/platform/winrt/seen_devices.h"
#include "gustwick/stopping/stop_gate.h"
#include "gustwick/stopping/stop_request.h"

namespace gustwick::platform::winrt {

// What the facility obtains from the Windows Runtime. Each function throws
// BleFailure when the runtime cannot provide it; tests substitute fakes.
struct Activation {
    std::function<ComRef<IBluetoothLEAdvertisementWatcher>()> new_watcher;
    std::function<ComRef<IBluetoothLEDeviceStatics>()> device_statics;
    std::function<ComRef<IBuffer>(std::uint32_t capacity)> new_buffer;
};

// The runtime's own classes (RoActivateInstance, RoGetActivationFactory).
Activation runtime_activation();

// "Bluetooth LE is unavailable: ..." for a failed activation.
std::string unavailable_text(HRESULT result);
// The failure text for a watcher that stopped without being asked to.
std::string watcher_stopped_text(WatcherStatus status, BluetoothError error);

class WinrtBle final : public BleFacility {
public:
    // With `stop`, every wait (a pending WinRT operation's included) ends
    // with Stopped when it is requested.
    explicit WinrtBle(Activation activation,
                      std::chrono::milliseconds operation_limit = std::chrono::seconds(30),
                      const stopping::StopRequest* stop = nullptr,
                      std::chrono::milliseconds silence_limit = quirks::watcher_silence_limit);
    ~WinrtBle() override;
    WinrtBle(const WinrtBle&) = delete;
    WinrtBle& operator=(const WinrtBle&) = delete;

    void pause(Duration duration) override;
    void wait_until(const std::function<bool()>& done) override;
    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

private:
    class ScanImpl;
    class LinkImpl;

    // Runs events until `done()` or `deadline`, minding the scan's silence.
    bool run_events(const std::function<bool()>& done, EventQueue::Clock::time_point deadline);

    bool apartment_ = false;  // this facility initialised the thread's runtime
    Activation activation_;
    std::chrono::milliseconds operation_limit_;
    std::chrono::milliseconds silence_limit_;
    ScanImpl* scan_ = nullptr;  // the scan under way, if any
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    stopping::StopGate gate_;
    stopping::StopRequest::Waker waker_;
    SeenDevices seen_;
};

}  // namespace gustwick::platform::winrt
