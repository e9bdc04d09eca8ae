/*
 * Keeps the trial as a deadline and a heard flag that, once set, is never cleared.
 */
#include "gustwick/platform/bluez/rssi_key.h"

#include <algorithm>

#include "gustwick/platform/bluez/quirks.h"

namespace gustwick::platform::bluez {

bool RssiKeyTrial::started(Clock::time_point at) {
    if (heard_) return false;
    due_ = at + limit_;
    return true;
}

bool RssiKeyTrial::advertised(const Properties& changed) {
    const bool advertisement = std::any_of(changed.begin(), changed.end(), [](const auto& entry) {
        return quirks::is_advertised_property(entry.first);
    });
    // The deadline stays armed; key_goes answers false when it falls due.
    if (advertisement) heard_ = true;
    return advertisement;
}

bool RssiKeyTrial::key_goes(Clock::time_point now) {
    if (!due_ || now < *due_) return false;
    // Disarmed before answering, so one start yields true at most once.
    due_.reset();
    return !heard_;
}

}  // namespace gustwick::platform::bluez
