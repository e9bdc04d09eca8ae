// How long the BlueZ backend waits for each thing, and how often it tries.
#pragma once

#include "gustwick/platform/bluez/bus.h"

namespace gustwick::platform::bluez {

struct BluezTimeouts {
    Milliseconds setup{10'000};      // AddMatch, GetNameOwner, GetManagedObjects
    Milliseconds discovery{10'000};  // SetDiscoveryFilter, StartDiscovery, StopDiscovery
    // An adapter that is not discovering this long after our StartDiscovery
    // has no session of ours running: it is started again.
    Milliseconds discovery_settle{1'000};
    int discovery_attempts = 3;  // starts refused in a row (InProgress) before the scan fails
    Milliseconds discovery_retry_delay{1'000};
    // Nothing at all heard this long with an RSSI key in the filter: the
    // key goes (a controller that reports no RSSI).
    Milliseconds unheard_rssi_filter{4'000};
    Milliseconds connect{25'000};  // each Device1.Connect attempt; also how long
                                   // another pending attempt is waited out
    int connect_attempts = 3;      // in all, when an attempt ends aborted or cancelled
    Milliseconds connect_retry_delay{1'000};
    Milliseconds services_resolved{10'000};  // after Connect
    Milliseconds notify{10'000};             // StartNotify, StopNotify
    Milliseconds write{10'000};              // each WriteValue
    Milliseconds disconnect{10'000};         // BlueZ answers only after its 2 s disconnect timer
};

}  // namespace gustwick::platform::bluez
