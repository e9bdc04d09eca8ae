#include "gustwick/platform/winrt/quirks.h"

namespace gustwick::platform::winrt::quirks {

bool start_failure_means_radio_off(HRESULT result) {
    // Windows 11: HRESULT_FROM_WIN32 of ERROR_DEVICE_NOT_AVAILABLE (4319) and
    // of ERROR_DEVICE_NOT_CONNECTED (1167).
    return result == HRESULT(0x800710DF) || result == HRESULT(0x8007048F);
}

}  // namespace gustwick::platform::winrt::quirks
