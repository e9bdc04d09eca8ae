// What each BlueZ answer means to the backend, as a table of the answers
// BlueZ gives (names and messages from src/error.c and src/device.c).
#include "gustwick/platform/bluez/quirks.h"

#include <gtest/gtest.h>

#include <optional>

namespace gustwick::platform::bluez::quirks {
namespace {

TEST(QuirksTest, ConnectFailuresAreRetriedOnlyWhenANewAttemptCanWin) {
    struct Case {
        const char* name;
        const char* message;
        ConnectAnswer answer;
    };
    const Case cases[] = {
        {"org.bluez.Error.Failed", "le-connection-abort-by-local",
         ConnectAnswer::retry_when_link_down},
        {"org.bluez.Error.Failed", "Software caused connection abort",
         ConnectAnswer::retry_when_link_down},
        {"org.bluez.Error.Failed", "br-connection-canceled", ConnectAnswer::retry_when_link_down},
        {"org.bluez.Error.InProgress", "In Progress", ConnectAnswer::retry_after_delay},
        {"org.bluez.Error.Failed", "Operation already in progress",
         ConnectAnswer::retry_after_delay},
        {"org.bluez.Error.InProgress", "Operation already in progress",
         ConnectAnswer::retry_after_delay},
        // The remote side ended it, or the radio failed: a new pass decides.
        {"org.bluez.Error.Failed", "le-connection-abort-by-remote", ConnectAnswer::fail},
        {"org.bluez.Error.Failed", "Input/output error", ConnectAnswer::fail},
        {"org.bluez.Error.NotReady", "Resource Not Ready", ConnectAnswer::fail},
        // Never sent for LE: a failure like any other.
        {"org.bluez.Error.AlreadyConnected", "Already Connected", ConnectAnswer::fail},
        {"org.freedesktop.DBus.Error.NoReply", "Connect did not answer within 25 s",
         ConnectAnswer::fail},
        // The message decides where the name alone says too little.
        {"org.bluez.Error.Failed", "le-connection-abort-by-local ", ConnectAnswer::fail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(on_connect_failure(CallError(c.name, c.message)), c.answer)
            << c.name << ": " << c.message;
    }
    // Every row names the releases it was read from.
    for (const auto& row : connect_rows()) EXPECT_FALSE(row.error.releases.empty());
}

// BlueZ may never answer a Connect whose link came up (a BR/EDR attempt
// that fell back to LE); the link up with its services resolved ends the
// wait, and nothing less does.
TEST(QuirksTest, ConnectIsSettledByTheLinkUpWithItsServicesResolved) {
    struct Case {
        std::optional<bool> connected;
        std::optional<bool> services_resolved;
        bool settled;
    };
    const Case
        cases[] =
            {
                {true, true, true},
                {true, false, false},  // connected, services still being discovered
                {true, std::nullopt, false},
                {false, true, false},  // Connected unsignalled: BlueZ answers Connect then
                {std::nullopt, true, false},
                {false, false, false},
                {std::nullopt, std::nullopt, false},
            };
    for (const auto& c : cases) {
        EXPECT_EQ(connect_settled(c.connected, c.services_resolved), c.settled)
            << "Connected " << c.connected.value_or(false) << " ServicesResolved "
            << c.services_resolved.value_or(false);
    }
    EXPECT_FALSE(unanswered_connect_row().releases.empty());
    EXPECT_FALSE(unanswered_connect_row().meaning.empty());
}

TEST(QuirksTest, AcquireNotifyRefusalsSayWhatToDoNext) {
    struct Case {
        const char* name;
        const char* message;
        AcquireAnswer answer;
    };
    const Case cases[] = {
        {"org.bluez.Error.InProgress", "In Progress", AcquireAnswer::others_sessions},
        {"org.bluez.Error.NotPermitted", "Notify acquired", AcquireAnswer::held_by_another},
        {"org.bluez.Error.NotSupported", "Operation is not supported",
         AcquireAnswer::use_start_notify},
        {"org.freedesktop.DBus.Error.UnknownMethod", "No such method 'AcquireNotify'",
         AcquireAnswer::use_start_notify},
        {"org.bluez.Error.Failed", "Not connected", AcquireAnswer::fail},
        {"org.freedesktop.DBus.Error.NoReply", "AcquireNotify did not answer within 10 s",
         AcquireAnswer::fail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(on_acquire_notify_failure(CallError(c.name, c.message)), c.answer)
            << c.name << ": " << c.message;
    }
}

TEST(QuirksTest, DiscoveryAndDisconnectAnswersThatMeanNothingIsLeft) {
    struct Case {
        const char* name;
        const char* message;
        bool busy;          // StartDiscovery
        bool no_discovery;  // StopDiscovery
        bool device_gone;   // Disconnect
    };
    const Case cases[] = {
        {"org.bluez.Error.InProgress", "Operation already in progress", true, false, false},
        {"org.bluez.Error.Failed", "No discovery started", false, true, false},
        {"org.bluez.Error.NotReady", "Resource Not Ready", false, true, false},
        {"org.freedesktop.DBus.Error.UnknownObject", "Unknown object", false, true, true},
        {"org.bluez.Error.DoesNotExist", "Does Not Exist", false, false, true},
        {"org.bluez.Error.NotConnected", "Not Connected", false, false, true},
        {"org.bluez.Error.Failed", "stop refused", false, false, false},
        {"org.bluez.Error.Failed", "Input/output error", false, false, false},
    };
    for (const auto& c : cases) {
        const CallError error(c.name, c.message);
        EXPECT_EQ(is_discovery_busy(error), c.busy) << c.name << ": " << c.message;
        EXPECT_EQ(means_no_discovery(error), c.no_discovery) << c.name << ": " << c.message;
        EXPECT_EQ(means_device_gone(error), c.device_gone) << c.name << ": " << c.message;
    }
}

TEST(QuirksTest, CallErrorKeepsNameAndMessageAndReadsAsTheHostSeesIt) {
    const CallError error("org.bluez.Error.Failed", "br-connection-canceled");
    EXPECT_EQ(error.name(), "org.bluez.Error.Failed");
    EXPECT_EQ(error.message(), "br-connection-canceled");
    EXPECT_STREQ(error.what(), "org.bluez.Error.Failed: br-connection-canceled");
    EXPECT_TRUE(is_unanswered(CallError("org.freedesktop.DBus.Error.NoReply", "x")));
    EXPECT_FALSE(is_unanswered(CallError("org.bluez.Error.Failed", "x")));
}

}  // namespace
}  // namespace gustwick::platform::bluez::quirks
