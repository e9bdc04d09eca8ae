/*
 * Feeds scenario text to parse_scenario and checks the Scenario that comes back. Settings shared
 * with BlueZ land in scenario.common, and the Windows-only ones are direct members of Scenario.
 * Fail rules take a second step: failure_of turns a parsed rule into a Failure with an optional
 * hresult, a status and a returned flag. Malformed text has to throw ScenarioError, whose message
 * is compared whole, so rewording a message means changing its row here.
 */
#include "sim/winrt/scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace gustwick::sim::winrt {
namespace {

// The text also covers a quoted name with a space, a line ending in \r\n and a trailing # comment;
// neither the \r nor the comment may reach the value before it.
TEST(WinrtScenario, SharedLinesMeanWhatTheyMeanForBlueZ) {
    const Scenario scenario = parse_scenario(
        "adapter appears-after 2.5\n"
        "device C0:FF:EE:00:41:0A name \"T410i 2231\" interval 0.2\r\n"
        "stream rate 20 run 3 pause 4 count 50\n"
        "drop-link after 1.5\n"
        "connect-delay 0.2   # FromBluetoothAddressAsync\n");
    // Giving appears-after is enough to make the adapter absent at the start.
    EXPECT_FALSE(scenario.common.adapter.present);
    EXPECT_EQ(scenario.common.adapter.appears_after, 2.5);
    ASSERT_EQ(scenario.common.devices.size(), 1u);
    EXPECT_EQ(scenario.common.devices[0].name, "T410i 2231");
    // Exact comparison holds because the text 0.2 and the literal 0.2 round to the same double.
    EXPECT_EQ(scenario.common.devices[0].interval, 0.2);
    EXPECT_EQ(scenario.common.stream.rate, 20);
    EXPECT_EQ(scenario.common.stream.run, 3);
    EXPECT_EQ(scenario.common.stream.pause, 4);
    EXPECT_EQ(scenario.common.stream.count, 50u);
    EXPECT_EQ(scenario.common.drop_link_after, 1.5);
    EXPECT_EQ(scenario.common.connect_delay, 0.2);
    // drop-link and connect-delay are plain settings, so they must not add entries to rules.
    EXPECT_TRUE(scenario.common.rules.empty());
}

TEST(WinrtScenario, TheLinkLingersAFewHundredMillisecondsUnlessTold) {
    // Empty text is valid and yields the defaults, here 0.3 seconds.
    EXPECT_EQ(parse_scenario("").link_linger, 0.3);
    EXPECT_EQ(parse_scenario("link-linger 4.5\n").link_linger, 4.5);
}

TEST(WinrtScenario, WindowsOwnBehaviourHasWordsOfItsOwn) {
    const Scenario defaults = parse_scenario("");
    EXPECT_EQ(defaults.reconnect_delay, 1.0);
    EXPECT_EQ(defaults.radio_off, RadioOff::windows10);
    EXPECT_TRUE(defaults.name_in_scan_response);
    EXPECT_EQ(defaults.event_threads, 1u);
    EXPECT_TRUE(defaults.late_handler_at_once);
    EXPECT_FALSE(defaults.cancel_ignored);
    EXPECT_FALSE(defaults.close_refused_while_started);

    // Each value differs from the default checked above, for instance 4 threads against 1, so a
    // line that was accepted but not stored would fail here.
    const Scenario scenario = parse_scenario(
        "reconnect-delay 2.5\n"
        "radio-off windows11-silent\n"
        "name-in advertisement\n"
        "event-threads 4\n"
        "late-handler posted\n"
        "cancel ignored\n"
        "close-while-started refused\n");
    EXPECT_EQ(scenario.reconnect_delay, 2.5);
    EXPECT_EQ(scenario.radio_off, RadioOff::windows11_silent);
    EXPECT_FALSE(scenario.name_in_scan_response);
    EXPECT_EQ(scenario.event_threads, 4u);
    EXPECT_FALSE(scenario.late_handler_at_once);
    EXPECT_TRUE(scenario.cancel_ignored);
    EXPECT_TRUE(scenario.close_refused_while_started);
    // The text has no newline at its end; the last line must count all the same.
    EXPECT_EQ(parse_scenario("radio-off windows11").radio_off, RadioOff::windows11);
}

TEST(WinrtScenario, RulesNameWindowsRuntimeMethods) {
    const Scenario scenario = parse_scenario(
        "fail WriteValueWithOptionAsync 0x8007001F at 3 times 1\n"
        "fail GetCharacteristicsForUuidWithCacheModeAsync status access-denied after 1\n"
        "hang FromBluetoothAddressAsync 2\n"
        "delay Start 0.25 times 2\n");
    ASSERT_EQ(scenario.common.rules.size(), 4u);
    const auto& write = scenario.common.rules[0];
    EXPECT_EQ(write.action, RuleAction::fail);
    EXPECT_EQ(write.method, "WriteValueWithOptionAsync");
    EXPECT_EQ(write.at, 3u);
    EXPECT_EQ(write.times, 1u);
    // The literal 0x8007001F does not fit a signed 32-bit integer, so it is unsigned; the cast
    // gives the negative value an HRESULT holds, -2147024865.
    EXPECT_EQ(failure_of(write).hresult, static_cast<std::int32_t>(0x8007001F));
    const auto& lookup = scenario.common.rules[1];
    // A status failure carries no HRESULT, so callers have to test hresult before reading it.
    EXPECT_FALSE(failure_of(lookup).hresult.has_value());
    EXPECT_EQ(failure_of(lookup).status, 3);  // GattCommunicationStatus::AccessDenied
    EXPECT_EQ(lookup.after, 1u);
    EXPECT_EQ(scenario.common.rules[2].action, RuleAction::hang);
    // The bare number after a hang rule's method is a call number, as if written "at 2"; after a
    // delay rule's method it is the delay, 0.25 below.
    EXPECT_EQ(scenario.common.rules[2].at, 2u);
    EXPECT_EQ(scenario.common.rules[3].action, RuleAction::delay);
    EXPECT_EQ(scenario.common.rules[3].delay, 0.25);
}

// Both rules carry the same HRESULT, so only the returned flag separates a call that fails at once
// from an operation that completes with the error.
TEST(WinrtScenario, AReturnsRuleFailsTheCallItself) {
    const Scenario scenario = parse_scenario(
        "fail GetCharacteristicsForUuidWithCacheModeAsync returns 0x80070005 at 1\n"
        "fail GetCharacteristicsForUuidWithCacheModeAsync 0x80070005\n");
    ASSERT_EQ(scenario.common.rules.size(), 2u);
    const Failure returned = failure_of(scenario.common.rules[0]);
    EXPECT_TRUE(returned.returned);
    EXPECT_EQ(returned.hresult, static_cast<std::int32_t>(0x80070005));
    EXPECT_EQ(scenario.common.rules[0].at, 1u);
    const Failure completed = failure_of(scenario.common.rules[1]);
    EXPECT_FALSE(completed.returned);
    EXPECT_EQ(completed.hresult, static_cast<std::int32_t>(0x80070005));
}

TEST(WinrtScenario, PerLinkNumberingCoversTheGattMethodsOnly) {
    EXPECT_TRUE(numbered_per_link("WriteValueWithOptionAsync"));
    EXPECT_TRUE(numbered_per_link("GetGattServicesWithCacheModeAsync"));
    EXPECT_FALSE(numbered_per_link("FromBluetoothAddressAsync"));
    EXPECT_FALSE(numbered_per_link("Start"));
}

TEST(WinrtScenario, ErrorsNameTheLineAndTheWord) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"fail Connect 0x80004005", "line 1: unknown method 'Connect'"},
        {"\nfail Start org.bluez.Error.Failed \"x\"",
         "line 2: 'org.bluez.Error.Failed' is not a failing HRESULT (0x8xxxxxxx) nor 'status'"},
        {"fail Start 0x00000001",
         "line 1: '0x00000001' is not a failing HRESULT (0x8xxxxxxx) nor 'status'"},
        {"fail Start returns status", "line 1: 'status' is not a failing HRESULT (0x8xxxxxxx)"},
        {"fail Stop status unreachable",
         "line 1: a status failure needs a GATT operation, not 'Stop'"},
        {"fail WriteValueWithOptionAsync status broken", "line 1: unknown status 'broken'"},
        {"hang Start", "line 1: only an asynchronous method can hang, not 'Start'"},
        {"hang FromBluetoothAddressAsync at", "line 1: missing call number"},
        {"stream rate fast", "line 1: bad rate 'fast'"},
        {"link-linger -1", "line 1: bad link linger '-1'"},
        {"link-linger 1 2", "line 1: unexpected '2'"},
        // BlueZ's abort names a BlueZ method.
        {"abort Connect", "line 1: unknown method 'Connect'"},
        {"radio-off windows12",
         "line 1: radio-off takes windows10, windows11 or windows11-silent, not 'windows12'"},
        {"name-in flags", "line 1: name-in takes advertisement or scan-response, not 'flags'"},
        {"event-threads 0", "line 1: event-threads takes 1 to 16"},
        {"cancel never", "line 1: cancel takes prompt or ignored, not 'never'"},
        {"close-while-started", "line 1: missing close-while-started setting"},
        {"reconnect-delay 1 radio-off", "line 1: unexpected 'radio-off'"},
    };
    for (const auto& c : cases) {
        try {
            parse_scenario(c.text);
            // Reached only if parsing did not throw. It records a failure without leaving the
            // loop, so the remaining cases still run, and the streamed text tells which case it
            // was.
            ADD_FAILURE() << c.text;
        } catch (const ScenarioError& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.text;
        }
    }
}

TEST(WinrtScenario, DefaultHasOneInstrument) {
    const Scenario scenario = default_scenario();
    // ASSERT rather than EXPECT, since devices[0] below must not be read from an empty list.
    ASSERT_EQ(scenario.common.devices.size(), 1u);
    EXPECT_EQ(scenario.common.devices[0].address, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(scenario.common.devices[0].name, "T410i 0815");
}

}  // namespace
}  // namespace gustwick::sim::winrt
