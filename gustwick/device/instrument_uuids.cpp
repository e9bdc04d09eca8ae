#include "gustwick/platform/instrument.h"

#include "gustwick/device/characteristics.h"

namespace gustwick::platform {

InstrumentUuids instrument_uuids() {
    return {std::string(device::NOTIFY_UUID), std::string(device::CHAR_UUID)};
}

}  // namespace gustwick::platform
