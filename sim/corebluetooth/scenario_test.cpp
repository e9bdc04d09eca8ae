/*
 * Checks the macOS dialect from three sides: every keyword read together in one scenario, the
 * defaults when words are left out, and lines that must be refused.
 */
#include "sim/corebluetooth/scenario.h"

#include <gtest/gtest.h>

namespace gustwick::sim::corebluetooth {
namespace {

TEST(CoreBluetoothScenario, ReadsMacOSsOwnWords) {
    const Scenario s = parse_scenario(
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" command-flags write-without-response\n"
        "authorization prompt 12\n"
        "power-off after 1.5 for 3\n"
        "write-queue 2\n"
        "change-services after 0.5\n"
        "cancel-pending also-disconnects\n"
        "cancel silent\n"
        "gap-name aa:bb:cc:dd:ee:01 \"T410i old\"\n"
        "macos 12.1\n"
        "fail connectPeripheral:options: CBErrorDomain.10 \"Connection failed.\" at 1\n");
    EXPECT_EQ(s.permission, Scenario::Permission::prompt);
    EXPECT_EQ(s.permission_seconds, 12);
    // ASSERT, not EXPECT: the lines below dereference the optional.
    ASSERT_TRUE(s.radio_loss);
    EXPECT_FALSE(s.radio_loss->reset);
    EXPECT_EQ(s.radio_loss->after, 1.5);
    EXPECT_EQ(s.radio_loss->off_for, 3);
    EXPECT_EQ(s.write_queue, 2u);
    EXPECT_EQ(s.change_services_after, 0.5);
    EXPECT_TRUE(s.cancel_pending_also_disconnects);
    EXPECT_TRUE(s.cancel_silent);
    // The scenario spells this address in lower case; finding it in upper case shows that the key
    // was normalized.
    EXPECT_EQ(s.gap_names.at("AA:BB:CC:DD:EE:01"), "T410i old");
    EXPECT_TRUE(s.unfiltered_scan_finds_nothing());
    ASSERT_EQ(s.common.rules.size(), 1u);
    EXPECT_EQ(s.common.devices.at(0).command_flags,
              (std::vector<std::string>{"write-without-response"}));
}

TEST(CoreBluetoothScenario, DefaultsAreAKindMac) {
    const Scenario s = parse_scenario("device AA:BB:CC:DD:EE:01\nreset after 2\n");
    EXPECT_EQ(s.permission, Scenario::Permission::allowed);
    ASSERT_TRUE(s.radio_loss);
    EXPECT_TRUE(s.radio_loss->reset);
    // "reset after 2" has no `for`, so the default of one second stays.
    EXPECT_EQ(s.radio_loss->off_for, 1);
    EXPECT_EQ(s.write_queue, 0u);
    EXPECT_FALSE(s.unfiltered_scan_finds_nothing());
    // 12.0 and 12.3 stand on either side of the range in which an unfiltered scan finds nothing,
    // 12.0 to 12.2.
    EXPECT_TRUE(parse_scenario("macos 12.0\n").unfiltered_scan_finds_nothing());
    EXPECT_FALSE(parse_scenario("macos 12.3\n").unfiltered_scan_finds_nothing());
}

TEST(CoreBluetoothScenario, RefusesWhatItDoesNotKnow) {
    // Each string is a whole scenario. "power-off after 1 5" fails because 5 stands where `for`
    // must, and "hang Connect" because Connect is not among rule_selectors().
    for (const char* line :
         {"authorization maybe", "authorization prompt", "power-off 1", "power-off after 1 5",
          "write-queue", "change-services 1", "cancel-pending twice", "cancel loud",
          "gap-name nothing \"x\"", "macos 12", "macos twelve", "authorization denied now",
          "hang Connect"}) {
        // Streaming the line names the culprit, which the loop would otherwise hide.
        EXPECT_THROW(parse_scenario(line), ScenarioError) << line;
    }
}

}  // namespace
}  // namespace gustwick::sim::corebluetooth
