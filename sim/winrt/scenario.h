// The scenario language of the BlueZ simulator, read for the simulated
// Windows Runtime: adapter, device, stream and drop-link lines mean what
// they mean there (sim/README.md), and the rule lines name the Windows
// Runtime calls that gustwick makes instead of BlueZ methods:
//
//   fail METHOD 0xHRESULT [at K] [after N] [times N]
//   fail METHOD returns 0xHRESULT [...]
//   fail METHOD status unreachable|protocol-error|access-denied [...]   (GATT operations)
//   hang METHOD [K] [at K] [after N] [times N]                         (...Async methods)
//   delay METHOD S [at K] [after N] [times N]
//
// An HRESULT failure of an asynchronous method completes its operation with
// AsyncStatus::Error and that error code; of any other method it is the
// method's return value; with `returns`, it is the return value of an
// asynchronous method too, which then gives no operation. A status failure completes a GATT
// operation with that GattCommunicationStatus. A hang leaves an operation running for ever. Calls
// are numbered from 1 per method: per link (one opened device) for the GATT methods, over the
// process's life for the others.
//
// connect-delay is the time FromBluetoothAddressAsync takes, services-delay
// the time of GetGattServicesWithCacheModeAsync; the other BlueZ timing
// lines are accepted and have no effect here. Windows' own:
//
//   link-linger S     the link outlives the last GATT object holding it
//                     (services, session, MaintainConnection) by S seconds
//                     (default 0.3)
//   reconnect-delay S a link that MaintainConnection holds and the radio
//                     lost comes back after S seconds (default 1)
//   radio-off windows10 | windows11 | windows11-silent
//                     Start with the radio off: the watcher aborts with a
//                     Stopped event (Windows 10, the default); Start fails
//                     with 0x800710DF and a Stopped event follows; Start
//                     fails and no Stopped event comes
//   name-in scan-response | advertisement
//                     where the name is: in a scan response, a Received
//                     event of its own that only active scanning brings
//                     (the default), or in the advertisement itself
//   event-threads N   events and completions run on a pool of N threads
//                     (default 1): concurrently, in any order
//   late-handler at-once | posted
//                     a completion handler set on a finished operation is
//                     called before put_Completed returns, on the caller's
//                     thread (the default, as documented), or later on the
//                     runtime's thread
//   cancel prompt | ignored
//                     Cancel completes the operation as Canceled (the
//                     default), or changes nothing: it runs on to its end
//   close-while-started ok | refused
//                     Close of an operation still running lets go of its
//                     handler (the default), or fails with
//                     E_ILLEGAL_STATE_CHANGE
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

namespace gustwick::sim::winrt {

// How Start answers with the radio off.
enum class RadioOff { windows10, windows11, windows11_silent };

struct Scenario {
    // Adapter, devices, stream, timing, and the rules (whose error_name
    // holds the failure word or words).
    sim::Scenario common;
    double link_linger = 0.3;      // seconds
    double reconnect_delay = 1.0;  // seconds
    RadioOff radio_off = RadioOff::windows10;
    bool name_in_scan_response = true;
    unsigned event_threads = 1;
    bool late_handler_at_once = true;
    bool cancel_ignored = false;
    bool close_refused_while_started = false;
};

// The Windows Runtime methods that rules may name.
const std::vector<std::string_view>& rule_methods();

// Whether calls of `method` are numbered per link.
bool numbered_per_link(std::string_view method);

// What a fail rule does, read back from its CallRule.
struct Failure {
    std::optional<std::int32_t> hresult;  // set: fail with this HRESULT
    bool returned = false;                // the call itself returns the HRESULT
    std::int32_t status = 0;              // otherwise: this GATT status
};
Failure failure_of(const sim::CallRule& rule);

// A whole scenario text; errors (sim::ScenarioError) carry "line N: ".
Scenario parse_scenario(std::string_view text);

// The scenario when none is given: one instrument, "T410i 0815".
Scenario default_scenario();

}  // namespace gustwick::sim::winrt
