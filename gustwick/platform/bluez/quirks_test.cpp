// What each BlueZ answer means to the backend, as a table of the answers
// BlueZ gives (names and messages from src/error.c and src/device.c).
#include "gustwick/platform/bluez/quirks.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
    for (const auto& row : connect_table) EXPECT_FALSE(row.error.releases.empty());
    // The row is what the link logs as it retries.
    const ConnectRow* row =
        connect_row(CallError("org.bluez.Error.Failed", "br-connection-canceled"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->answer, ConnectAnswer::retry_when_link_down);
    EXPECT_EQ(log_text(row->error), "BlueZ 5.66 to master: " + std::string(row->error.meaning));
    EXPECT_EQ(connect_row(CallError("org.bluez.Error.Failed", "Input/output error")), nullptr);
}

// A retry after an attempt that ended waits for Connected false; until
// then BlueZ would answer it for the link being taken down.
TEST(QuirksTest, ARetryWaitsUntilTheEndedAttemptIsDown) {
    struct Case {
        std::optional<bool> connected;
        bool taken_down;
    };
    const Case cases[] = {{true, false}, {false, true}, {std::nullopt, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(attempt_taken_down(c.connected), c.taken_down) << c.connected.value_or(false);
    }
}

// Before 5.84 a device has no bearer interface at all, which says nothing;
// BR/EDR alone is a classic device, never the instrument.
TEST(QuirksTest, OnlyABredrBearerAloneShowsAClassicDevice) {
    struct Case {
        bool bredr;
        bool le;
        bool classic_only;
    };
    const Case cases[] = {
        {false, false, false},  // before 5.84
        {true, false, true},
        {false, true, false},
        {true, true, false},  // dual mode
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_classic_only(c.bredr, c.le), c.classic_only)
            << "BREDR1 " << c.bredr << " LE1 " << c.le;
    }
}

// The quirks that need no input: a characteristic exported late is waited
// for, and a link's sockets close before its StopNotify and Disconnect. The
// link follows these answers, as facility_test shows
// (CharacteristicsExportedAfterServicesResolvedAreWaitedFor,
// ReleaseEndsTheAcquiredSessionBeforeDisconnect).
// What the link does for these two rows is shown by the facility tests
// CharacteristicsExportedAfterServicesResolvedAreWaitedFor and
// ReleaseEndsTheAcquiredSessionBeforeDisconnect.
TEST(QuirksTest, TheLateCharacteristicsAndTheSocketCrashNameTheirReleases) {
    EXPECT_EQ(late_characteristics_row().releases, "every release so far, up to at least 5.87");
    EXPECT_EQ(open_socket_crash_row().releases, "5.66 to 5.85 (fixed in 5.86, a94f99420)");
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

// Only the name decides in this table, so the messages are examples; unlike for Connect, rewording
// one would not change the answer. Failed and NoReply have no row and fall through to fail, which
// keeps a lost link or a timeout from being taken for a missing feature.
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

// Each error is put to all three predicates, although they belong to different calls, so a case
// also shows which of them must not react. UnknownObject is true for both StopDiscovery and
// Disconnect, while InProgress is true for StartDiscovery alone.
TEST(QuirksTest, DiscoveryAndDisconnectAnswersThatMeanNothingIsLeft) {
    struct Case {
        const char* name;
        const char* message;
        bool busy;          // StartDiscovery
        bool no_discovery;  // StopDiscovery
        bool device_gone;   // Disconnect
    };
    // The last two cases, both Failed, give false three times: of the Failed errors here, only "No
    // discovery started" means that nothing is left to stop.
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

// A PropertiesChanged shows a device heard only when it carries what an
// advertisement changes; the RSSI key's threshold lets every report pass.
TEST(QuirksTest, OnlyWhatAnAdvertisementChangesShowsADeviceHeard) {
    struct Case {
        const char* property;
        bool advertised;
    };
    const Case cases[] = {
        {"RSSI", true},    {"ManufacturerData", true},  {"ServiceData", true},
        {"Name", true},    {"Connected", false},        {"Alias", false},
        {"Paired", false}, {"ServicesResolved", false}, {"rssi", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_advertised_property(c.property), c.advertised) << c.property;
    }
    EXPECT_EQ(rssi_key_dbm, -127);
}

// Connected false is no proof that a link of ours is down: Disconnect is
// asked for whatever it says.
TEST(QuirksTest, ALinkOfOursIsDisconnectedWhateverConnectedSays) {
    for (const std::optional<bool> connected :
         {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        EXPECT_TRUE(needs_disconnect(connected)) << connected.value_or(false);
    }
}

// StopNotify would end another program's acquired session: not while
// one exists.
TEST(QuirksTest, StopNotifyIsAskedForOnlyWhileNoSessionIsAcquired) {
    EXPECT_TRUE(may_stop_notify(false));
    EXPECT_TRUE(may_stop_notify(std::nullopt));
    EXPECT_FALSE(may_stop_notify(true));
}

// BlueZ 5.51 and later hand out a datagram socket; anything else (5.46 to
// 5.50's packet pipe) is given back for StartNotify.
TEST(QuirksTest, OnlyADatagramSocketFromAcquireNotifyIsKept) {
    struct Case {
        int type;
        bool kept;
    };
    const Case cases[] = {
        {SOCK_SEQPACKET, true}, {SOCK_STREAM, false}, {SOCK_DGRAM, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(keeps_acquired_socket(c.type), c.kept) << c.type;
}

// sd-bus's own timeout is told apart from a NoReply with another text;
// both are calls left unanswered.
TEST(QuirksTest, SdBusOwnTimeoutIsToldApartFromOtherNoReplies) {
    struct Case {
        const char* name;
        const char* message;
        bool sd_bus_timeout;
        bool unanswered;
    };
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.NoReply", "Method call timed out", true, true},
        {"org.freedesktop.DBus.Error.NoReply", "Connect did not answer within 25 s", false, true},
        {"org.freedesktop.DBus.Error.NoReply", "", false, true},
        {"org.bluez.Error.Failed", "Method call timed out", false, false},
    };
    for (const auto& c : cases) {
        const CallError error(c.name, c.message);
        EXPECT_EQ(matches(sd_bus_timeout_row(), error), c.sd_bus_timeout)
            << c.name << ": " << c.message;
        EXPECT_EQ(is_unanswered(error), c.unanswered) << c.name << ": " << c.message;
    }
}

// Each quirk that shows in state names the releases it applies to and what
// it means.
TEST(QuirksTest, EveryStateRowNamesItsReleasesAndMeaning) {
    const StateRow* rows[] = {&unanswered_connect_row(),
                              &ending_attempt_row(),
                              &late_characteristics_row(),
                              &bearers_row(),
                              &rssi_key_row(),
                              &unheard_rssi_key_row(),
                              &unsignalled_connected_row(),
                              &acquired_socket_row(),
                              &open_socket_crash_row(),
                              &unanswered_acquire_row(),
                              &stop_notify_ends_acquired_row()};
    for (const StateRow* row : rows) {
        EXPECT_FALSE(row->releases.empty()) << row->meaning;
        EXPECT_FALSE(row->meaning.empty()) << row->releases;
        // As the backend logs it where it applies.
        EXPECT_EQ(log_text(*row),
                  "BlueZ " + std::string(row->releases) + ": " + std::string(row->meaning));
    }
    EXPECT_FALSE(sd_bus_timeout_row().releases.empty());
    EXPECT_FALSE(sd_bus_timeout_row().meaning.empty());
}

// Checks the two parts separately and joined: what() must give the name, a colon and a space, then
// the message. The tables compare name() and message(), so these must come back unchanged.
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
