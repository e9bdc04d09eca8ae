// The platform's facility: the CoreBluetooth one over the framework.
#include "gustwick/platform/platform_facility.h"

#include "gustwick/platform/corebluetooth/facility.h"

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop) {
    return std::make_unique<corebluetooth::Facility>(&corebluetooth::make_central, stop);
}

}  // namespace gustwick::platform
