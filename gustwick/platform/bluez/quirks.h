// What BlueZ's answers mean, and what the backend does about them: one table
// row per answer, naming the BlueZ releases whose source it was read from
// (src/adapter.c, src/device.c, src/gatt-client.c, src/error.c). The backend
// decides by these predicates only, so the next quirk found has its place
// here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gustwick/platform/bluez/call_error.h"

namespace gustwick::platform::bluez::quirks {

// An error by name, and by message where the name alone says too little
// (an empty message matches any).
struct ErrorRow {
    std::string_view name;
    std::string_view message;
    std::string_view releases;  // where BlueZ answers so
    std::string_view meaning;
};

bool matches(const ErrorRow& row, const CallError& error);

// --- Device1.Connect ---

enum class ConnectAnswer {
    fail,                  // reported
    retry_when_link_down,  // the attempt ended; a new one may well win
    retry_after_delay,     // another attempt is still under way; try again shortly
};
struct ConnectRow {
    ErrorRow error;
    ConnectAnswer answer;
};
std::span<const ConnectRow> connect_rows();
ConnectAnswer on_connect_failure(const CallError& error);

// A quirk that shows in a device's state rather than in an answer.
struct StateRow {
    std::string_view releases;
    std::string_view meaning;
};
// A Connect BlueZ drops unanswered although the link comes up.
const StateRow& unanswered_connect_row();
// Whether the device's state ends the wait for Connect's reply: the link is
// up with its services resolved, which is all that Connect is waited for.
bool connect_settled(std::optional<bool> connected, std::optional<bool> services_resolved);

// --- Adapter1.StartDiscovery / StopDiscovery ---

// InProgress from StartDiscovery: either this client's session exists
// already, or the kernel refused to start the scan and BlueZ removed the
// session right after answering. Only a StopDiscovery tells them apart.
bool is_discovery_busy(const CallError& error);
// StopDiscovery with no session of ours to stop: what stopping was for.
bool means_no_discovery(const CallError& error);

// --- Adapter1.SetDiscoveryFilter: the RSSI key ---

// Why discovery filters carry an RSSI key, at a threshold every report
// passes.
const StateRow& rssi_key_row();
inline constexpr std::int16_t rssi_key_dbm = -127;
// Why the key goes again: nothing at all heard with it (see RssiKeyTrial).
const StateRow& unheard_rssi_key_row();
// Whether a Device1 property is one that an advertisement changes, so that
// its PropertiesChanged shows the device was heard.
bool is_advertised_property(std::string_view name);

// --- Device1.Disconnect ---

// The device or its link is gone already.
bool means_device_gone(const CallError& error);
// Connected false is no proof that the link is down.
const StateRow& unsignalled_connected_row();
// Whether a link of ours still wants its Disconnect, by its Connected.
bool needs_disconnect(std::optional<bool> connected);

// --- GattCharacteristic1.AcquireNotify / StartNotify ---

enum class AcquireAnswer {
    fail,              // reported as it is
    others_sessions,   // other clients' StartNotify sessions exist: listen to them
    held_by_another,   // another program acquired it: StartNotify is refused too
    use_start_notify,  // this BlueZ offers no AcquireNotify for it
};
AcquireAnswer on_acquire_notify_failure(const CallError& error);
// StartNotify InProgress: a session of ours is still being set up.
bool is_notify_setup_pending(const CallError& error);
// What kind of socket AcquireNotify handed out (SO_TYPE, 0 when unknown).
const StateRow& acquired_socket_row();
// Whether it is kept; a session on any other is released for StartNotify.
bool keeps_acquired_socket(int socket_type);
// AcquireNotify unanswered: the characteristic may stay acquired.
const StateRow& unanswered_acquire_row();
// StopNotify from any client ends an acquired session, whoever holds it.
const StateRow& stop_notify_ends_acquired_row();
// Whether StopNotify may be asked for, by the characteristic's NotifyAcquired.
bool may_stop_notify(std::optional<bool> notify_acquired);
// The text reported when another program holds the notifications.
inline constexpr std::string_view held_by_another_text =
    "another program holds the instrument's notifications";

// The object a call went to is gone (removed before our cache heard of it).
bool means_object_gone(const CallError& error);

// --- timeouts ---

// A call BlueZ never answered (sd-bus timed it out).
inline constexpr std::string_view unanswered_name = "org.freedesktop.DBus.Error.NoReply";
bool is_unanswered(const CallError& error);
// sd-bus's own answer to a call it timed out, told apart from a NoReply a
// peer sent, so that the error can say which call and after how long.
const ErrorRow& sd_bus_timeout_row();

}  // namespace gustwick::platform::bluez::quirks
