// The BLE facility: what the device cycle needs of a Bluetooth LE central,
// whatever the platform (BlueZ over D-Bus, WinRT, CoreBluetooth, or a
// scripted double in virtual time for the tests).
//
// Threading contract. The facility runs on the device cycle's thread. Its
// events (advertisements, notifications, link loss, timers) are dispatched,
// and its callbacks run, only inside the waits of the Waiter below or inside
// an operation that waits for its own completion; never while the cycle is
// executing a step of its own. A backend whose platform raises events on
// other threads hands them over to the waiting cycle thread.
//
// Failures. Every operation may fail with BleFailure, carrying the text that
// the host sees after "Error:". Anything else thrown is a defect and ends the
// program.
//
// Stopping. A facility made with a stop request (gustwick/stopping) ends
// every wait, a pending operation's included, with Stopped as soon as the
// host asks the program to stop. From then on scans and links release the
// radio as they are destroyed (scan stopped; notifications stopped, then the
// link disconnected) within a budget of 3 s in all; their failures then are
// ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gustwick/stopping/stopped.h"

namespace gustwick::platform {

class BleFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host asked the program to stop. Not a BleFailure: nothing is reported.
using stopping::Stopped;

using ByteView = std::span<const std::uint8_t>;

// A discovered device as the facility reports it.
struct DeviceHandle {
    std::optional<std::string> name;  // absent when the device advertised none
    std::string id;                   // what the backend needs to connect to it
};

// What came with an advertisement beyond the device itself; the discovery
// match ignores it.
struct AdvertisementData {
    std::optional<std::int16_t> rssi;
};

using AdvertisementHandler =
    std::function<void(const DeviceHandle& device, const AdvertisementData& advertising_data)>;
using NotificationHandler =
    std::function<void(std::string_view characteristic_uuid, ByteView value)>;

// The cycle's waits: the only places where facility events are dispatched.
class Waiter {
public:
    using Duration = std::chrono::milliseconds;

    virtual ~Waiter() = default;
    // Dispatches events for `duration`, then returns.
    virtual void pause(Duration duration) = 0;
    // Dispatches events until `done()` is true; no time limit. `done` is
    // checked before the first wait and after every dispatched event.
    virtual void wait_until(const std::function<bool()>& done) = 0;
};

// A running scan. stop() ends it; destroying a scan that was not stopped
// stops it quietly (failures ignored), so a failed pass never leaves it on.
class Scan {
public:
    virtual ~Scan() = default;
    virtual void stop() = 0;
};

// An open link to a device. close() ends it; destroying a link that was not
// closed closes it quietly. After close (or destruction) no callback of this
// link runs again.
class Link {
public:
    virtual ~Link() = default;
    // Installs `on_notification` and then enables notifications of the
    // characteristic `uuid`.
    virtual void enable_notifications(std::string_view uuid,
                                      NotificationHandler on_notification) = 0;
    // Writes `value` to the characteristic `uuid`; returns once the platform
    // has accepted the write.
    virtual void write(std::string_view uuid, ByteView value) = 0;
    virtual void close() = 0;
};

class BleFacility : public Waiter {
public:
    // Starts scanning; `on_advertisement` runs for every advertisement
    // received until the scan stops.
    virtual std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) = 0;
    // Connects to a device that a scan reported; returns once the link is
    // usable (services known).
    virtual std::unique_ptr<Link> connect(const DeviceHandle& device) = 0;
};

}  // namespace gustwick::platform
