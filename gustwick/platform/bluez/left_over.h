// Whether a device BlueZ reports connected is a link left over by an
// earlier run, ours to take over: an LE device with the instrument's two
// characteristics (by the UUIDs given) whose notifications nobody receives.
// BlueZ ends a client's notify session when that client leaves the bus, so
// a notifying characteristic means another live program holds the device.
#pragma once

#include <string>

#include "gustwick/platform/bluez/bus.h"
#include "gustwick/platform/instrument.h"

namespace gustwick::platform::bluez {

bool is_left_over_instrument(Bus& bus, const std::string& device,
                             const InstrumentUuids& instrument);

}  // namespace gustwick::platform::bluez
