/*
 * Turns a failed HRESULT into a BleFailure; success codes, S_FALSE included, pass silently.
 */
#include "gustwick/platform/winrt/async.h"

namespace gustwick::platform::winrt {

void check(HRESULT result, const std::string& what) {
    if (FAILED(result)) throw BleFailure(what + " failed (" + hresult_description(result) + ")");
}

}  // namespace gustwick::platform::winrt
