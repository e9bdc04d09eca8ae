// The RSSI key of the discovery filter on trial (quirks::unheard_rssi_key_row):
// from each start of discovery with the key, a scan that has heard no
// device at all below its adapter within the limit loses the key. What
// counts as heard is decided here, as the scan passes each device's signals
// on, so that hearing and reporting cannot part. Time is passed in.
#pragma once

#include <optional>

#include "gustwick/platform/bluez/bus_clock.h"
#include "gustwick/platform/bluez/object_cache.h"

namespace gustwick::platform::bluez {

class RssiKeyTrial {
public:
    explicit RssiKeyTrial(Milliseconds limit) : limit_(limit) {}

    // Discovery started with the key at `at`: on trial until `limit` later,
    // unless something was heard already. Whether it is on trial now.
    bool started(Clock::time_point at);
    // A device appeared below the adapter: heard.
    void device_added() { heard_ = true; }
    // A device's PropertiesChanged below the adapter: whether it is an
    // advertisement (quirks::is_advertised_property), which counts as heard.
    bool advertised(const Properties& changed);

    // When the trial ends; none while not on trial.
    std::optional<Clock::time_point> due() const { return due_; }
    // At `now`: whether the trial has ended with nothing heard, so that the
    // key goes. A trial ends once due, either way.
    bool key_goes(Clock::time_point now);
    // The scan ended: no trial.
    void end() { due_.reset(); }

private:
    Milliseconds limit_;
    bool heard_ = false;  // since the scan began
    std::optional<Clock::time_point> due_;
};

}  // namespace gustwick::platform::bluez
