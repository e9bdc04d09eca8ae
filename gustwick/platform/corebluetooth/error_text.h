// The texts of CoreBluetooth's failures as the host sees them after
// "Error:".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gustwick::platform::corebluetooth {

// A manager state that is not "powered on", as a failure text; nothing for
// powered on. Unknown and resetting are passing states: they are reported
// only when a wait for the state ends in them. For unauthorized, the text
// follows the authorization (CBManagerAuthorization's values): a denial
// says what the user can do, a restriction that the user cannot.
std::optional<std::string> unusable_state_text(std::int64_t state, std::int64_t authorization = 2);

// An NSError's parts, copied off the framework's thread.
struct ErrorInfo {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

// "<description> (<domain> <code>: <name>)"; the name only for the codes
// of the CoreBluetooth and ATT domains.
std::string error_detail(const ErrorInfo& error);

// "<what> failed: " and the detail.
std::string failure_text(const std::string& what, const ErrorInfo& error);

// The symbolic name of a code of CBErrorDomain or CBATTErrorDomain; empty
// for other domains and unknown codes.
std::string error_name(const std::string& domain, std::int64_t code);

}  // namespace gustwick::platform::corebluetooth
