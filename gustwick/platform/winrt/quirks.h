// Where Windows behaves otherwise than its documentation says, or differently
// between versions: one row or predicate each, naming the versions it applies
// to. The facility consults these instead of carrying the cases in its flow.
#pragma once

#include <chrono>

#include <windows.h>

#include "gustwick/platform/winrt/abi.h"

namespace gustwick::platform::winrt::quirks {

// Starting an advertisement watcher with the radio off. Windows 10 starts it
// and aborts it (status Aborted, a Stopped event with RadioNotAvailable).
// Windows 11 fails Start() itself, with ERROR_DEVICE_NOT_AVAILABLE
// (0x800710DF) or ERROR_DEVICE_NOT_CONNECTED (0x8007048F), and may send no
// Stopped event at all. Either way the radio is off or unavailable.
bool start_failure_means_radio_off(HRESULT result);

// The first uncached GATT lookup on a new link often answers Unreachable
// although the device is there (Windows 10 and 11, across BLE libraries);
// a second lookup made at once usually succeeds. Attempts per lookup:
inline constexpr int uncached_lookup_attempts = 2;
// Whether a lookup that answered `status` after `attempts` attempts is made
// once more.
bool ask_lookup_again(GattCommunicationStatus status, int attempts);

// An advertisement watcher may stop delivering Received events while its
// status stays Started (Windows 10 and 11). A scan that has heard nothing
// for this long restarts its watcher.
inline constexpr std::chrono::seconds watcher_silence_limit{20};

// Windows has no call that disconnects: it drops a link once no program
// holds it, after a delay of its own, often well under a second (Windows 10
// and 11). A release waits no longer than this for the drop.
inline constexpr std::chrono::milliseconds link_drop_limit{2000};

// Windows 10 1703 delivers neither FromBluetoothAddressAsync's completion nor
// ValueChanged to an unpackaged process that has not set its COM security.
// Later versions need no call and are not changed by it, so it is made on
// every version: the process defaults, with identify-level impersonation.
// Returns CoInitializeSecurity's result; RPC_E_TOO_LATE (the process set it
// already) is as good as success.
HRESULT set_process_com_security();

}  // namespace gustwick::platform::winrt::quirks
