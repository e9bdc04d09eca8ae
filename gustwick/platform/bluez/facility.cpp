/*
 * Turns each facility operation into work on one shared Session, which scans and links hold by
 * reference and so must not outlive. Pauses and condition waits are the same session wait with
 * different ends; scans and links are built first, then started.
 */
#include "gustwick/platform/bluez/facility.h"

#include <stdexcept>
#include <utility>

#include "gustwick/platform/bluez/link.h"
#include "gustwick/platform/bluez/scan.h"
#include "gustwick/platform/bluez/session.h"
#include "gustwick/platform/platform_facility.h"

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop) {
    return std::make_unique<bluez::Facility>(&bluez::Bus::open_system_bus, bluez::BluezTimeouts{},
                                             stop, instrument_uuids());
}

namespace bluez {

Facility::Facility(Bus::Opener opener, BluezTimeouts timeouts, const stopping::StopRequest* stop,
                   InstrumentUuids instrument)
    : session_(
          std::make_unique<Session>(std::move(opener), timeouts, stop, std::move(instrument))) {}

// Defaulted here because the header only forward-declares Session, and unique_ptr needs the
// complete type to delete it.
Facility::~Facility() = default;

void Facility::pause(Duration duration) {
    // The condition is never true, so a normal return comes only from the deadline.
    session_->wait([] { return false; }, Clock::now() + duration);
}

void Facility::wait_until(const std::function<bool()>& done) {
    session_->wait(done, std::nullopt);
}

std::unique_ptr<Scan> Facility::start_scan(AdvertisementHandler on_advertisement) {
    if (session_->scanning) throw std::logic_error("A BlueZ scan is already running");
    session_->bus.ensure_ready();
    // With no powered adapter this throws before a scan object exists.
    auto scan = std::make_unique<BluezScan>(*session_, choose_adapter(session_->bus),
                                            std::move(on_advertisement));
    scan->begin();
    return scan;
}

std::unique_ptr<Link> Facility::connect(const DeviceHandle& device) {
    session_->bus.ensure_ready();
    auto link = std::make_unique<BluezLink>(*session_, device.id);
    // Run after construction, so if it throws, the link's destructor still runs and disconnects a
    // half-made connection.
    link->establish();
    return link;
}

}  // namespace bluez
}  // namespace gustwick::platform
