/*
 * Decides how the WinRT code treats a failed watcher start and an unreachable lookup, and sets the
 * process's COM security.
 */
#include "gustwick/platform/winrt/quirks.h"

#include <objbase.h>

namespace gustwick::platform::winrt::quirks {

bool start_failure_means_radio_off(HRESULT result) {
    // Windows 11: HRESULT_FROM_WIN32 of ERROR_DEVICE_NOT_AVAILABLE (4319) and
    // of ERROR_DEVICE_NOT_CONNECTED (1167).
    return result == HRESULT(0x800710DF) || result == HRESULT(0x8007048F);
}

// `attempts` includes the one just answered: with 2 allowed, 1 < 2 asks again and 2 < 2 does not.
bool ask_lookup_again(GattCommunicationStatus status, int attempts) {
    return status == GattCommunicationStatus::unreachable && attempts < uncached_lookup_attempts;
}

HRESULT set_process_com_security() {
    return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
}

}  // namespace gustwick::platform::winrt::quirks
