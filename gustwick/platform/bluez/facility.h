// The BLE facility on Linux: BlueZ over D-Bus (org.bluez on the system bus).
//
// Everything runs on the cycle's thread: bus messages are dispatched only
// inside pause(), wait_until() and the operations' own waits (see
// bluez_bus.h). Creating the facility touches neither the bus nor the radio.
//
// Scan: the first powered adapter (hci0 when present), SetDiscoveryFilter
// with Transport "le" and DuplicateData true, then StartDiscovery. An
// advertisement is an InterfacesAdded with Device1 below the adapter, or a
// PropertiesChanged on such a Device1 carrying RSSI, ManufacturerData,
// ServiceData or Name; a device BlueZ already knows is thus found again when
// it advertises again. A device BlueZ reports connected when the scan starts
// (left over from an earlier run) is reported once as well, since a
// connected device no longer advertises. Discovery that stops by itself is
// started again. DeviceHandle: name = Device1.Name (never Alias), id = the
// object path.
//
// Link: Device1.Connect (a bounded retry of le-connection-abort-by-local),
// or taking over a device already connected; then a bounded wait for
// ServicesResolved that fails at once when Connected turns false or the
// device object goes. Characteristics are found by UUID below the device.
// Notifications: the handler is installed, then AcquireNotify: a socket of
// our own with one notification per datagram, read in the same waits, and
// the characteristic's PropertiesChanged(Value) ignored (BlueZ sends one per
// StartNotify session, so another program's session would double them).
// Refused (NotPermitted, NotSupported, no such method): StartNotify, each
// PropertiesChanged(Value) one notification. InProgress (other clients'
// StartNotify sessions exist): their PropertiesChanged are heard until they
// end, then a session of our own. A socket that BlueZ closes is resumed
// while the device stays connected; otherwise the readings stop as when
// the device drops the link.
// Writes: WriteValue, one at a time, "request" when Flags has "write"
// (or says nothing), "command" when it has only "write-without-response".
// Close: an acquired session's socket is closed (BlueZ's release of it),
// StopNotify for a StartNotify session (so the next link starts from the
// same state as this one), then Disconnect, tolerating a
// device that is already gone. A device that drops the link is not a failure
// in itself: its readings stop, and the cycle closes the link.
//
// Failures (BleFailure): a failed call gives "<D-Bus error name>: <message>",
// a timed-out call included; the facility's own texts say what went wrong.
// BlueZ leaving the bus, or the bus connection dropping, fails the current
// operation, or the next wait while a scan or link is open; the next pass
// reconnects and works again once org.bluez is back.
//
// Stop: a stop request ends every wait, a pending call's included (the call
// is cancelled). A scan's destructor then stops discovery; a link's
// destructor stops notifications (each StopNotify taking at most 0.7 s) and
// disconnects (a link still connecting included), all within 3 s.
//
// Scans and links must not outlive the facility that made them.
#pragma once

#include <memory>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/bus.h"

namespace gustwick::platform::bluez {

struct BluezTimeouts {
    Milliseconds setup{10'000};      // AddMatch, GetNameOwner, GetManagedObjects
    Milliseconds discovery{10'000};  // SetDiscoveryFilter, StartDiscovery, StopDiscovery
    Milliseconds connect{25'000};    // each Device1.Connect attempt
    int connect_attempts = 3;        // in all, when BlueZ answers le-connection-abort-by-local
    Milliseconds connect_retry_delay{1'000};
    Milliseconds services_resolved{10'000};  // after Connect
    Milliseconds notify{10'000};             // StartNotify, StopNotify
    Milliseconds write{10'000};              // each WriteValue
    Milliseconds disconnect{10'000};         // BlueZ 5.66 answers only after about 2 s
};

class BluezFacility final : public BleFacility {
public:
    // With `stop`, the waits answer that request (see Stopped in ble.h).
    explicit BluezFacility(Bus::Opener opener = &Bus::open_system_bus, BluezTimeouts timeouts = {},
                           const stopping::StopRequest* stop = nullptr);
    ~BluezFacility() override;
    BluezFacility(const BluezFacility&) = delete;
    BluezFacility& operator=(const BluezFacility&) = delete;

    void pause(Duration duration) override;
    void wait_until(const std::function<bool()>& done) override;
    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

    struct Session;  // what the facility shares with its scans and links

private:
    std::unique_ptr<Session> session_;
};

}  // namespace gustwick::platform::bluez
