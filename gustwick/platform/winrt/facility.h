// The BLE facility on Windows: the Windows Runtime's Bluetooth LE classes
// (advertisement watcher, BluetoothLEDevice, GATT) through hand-declared ABI
// interfaces (abi.h). This is the seam's implementation; the scan (scan.h),
// the link (link.h) with its lookups (lookup.h) and notifications
// (notifications.h) are modules of their own.
//
// - A scan that hears nothing for `silence_limit` replaces its watcher with
//   a new one (quirks.h); a watcher's failure is raised in the cycle's wait.
// - connect() opens only a device that a scan reported, then discovers its
//   GATT services.
// - WinRT raises events on its own threads; they reach the cycle's thread
//   through an EventQueue and run only inside pause(), wait_until() or an
//   operation waiting for its completion.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/activation.h"
#include "gustwick/platform/winrt/event_queue.h"
#include "gustwick/platform/winrt/quirks.h"
#include "gustwick/platform/winrt/seen_devices.h"
#include "gustwick/stopping/stop_gate.h"
#include "gustwick/stopping/stop_request.h"

namespace gustwick::platform::winrt {

class Facility final : public BleFacility {
public:
    // With `stop`, every wait (a pending WinRT operation's included) ends
    // with Stopped when it is requested.
    explicit Facility(Activation activation,
                      std::chrono::milliseconds operation_limit = std::chrono::seconds(30),
                      const stopping::StopRequest* stop = nullptr,
                      std::chrono::milliseconds silence_limit = quirks::watcher_silence_limit);
    ~Facility() override;
    Facility(const Facility&) = delete;
    Facility& operator=(const Facility&) = delete;

    void pause(Duration duration) override;
    void wait_until(const std::function<bool()>& done) override;
    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

private:
    bool apartment_ = false;  // this facility initialised the thread's runtime
    Activation activation_;
    std::chrono::milliseconds operation_limit_;
    std::chrono::milliseconds silence_limit_;
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    stopping::StopGate gate_;
    stopping::StopRequest::Waker waker_;
    SeenDevices seen_;
};

}  // namespace gustwick::platform::winrt
