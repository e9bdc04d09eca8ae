/*
 * Checks the quirk table through its public functions: how version texts parse, where the two rows
 * begin and end, and that rows are fit for the log. The cases sit in small tables, and a failing
 * one prints its input.
 */
#include "gustwick/platform/corebluetooth/quirks.h"

#include <gtest/gtest.h>

namespace gustwick::platform::corebluetooth::quirks {
namespace {

TEST(CoreBluetoothQuirks, ReadsTheSystemsProductVersion) {
    struct Case {
        const char* text;
        std::optional<Version> version;
    };
    // Versions compare without the patch, hence 12.2 for "12.2.1". The refused texts lack a minor
    // number or carry something after it that is not a full patch.
    const Case cases[] = {
        {"12.1", Version{12, 1}}, {"12.2.1", Version{12, 2}}, {"14.0", Version{14, 0}},
        {"12", std::nullopt},     {"12.", std::nullopt},      {"12.x", std::nullopt},
        {"", std::nullopt},       {"12.1.", std::nullopt},    {"12.1-beta", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(CoreBluetoothQuirks, TheBlindUnfilteredScanAppliesTo12_0Through12_2) {
    struct Case {
        Version macos;
        bool applies;
    };
    // Both edges are covered from each side: 11.7 and 12.0 below, 12.2 and 12.3 above.
    const Case cases[] = {
        {{11, 7}, false}, {{12, 0}, true},  {{12, 1}, true},
        {{12, 2}, true},  {{12, 3}, false}, {{13, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(applies(unfiltered_scan_row(), c.macos), c.applies)
            << c.macos.major << "." << c.macos.minor;
    }
}

TEST(CoreBluetoothQuirks, AMomentOfUnauthorizedWhileAllowedIsWaitedOutFromMacOS11On) {
    struct Case {
        std::optional<Version> macos;
        bool waits_out;
    };
    // An unknown release counts as affected, while 10.15 lies just before the range.
    const Case cases[] = {
        {Version{10, 15}, false}, {Version{11, 0}, true}, {Version{12, 1}, true},
        {Version{15, 2}, true},   {std::nullopt, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(waits_out_unauthorized_while_allowed(c.macos), c.waits_out)
            << (c.macos ? std::to_string(c.macos->major) + "." + std::to_string(c.macos->minor)
                        : "unknown");
    }
}

TEST(CoreBluetoothQuirks, EveryRowSaysWhatHappensAndWhatGustwickDoes) {
    for (const Row& row : rows()) {
        EXPECT_LE(row.first, row.last);
        EXPECT_FALSE(row.what_happens.empty());
        EXPECT_FALSE(row.what_gustwick_does.empty());
    }
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the wording free.
    EXPECT_EQ(log_text(unfiltered_scan_row(), {12, 1}).rfind("macOS 12.1: a scan without", 0), 0u);
}

}  // namespace
}  // namespace gustwick::platform::corebluetooth::quirks
