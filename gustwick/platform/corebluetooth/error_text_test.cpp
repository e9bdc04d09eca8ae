/*
 * Checks the texts that turn a numeric manager state or a framework error into the words of a
 * failure. The expected strings are written out in full, so a change of wording in the functions
 * has to be made here as well. The functions get plain values, so neither a radio nor a facility
 * is involved.
 */
#include "gustwick/platform/corebluetooth/error_text.h"

#include <gtest/gtest.h>

namespace gustwick::platform::corebluetooth {
namespace {

TEST(CoreBluetoothErrorText, NamesTheStatesThatAreNotPoweredOn) {
    struct Row {
        std::int64_t state;
        const char* text;
    };
    // State 9 has no wording of its own and comes back as its number, so an unfamiliar state still
    // gives a readable message.
    const Row rows[] = {
        {0, "Bluetooth LE is unavailable: the Bluetooth state is unknown"},
        {1, "Bluetooth LE is unavailable: Bluetooth is resetting"},
        {2, "Bluetooth LE is unavailable: this Mac does not support Bluetooth LE"},
        {3,
         "Bluetooth LE is unavailable: access to Bluetooth was denied; allow the app that "
         "started gustwick in System Settings \u203a Privacy & Security \u203a Bluetooth, and "
         "give that app the NSBluetoothAlwaysUsageDescription key in its Info.plist"},
        {4, "Bluetooth LE is unavailable: Bluetooth is off"},
        {9, "Bluetooth LE is unavailable: Bluetooth state 9"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(unusable_state_text(row.state), row.text) << row.state;
    }
    // No text means that the radio can be used: the facility goes on when it gets nullopt and
    // throws when it gets a text.
    EXPECT_EQ(unusable_state_text(5), std::nullopt);
}

TEST(CoreBluetoothErrorText, AnUnauthorizedStateFollowsTheAuthorization) {
    // The second argument refines state 3: 2 gives the same text as leaving it out, and 1 gives
    // the restricted one. With state 4 it changes nothing.
    EXPECT_EQ(unusable_state_text(3, 2), unusable_state_text(3));
    EXPECT_EQ(unusable_state_text(3, 1),
              "Bluetooth LE is unavailable: Bluetooth is restricted on this Mac (a configuration "
              "profile or Screen Time)");
    EXPECT_EQ(unusable_state_text(4, 1), "Bluetooth LE is unavailable: Bluetooth is off");
}

TEST(CoreBluetoothErrorText, GivesDomainCodeNameAndDescription) {
    struct Row {
        ErrorInfo error;
        const char* text;
    };
    // The name depends on domain and code together: code 3 is named in CBATTErrorDomain and stays
    // bare in NSOSStatusErrorDomain. Codes print in decimal, so 0x11 appears as 17.
    const Row rows[] = {
        {{"CBErrorDomain", 10, "Failed to connect."},
         "connecting to X failed: Failed to connect. (CBErrorDomain 10: CBErrorConnectionFailed)"},
        {{"CBErrorDomain", 16, "Too many."},
         "connecting to X failed: Too many. (CBErrorDomain 16: CBErrorTooManyLEPairedDevices)"},
        {{"CBATTErrorDomain", 3, "Writing is not permitted."},
         "connecting to X failed: Writing is not permitted. (CBATTErrorDomain 3: "
         "CBATTErrorWriteNotPermitted)"},
        {{"CBATTErrorDomain", 0x11, "No resources."},
         "connecting to X failed: No resources. (CBATTErrorDomain 17: "
         "CBATTErrorInsufficientResources)"},
        // Codes without a name, other domains, no description.
        {{"CBErrorDomain", 99, "Odd."}, "connecting to X failed: Odd. (CBErrorDomain 99)"},
        {{"CBATTErrorDomain", -1, "Odd."}, "connecting to X failed: Odd. (CBATTErrorDomain -1)"},
        {{"NSOSStatusErrorDomain", 3, "Elsewhere."},
         "connecting to X failed: Elsewhere. (NSOSStatusErrorDomain 3)"},
        {{"CBErrorDomain", 7, ""},
         "connecting to X failed: no description (CBErrorDomain 7: CBErrorPeripheralDisconnected)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(failure_text("connecting to X", row.error), row.text);
        // error_detail() is the part after "failed: ", which lets the facility put the same detail
        // behind other words, as in its message for a lost link.
        EXPECT_EQ("connecting to X failed: " + error_detail(row.error), row.text);
    }
}

}  // namespace
}  // namespace gustwick::platform::corebluetooth
