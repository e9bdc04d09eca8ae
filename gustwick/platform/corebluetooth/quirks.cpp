/*
 * Holds the known macOS quirks as a constant table and answers questions about it. A version text
 * is cut down to major and minor, a row's inclusive range is compared with that pair, and the
 * result decides whether a quirk is waited out or gets a log line.
 */
#include "gustwick/platform/corebluetooth/quirks.h"

#include <array>
#include <charconv>

namespace gustwick::platform::corebluetooth::quirks {

namespace {

// The accessors below pick rows by index, so a row's position matters: a new one belongs at the
// end.
const std::array<Row, 2> all_rows = {{
    {{12, 0},
     {12, 2},
     "a scan without a service filter reports no peripheral at all",
     "scans without a filter all the same: nothing says which service the instrument "
     "advertises, so no filter is safe; the search keeps waiting, and the log says why"},
    {{11, 0},
     latest_release,
     "the manager may read unauthorized for a moment at a cold start although the app is "
     "allowed",
     "takes it as a passing state and waits, within the operation's limit, for the state it "
     "settles in"},
}};

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version version;
    const char* end = text.data() + text.size();
    const auto [dot, error] = std::from_chars(text.data(), end, version.major);
    if (error != std::errc{} || dot == end || *dot != '.') return std::nullopt;
    const auto [rest, minor_error] = std::from_chars(dot + 1, end, version.minor);
    if (minor_error != std::errc{} || rest == dot + 1) return std::nullopt;
    // A patch number must be well formed but is then dropped, so "12.2.1" gives 12.2 and still
    // falls in a range ending at 12.2.
    if (rest != end) {
        unsigned patch = 0;
        if (*rest != '.') return std::nullopt;
        const auto [last, patch_error] = std::from_chars(rest + 1, end, patch);
        if (patch_error != std::errc{} || last != end || last == rest + 1) return std::nullopt;
    }
    return version;
}

bool applies(const Row& row, Version macos) {
    // Major is compared before minor: 11.7 sorts below 12.0, and 12.3 above 12.2.
    return row.first <= macos && macos <= row.last;
}

const Row& unfiltered_scan_row() {
    return all_rows[0];
}

const Row& unauthorized_while_allowed_row() {
    return all_rows[1];
}

bool waits_out_unauthorized_while_allowed(std::optional<Version> macos) {
    return !macos || applies(unauthorized_while_allowed_row(), *macos);
}

std::span<const Row> rows() {
    return all_rows;
}

std::string log_text(const Row& row, Version macos) {
    return "macOS " + std::to_string(macos.major) + "." + std::to_string(macos.minor) + ": " +
           std::string(row.what_happens) + "; gustwick " + std::string(row.what_gustwick_does);
}

}  // namespace gustwick::platform::corebluetooth::quirks
