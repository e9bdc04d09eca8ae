#include "gustwick/platform/winrt/gatt_status.h"

#include "gustwick/platform/ble.h"

namespace gustwick::platform::winrt {

std::string status_text(GattCommunicationStatus status) {
    switch (status) {
        case GattCommunicationStatus::success:
            return "success";
        case GattCommunicationStatus::unreachable:
            return "the device is unreachable";
        case GattCommunicationStatus::protocol_error:
            return "GATT protocol error";
        case GattCommunicationStatus::access_denied:
            return "access denied";
    }
    return "GATT status " + std::to_string(static_cast<int>(status));
}

void require_success(GattCommunicationStatus status, const std::string& what) {
    if (status != GattCommunicationStatus::success) {
        throw BleFailure(what + " failed: " + status_text(status));
    }
}

}  // namespace gustwick::platform::winrt
