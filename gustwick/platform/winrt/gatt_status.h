// How a GATT operation's status reads in a failure text.
#pragma once

#include <string>

#include "gustwick/platform/winrt/abi.h"

namespace gustwick::platform::winrt {

// "the device is unreachable", "access denied", ...
std::string status_text(GattCommunicationStatus status);

// Throws BleFailure "<what> failed: <status_text>" unless `status` is success.
void require_success(GattCommunicationStatus status, const std::string& what);

}  // namespace gustwick::platform::winrt
