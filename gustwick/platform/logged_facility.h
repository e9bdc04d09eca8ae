// A BLE facility that logs each operation of the one it wraps, with its
// duration and outcome ("done", "failed: <the failure's text>", "stopped"),
// at level info. Used only while the log is on: with the log off the
// program talks to its facility directly. Notification handlers are passed
// through untouched, so the notification path is the same either way.
#pragma once

#include <memory>

#include "gustwick/platform/ble.h"

namespace gustwick::platform {

class LoggedFacility final : public BleFacility {
public:
    // `inner` must outlive it.
    explicit LoggedFacility(BleFacility& inner);
    ~LoggedFacility() override;

    void pause(Duration duration) override;
    void wait_until(const std::function<bool()>& done) override;
    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

private:
    BleFacility& inner_;
};

}  // namespace gustwick::platform
