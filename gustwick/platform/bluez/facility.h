// The BLE facility on Linux: BlueZ over D-Bus (org.bluez on the system bus).
//
// Everything runs on the cycle's thread: bus messages are dispatched only
// inside pause(), wait_until() and the operations' own waits (see
// bus.h). Creating the facility touches neither the bus nor the radio.
//
// Scan: the first powered adapter (hci0 when present), SetDiscoveryFilter
// with Transport "le", DuplicateData true and RSSI -127 (left out once a
// scan heard nothing with it), then StartDiscovery. An
// advertisement is an InterfacesAdded with Device1 below the adapter, or a
// PropertiesChanged on such a Device1 carrying RSSI, ManufacturerData,
// ServiceData or Name; a device BlueZ already knows is thus found again when
// it advertises again. A device BlueZ reports connected when the scan starts
// (left over from an earlier run) is reported once as well, since a
// connected device no longer advertises. An adapter found not discovering
// (stopped by itself, or a start that BlueZ answered InProgress because the
// kernel refused it) gets a new session; refused three times in a row, the
// scan fails. DeviceHandle: name = Device1.Name (never Alias), id = the
// object path.
//
// Link: Device1.Connect (bounded retries of an attempt that was aborted or
// cancelled, or of one refused while another attempt is pending), or taking over a device already
// connected; then a bounded wait for ServicesResolved that fails at once when Connected turns false
// or the device object goes. Characteristics are found by UUID below the device. Notifications: the
// handler is installed, then AcquireNotify: a socket of our own with one notification per datagram,
// read in the same waits, and the characteristic's PropertiesChanged(Value) ignored (BlueZ sends
// one per StartNotify session, so another program's session would double them). Not offered
// (NotSupported, no such method): StartNotify, each PropertiesChanged(Value) one notification.
// NotPermitted (another program acquired them): a failure saying so, since StartNotify is refused
// too. InProgress (other clients' StartNotify sessions exist): their PropertiesChanged are heard
// until they end, then a session of our own. A socket that BlueZ closes is resumed, the
// characteristic looked up again by UUID, while the device stays connected; otherwise the readings
// stop as when the device drops the link. Writes: WriteValue, one at a time, "request" when Flags
// has "write" (or says nothing), "command" when it has only "write-without-response". Close: an
// acquired session's socket is closed (BlueZ's release of it), StopNotify for a StartNotify session
// (so the next link starts from the same state as this one), then Disconnect of a link we opened or
// took over, whatever Connected says (BlueZ may never have signalled it, and answers success for a
// device that is not connected), tolerating a device that is already gone. A device that drops the
// link is not a failure in itself: its readings stop, and the cycle closes the link.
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
//
// The parts: session.h (the bus session and its wait), scan.h, link.h,
// notifications.h (a link's notification sessions), left_over.h, and
// quirks.h (what BlueZ's answers mean).
#pragma once

#include <memory>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/bus.h"
#include "gustwick/platform/bluez/timeouts.h"
#include "gustwick/platform/instrument.h"

namespace gustwick::platform::bluez {

class Session;

class Facility final : public BleFacility {
public:
    // With `stop`, the waits answer that request (see Stopped in ble.h).
    // `instrument` tells which connected devices are links left over by an
    // earlier run.
    explicit Facility(Bus::Opener opener = &Bus::open_system_bus, BluezTimeouts timeouts = {},
                      const stopping::StopRequest* stop = nullptr,
                      InstrumentUuids instrument = instrument_uuids());
    ~Facility() override;
    Facility(const Facility&) = delete;
    Facility& operator=(const Facility&) = delete;

    void pause(Duration duration) override;
    void wait_until(const std::function<bool()>& done) override;
    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

private:
    std::unique_ptr<Session> session_;
};

}  // namespace gustwick::platform::bluez
