// What a backend needs to know of the instrument to tell, among the devices
// already connected, one that is the instrument: the UUIDs of its two
// characteristics. Kept apart so that a backend depends on these two values
// and not on the device protocol's module.
#pragma once

#include <string>

namespace gustwick::platform {

struct InstrumentUuids {
    std::string notify;   // the characteristic that notifies readings
    std::string command;  // the characteristic the start sequence is written to
};

// The instrument's, as the device protocol names them. Defined beside the
// device protocol (device/instrument_uuids.cpp, the gustwick_instrument
// library), so that no backend includes device/.
InstrumentUuids instrument_uuids();

}  // namespace gustwick::platform
