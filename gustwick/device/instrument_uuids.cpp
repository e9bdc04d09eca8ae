// The instrument's UUIDs that platform/instrument.h declares for the
// backends, defined here with the device protocol, so that nothing under
// platform/ includes device/.
#include "gustwick/device/characteristics.h"
#include "gustwick/platform/instrument.h"

namespace gustwick::platform {

InstrumentUuids instrument_uuids() {
    return {std::string(device::NOTIFY_UUID), std::string(device::CHAR_UUID)};
}

}  // namespace gustwick::platform
