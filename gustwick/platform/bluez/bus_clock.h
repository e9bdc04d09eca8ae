// The clock and the unit of the BlueZ backend's waits and timeouts.
#pragma once

#include <chrono>

namespace gustwick::platform::bluez {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

}  // namespace gustwick::platform::bluez
