/*
 * Turns manager states and the parts of an NSError into texts for the host. A state goes through
 * one switch, while an error passes from failure_text to error_detail, which asks error_name for
 * the symbolic name, found in one of two constant tables chosen by domain. Codes without a name
 * still produce a text, with the number alone.
 */
#include "gustwick/platform/corebluetooth/error_text.h"

#include <array>
#include <string_view>

namespace gustwick::platform::corebluetooth {

namespace {

// Indexed by code.
constexpr std::array<std::string_view, 19> cb_errors = {
    "CBErrorUnknown",
    "CBErrorInvalidParameters",
    "CBErrorInvalidHandle",
    "CBErrorNotConnected",
    "CBErrorOutOfSpace",
    "CBErrorOperationCancelled",
    "CBErrorConnectionTimeout",
    "CBErrorPeripheralDisconnected",
    "CBErrorUUIDNotAllowed",
    "CBErrorAlreadyAdvertising",
    "CBErrorConnectionFailed",
    "CBErrorConnectionLimitReached",
    "CBErrorUnknownDevice",
    "CBErrorOperationNotSupported",
    "CBErrorPeerRemovedPairingInformation",
    "CBErrorEncryptionTimedOut",
    "CBErrorTooManyLEPairedDevices",
    "CBErrorLeGattExceededBackgroundNotificationLimit",
    "CBErrorLeGattNearBackgroundNotificationLimit",
};

// Indexed by code too: 18 names for 0x00 to 0x11, so an entry's position must not change.
constexpr std::array<std::string_view, 18> att_errors = {
    "CBATTErrorSuccess",
    "CBATTErrorInvalidHandle",
    "CBATTErrorReadNotPermitted",
    "CBATTErrorWriteNotPermitted",
    "CBATTErrorInvalidPdu",
    "CBATTErrorInsufficientAuthentication",
    "CBATTErrorRequestNotSupported",
    "CBATTErrorInvalidOffset",
    "CBATTErrorInsufficientAuthorization",
    "CBATTErrorPrepareQueueFull",
    "CBATTErrorAttributeNotFound",
    "CBATTErrorAttributeNotLong",
    "CBATTErrorInsufficientEncryptionKeySize",
    "CBATTErrorInvalidAttributeValueLength",
    "CBATTErrorUnlikelyError",
    "CBATTErrorInsufficientEncryption",
    "CBATTErrorUnsupportedGroupType",
    "CBATTErrorInsufficientResources",
};

template <std::size_t N>
std::string lookup(const std::array<std::string_view, N>& names, std::int64_t code) {
    // Array indexing checks nothing itself, so the range is tested first. Code 18 is the last name
    // in cb_errors but already past the end of att_errors, and gives an empty string.
    if (code < 0 || static_cast<std::size_t>(code) >= N) return {};
    return std::string(names[static_cast<std::size_t>(code)]);
}

}  // namespace

std::optional<std::string> unusable_state_text(std::int64_t state, std::int64_t authorization) {
    switch (state) {
        case 0:
            return "Bluetooth LE is unavailable: the Bluetooth state is unknown";
        case 1:
            return "Bluetooth LE is unavailable: Bluetooth is resetting";
        case 2:
            return "Bluetooth LE is unavailable: this Mac does not support Bluetooth LE";
        // Only authorization 1 selects the restriction text. Every other value, the default 2
        // included, gets the advice on allowing access.
        case 3:
            // macOS charges Bluetooth to the app that started gustwick.
            if (authorization == 1) {
                return "Bluetooth LE is unavailable: Bluetooth is restricted on this Mac "
                       "(a configuration profile or Screen Time)";
            }
            return "Bluetooth LE is unavailable: access to Bluetooth was denied; allow the app "
                   "that started gustwick in System Settings \u203a Privacy & Security \u203a "
                   "Bluetooth, and give that app the NSBluetoothAlwaysUsageDescription key in "
                   "its Info.plist";
        case 4:
            return "Bluetooth LE is unavailable: Bluetooth is off";
        case 5:
            return std::nullopt;
    }
    // Reached only for values outside 0 to 5; the number is kept so that the report still says
    // which state it was.
    return "Bluetooth LE is unavailable: Bluetooth state " + std::to_string(state);
}

// The domain decides the table, because both number their codes from 0.
std::string error_name(const std::string& domain, std::int64_t code) {
    if (domain == "CBErrorDomain") return lookup(cb_errors, code);
    if (domain == "CBATTErrorDomain") return lookup(att_errors, code);
    return {};
}

std::string failure_text(const std::string& what, const ErrorInfo& error) {
    return what + " failed: " + error_detail(error);
}

// With domain "CBErrorDomain", code 6 and no description, the result is "no description
// (CBErrorDomain 6: CBErrorConnectionTimeout)".
std::string error_detail(const ErrorInfo& error) {
    std::string text =
        error.description.empty() ? std::string("no description") : error.description;
    text += " (" + error.domain + " " + std::to_string(error.code);
    const std::string name = error_name(error.domain, error.code);
    // For an unnamed code the colon is left out as well, so the parentheses close right after the
    // number.
    if (!name.empty()) text += ": " + name;
    return text + ")";
}

}  // namespace gustwick::platform::corebluetooth
