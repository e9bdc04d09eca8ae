// Where macOS behaves otherwise than CoreBluetooth's documentation says, or
// differently between releases: one row each, naming the releases it
// applies to, what happens there and what gustwick does. The facility
// consults these instead of carrying the cases in its flow.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gustwick::platform::corebluetooth::quirks {

struct Version {
    unsigned major = 0;
    unsigned minor = 0;
    friend auto operator<=>(const Version&, const Version&) = default;
};

// "12.1" or "12.1.2" (kern.osproductversion); nothing for any other text.
std::optional<Version> parse_version(std::string_view text);

// A row's last release while no release is known to have mended it.
inline constexpr Version latest_release{~0u, ~0u};

struct Row {
    Version first;  // the releases it applies to, both included
    Version last;
    std::string_view what_happens;
    std::string_view what_gustwick_does;
};

bool applies(const Row& row, Version macos);

// macOS 12.0 to 12.2 (bleak issue #635; fixed in 12.3): a scan without a
// service filter reports no peripheral at all.
const Row& unfiltered_scan_row();

// macOS 11 and every release since (nothing known mends it): at a cold
// start the manager may read unauthorized for a moment although the app is
// allowed, then settle in its real state.
const Row& unauthorized_while_allowed_row();

// Whether the facility waits out that moment on `macos` (nothing: the
// release is not known, and it is waited out too).
bool waits_out_unauthorized_while_allowed(std::optional<Version> macos);

// Every row, for the log and the manual.
std::span<const Row> rows();

// The log line for a row that applies.
std::string log_text(const Row& row, Version macos);

}  // namespace gustwick::platform::corebluetooth::quirks
