// What BlueZ's answers mean, and what the backend does about them: one table
// row per answer, naming the BlueZ releases whose source it was read from
// (src/adapter.c, src/device.c, src/gatt-client.c, src/error.c). The backend
// decides by these predicates only, so the next quirk found has its place
// here and nowhere else. Where a quirk applies, the backend logs its row
// (log_text), so that a log says which BlueZ behaviour was met.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// A quirk that shows in a device's state rather than in an answer.
struct StateRow {
    std::string_view releases;
    std::string_view meaning;
};

// The log line for a row that applies: "BlueZ <releases>: <meaning>".
std::string log_text(const ErrorRow& row);
std::string log_text(const StateRow& row);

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
inline constexpr std::string_view failed_name = "org.bluez.Error.Failed";
inline constexpr std::string_view in_progress_name = "org.bluez.Error.InProgress";
// The answers a new attempt may win; any other is reported. The link
// looks a failure up here (connect_row), and logs the row it retries by.
inline constexpr std::array connect_table{
    ConnectRow{{failed_name, "le-connection-abort-by-local", "5.62 and later",
                "the controller gave up the attempt (ERR_LE_CONN_ABORT_BY_LOCAL)"},
               ConnectAnswer::retry_when_link_down},
    ConnectRow{{failed_name, "Software caused connection abort", "5.53 to 5.61",
                "the same, as strerror(ECONNABORTED)"},
               ConnectAnswer::retry_when_link_down},
    ConnectRow{{failed_name, "br-connection-canceled", "5.66 to master",
                "the link dropped, or a Disconnect came, while Connect waited "
                "(ERR_BREDR_CONN_CANCELED, device_request_disconnect and "
                "device_remove_connection)"},
               ConnectAnswer::retry_when_link_down},
    ConnectRow{{in_progress_name, "In Progress", "5.66 to master",
                "an attempt of another client, or of a run that was killed, is still pending "
                "(dev_connect: dev->connect, dev->pending or dev->browse)"},
               ConnectAnswer::retry_after_delay},
    ConnectRow{{failed_name, "Operation already in progress", "5.66",
                "the kernel still holds an earlier attempt (strerror(EALREADY)); 5.82 and later "
                "answer InProgress \"In Progress\" instead"},
               ConnectAnswer::retry_after_delay},
    ConnectRow{{in_progress_name, "Operation already in progress", "5.66 to master",
                "the same, as btd_error_busy"},
               ConnectAnswer::retry_after_delay},
};
// The row a failed Connect matches, nullptr for none.
const ConnectRow* connect_row(const CallError& error);
ConnectAnswer on_connect_failure(const CallError& error);

// A Connect BlueZ drops unanswered although the link comes up.
const StateRow& unanswered_connect_row();
// Whether the device's state ends the wait for Connect's reply: the link is
// up with its services resolved, which is all that Connect is waited for.
bool connect_settled(std::optional<bool> connected, std::optional<bool> services_resolved);
// An attempt that ended (retry_when_link_down) is still being taken down
// while Connected reads true, and BlueZ accepts a new one only after that.
const StateRow& ending_attempt_row();
// Whether a retry may be made yet, by the device's Connected.
bool attempt_taken_down(std::optional<bool> connected);
// ServicesResolved may turn true before every characteristic is exported:
// a characteristic not found then is waited for, up to the services' timeout.
const StateRow& late_characteristics_row();

// --- The instrument connected already ---

// Which bearers a device has (org.bluez.Bearer.LE1, .BREDR1).
const StateRow& bearers_row();
// Whether the bearers show a classic device, never the instrument; with
// neither (before 5.84) nothing is known.
bool is_classic_only(bool has_bredr_bearer, bool has_le_bearer);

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
// bluetoothd can crash when a client leaves the bus with an acquired socket
// still open: a link's release closes its sockets before StopNotify and
// Disconnect.
const StateRow& open_socket_crash_row();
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
