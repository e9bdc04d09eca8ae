// The simulated CoreBluetooth's scenario: the simulator's language
// (sim/scenario.h) with the rule selectors of CoreBluetooth and keywords for
// what macOS does of its own (README.md):
//
//   authorization denied | restricted | unauthorized-at-start S | prompt S
//   power-off after S [for T] | reset after S [for T]
//   write-queue N
//   change-services after S
//   cancel-pending also-disconnects | cancel silent
//   gap-name AA:BB:CC:DD:EE:01 "NAME"
//   macos MAJOR.MINOR
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

namespace gustwick::sim::corebluetooth {

// The selectors that scenario rules may name.
const std::vector<std::string_view>& rule_selectors();

struct Scenario {
    sim::Scenario common;

    // The host app's Bluetooth permission. allowed: granted before the
    // start. unauthorized_at_start: granted, but the state reads
    // unauthorized for `permission_seconds` before the real one (a cold
    // start); prompt: not determined, and no state at all for
    // `permission_seconds` while the user reads the prompt, then granted.
    enum class Permission { allowed, denied, restricted, unauthorized_at_start, prompt };
    Permission permission = Permission::allowed;
    double permission_seconds = 0;

    // Bluetooth switched off (or reset) `after` seconds into each stream,
    // back on `off_for` seconds later: no didDisconnect, every peripheral
    // object invalid.
    struct RadioLoss {
        bool reset = false;
        double after = 0;
        double off_for = 1;
    };
    std::optional<RadioLoss> radio_loss;

    // Writes without response the link holds before it drops more; 0: no
    // limit.
    std::size_t write_queue = 0;

    // The instrument's service invalidated (didModifyServices:) this long
    // into each stream.
    std::optional<double> change_services_after;

    // A cancelled pending connect hears didFailToConnect and then
    // didDisconnect as well.
    bool cancel_pending_also_disconnects = false;
    // A cancel ends the link without any callback.
    bool cancel_silent = false;

    // The name the system cached for a peripheral (its GAP name), by
    // address: `name` from the start, whatever the device advertises.
    std::map<std::string, std::string> gap_names;

    // The macOS release simulated; 12.0 to 12.2 report nothing to a scan
    // without a service filter.
    unsigned macos_major = 14;
    unsigned macos_minor = 0;
    bool unfiltered_scan_finds_nothing() const { return macos_major == 12 && macos_minor <= 2; }
};

// Throws sim::ScenarioError naming the offending line and word.
Scenario parse_scenario(std::string_view text);

}  // namespace gustwick::sim::corebluetooth
