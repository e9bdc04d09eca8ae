/*
 * Gathers what is known of BlueZ's behaviour as constant tables and turns it into small decisions
 * for the backend. A caller hands in a CallError or a cached property and gets back an answer or a
 * bool; the matching row supplies the text that explains the decision in the log. Error rows take
 * part in the matching, while state rows are explanation only, their rule being coded in a
 * predicate beside their accessor. Nothing here keeps state or touches the bus, so the functions
 * can be called in any order.
 */
#include "gustwick/platform/bluez/quirks.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>

namespace gustwick::platform::bluez::quirks {

namespace {

constexpr std::string_view failed = failed_name;
constexpr std::string_view in_progress = in_progress_name;

constexpr StateRow unanswered_connect{
    "5.66 to master",
    "on a dual-mode adapter select_conn_bearer may choose BR/EDR for a public address whose "
    "advertising lacks \"BR/EDR Not Supported\"; when that attempt times out "
    "(EHOSTDOWN), browse_request_complete falls back to LE (device_connect_le) and frees the "
    "Connect message unanswered, while the LE link comes up and its services resolve"};

// The rule itself is attempt_taken_down; changing this text changes only what is logged.
constexpr StateRow ending_attempt{
    "every release so far, up to at least 5.87",
    "an aborted or cancelled attempt's error can come before its Connected false (they travel "
    "over different kernel sockets), and a Connect made while the ended link still reads "
    "connected succeeds at once for a link being taken down (dev_connect): the retry waits for "
    "Connected false"};

constexpr StateRow late_characteristics{
    "every release so far, up to at least 5.87",
    "after an aborted connect ServicesResolved can turn true while the characteristic objects "
    "are still being exported: a characteristic not found yet is waited for up to the services' "
    "timeout"};

constexpr StateRow bearers{
    "5.84 and later (src/bearer.c); earlier releases export neither interface",
    "a device with org.bluez.Bearer.BREDR1 and no org.bluez.Bearer.LE1 is a classic device, "
    "never taken over as an instrument's link left over"};

constexpr StateRow rssi_key{
    "master after 5.87 (unreleased)",
    "a known device's advertisements are signalled only while a discovery filter has an RSSI or "
    "Pathloss key, and otherwise a new RSSI only when it moved by 8 dB or more, so a device "
    "re-advertising at about the same strength while another program keeps discovery running "
    "would never be seen; 5.66 to 5.87 signal every advertisement while any filter is set"};

constexpr StateRow unheard_rssi_key{
    "5.66 to master, on every kernel that filters by RSSI (is_filter_match, net/bluetooth/mgmt.c)",
    "BlueZ sets a threshold once every discovering client's filter has an RSSI key "
    "(discovery_filter_to_mgmt_cp_start_service_discovery), and the kernel then drops every "
    "report whose RSSI the controller did not measure (127): such a controller is heard no more, "
    "so the key goes when nothing at all was heard with it"};

// What device_set_rssi, device_set_manufacturer_data, device_set_service_data
// and device_set_name signal as an advertisement arrives.
constexpr std::array<std::string_view, 4> advertised_properties{"RSSI", "ManufacturerData",
                                                                "ServiceData", "Name"};

// This is why needs_disconnect ignores the value it is given.
constexpr StateRow unsignalled_connected{
    "5.66 and 5.82",
    "Connected is never signalled true when the ATT connection is handled before the kernel's "
    "Device Connected event, so a link that is up may read as down; Disconnect of a device that "
    "is not connected succeeds at once, so it is always asked for"};

constexpr StateRow acquired_socket{
    "5.51 and later: a datagram socket (SOCK_SEQPACKET); 5.46 to 5.50: a packet pipe (O_DIRECT)",
    "the pipe keeps notifications apart as well, but is read and hung up differently: on those "
    "old releases it is released and StartNotify is used instead"};

// NotificationSession keeps this order by having close() drop the sockets and stop_sessions() run
// after it.
constexpr StateRow open_socket_crash{
    "5.66 to 5.85 (fixed in 5.86, a94f99420)",
    "bluetoothd can crash when a client leaves the bus while its acquired socket is still open: "
    "a link's release closes its sockets first, then StopNotify and Disconnect, and the bus is "
    "left only after that"};

constexpr StateRow unanswered_acquire{
    "5.66 to 5.83 (fixed in 5.84)",
    "AcquireNotify is never answered when enabling notifications fails, and the characteristic "
    "stays NotifyAcquired until bluetoothd restarts: reported as the timeout, with a log line "
    "saying so"};

// may_stop_notify applies this before each StopNotify.
constexpr StateRow stop_notify_ends_acquired{
    "5.66 to master",
    "StopNotify ends the characteristic's acquired session whoever asks (src/gatt-client.c): "
    "while another program holds one, ours is not stopped"};

constexpr ErrorRow sd_bus_timeout{
    unanswered_name, "Method call timed out", "sd-bus of libsystemd 221 and later",
    "the reply sd-bus makes up when a call's timeout passes (process_timeout, sd-bus.c)"};

// The first row needs its message because the name is BlueZ's general failure: the same name with
// another text does not mean that the session is missing. The other two names say enough alone, so
// their message is left empty and any text matches.
constexpr std::array no_discovery_table{
    ErrorRow{failed, "No discovery started", "5.66 to master", "this client has no session"},
    ErrorRow{"org.bluez.Error.NotReady", "", "5.66 to master",
             "the adapter is powered off, which ended every session"},
    ErrorRow{"org.freedesktop.DBus.Error.UnknownObject", "", "any",
             "the adapter went away, and the session with it"},
};

// Each of these tells a caller that there is no link left to take down, so the error can count as
// the wanted outcome.
constexpr std::array device_gone_table{
    ErrorRow{"org.bluez.Error.NotConnected", "", "older releases", "nothing to disconnect"},
    ErrorRow{"org.bluez.Error.DoesNotExist", "", "5.66 to master", "the device was removed"},
    ErrorRow{"org.freedesktop.DBus.Error.UnknownObject", "", "any", "the device object went away"},
};

// Pairs an error with the decision it leads to, for answer_of.
struct AcquireRow {
    ErrorRow error;
    AcquireAnswer answer;
};

// Errors not listed, a timeout among them, give AcquireAnswer::fail, and
// NotificationSession::subscribe then rethrows. Add a row only if StartNotify can succeed where
// AcquireNotify did not, or if the error needs an answer of its own.
constexpr std::array acquire_table{
    AcquireRow{{in_progress, "", "5.66 to master",
                "other clients hold StartNotify sessions (acquire_notify: chrc->notify_clients)"},
               AcquireAnswer::others_sessions},
    AcquireRow{{"org.bluez.Error.NotPermitted", "", "5.66 to master",
                "\"Notify acquired\": another program's socket holds the session; StartNotify "
                "answers the same"},
               AcquireAnswer::held_by_another},
    AcquireRow{{"org.bluez.Error.NotSupported", "", "5.66 to master",
                "the characteristic offers no acquired notifications"},
               AcquireAnswer::use_start_notify},
    AcquireRow{
        {"org.freedesktop.DBus.Error.UnknownMethod", "", "before 5.46", "no AcquireNotify at all"},
        AcquireAnswer::use_start_notify},
};

// For tables of plain ErrorRow, where being listed is the whole answer; an empty table matches
// nothing.
template <typename Table>
bool any_matches(const Table& table, const CallError& error) {
    return std::any_of(table.begin(), table.end(),
                       [&](const ErrorRow& row) { return matches(row, error); });
}

// The answer of the first row whose error matches, else `otherwise`.
template <typename Table, typename Answer>
Answer answer_of(const Table& table, const CallError& error, Answer otherwise) {
    for (const auto& row : table) {
        // The first match wins, so a row with a message must stand before one with the same name
        // and an empty message, which would hide it.
        if (matches(row.error, error)) return row.answer;
    }
    return otherwise;
}

}  // namespace

// Both comparisons are exact, and an empty row message stands for any message. For example, the
// NotReady row matches whatever text BlueZ adds, while "No discovery started" must arrive letter
// for letter.
bool matches(const ErrorRow& row, const CallError& error) {
    return error.name() == row.name && (row.message.empty() || error.message() == row.message);
}

// Borrows the StateRow format, leaving out the error's name and message: the DoesNotExist row
// reads "BlueZ 5.66 to master: the device was removed".
std::string log_text(const ErrorRow& row) {
    return log_text(StateRow{row.releases, row.meaning});
}

std::string log_text(const StateRow& row) {
    return "BlueZ " + std::string(row.releases) + ": " + std::string(row.meaning);
}

// Points into connect_table, so the caller must not free it; nullptr means that the error is not
// listed.
const ConnectRow* connect_row(const CallError& error) {
    const auto row = std::find_if(connect_table.begin(), connect_table.end(),
                                  [&](const ConnectRow& row) { return matches(row.error, error); });
    return row == connect_table.end() ? nullptr : &*row;
}

// An unlisted error is taken as a real failure rather than as something to retry or ignore.
ConnectAnswer on_connect_failure(const CallError& error) {
    const ConnectRow* row = connect_row(error);
    return row ? row->answer : ConnectAnswer::fail;
}

const StateRow& unanswered_connect_row() {
    return unanswered_connect;
}

// An absent property compares unequal to true, so both must be known and true. Connected alone is
// not enough, since the services may still be unresolved.
bool connect_settled(std::optional<bool> connected, std::optional<bool> services_resolved) {
    return connected == true && services_resolved == true;
}

const StateRow& ending_attempt_row() {
    return ending_attempt;
}

// An absent value counts as down, as when the device object has gone; waiting for an explicit
// false could then last until the timeout.
bool attempt_taken_down(std::optional<bool> connected) {
    return connected != true;
}

const StateRow& late_characteristics_row() {
    return late_characteristics;
}

const StateRow& bearers_row() {
    return bearers;
}

// With neither bearer known, as on releases that export none, the answer is false and the device
// is not ruled out.
bool is_classic_only(bool has_bredr_bearer, bool has_le_bearer) {
    return has_bredr_bearer && !has_le_bearer;
}

// Same error name as in is_notify_setup_pending; what it means depends on the call that failed, so
// use this one for discovery calls only.
bool is_discovery_busy(const CallError& error) {
    return error.is(in_progress);
}

bool means_no_discovery(const CallError& error) {
    return any_matches(no_discovery_table, error);
}

const StateRow& rssi_key_row() {
    return rssi_key;
}

const StateRow& unheard_rssi_key_row() {
    return unheard_rssi_key;
}

// The names are compared exactly, so "RSSI" counts and "Connected" does not.
bool is_advertised_property(std::string_view name) {
    return std::find(advertised_properties.begin(), advertised_properties.end(), name) !=
           advertised_properties.end();
}

bool means_device_gone(const CallError& error) {
    return any_matches(device_gone_table, error);
}

const StateRow& unsignalled_connected_row() {
    return unsignalled_connected;
}

// True for true, false and absent alike, because a link that is up may read as down and would
// otherwise be left open.
bool needs_disconnect(std::optional<bool> /*connected*/) {
    return true;
}

AcquireAnswer on_acquire_notify_failure(const CallError& error) {
    return answer_of(acquire_table, error, AcquireAnswer::fail);
}

// Meant for StartNotify's error. From AcquireNotify the same name means that other clients hold
// sessions, which acquire_table answers differently.
bool is_notify_setup_pending(const CallError& error) {
    return error.is(in_progress);
}

const StateRow& acquired_socket_row() {
    return acquired_socket;
}

// A failed getsockopt reaches this as type 0, which is refused like a pipe, so the caller falls
// back to StartNotify.
bool keeps_acquired_socket(int socket_type) {
    return socket_type == SOCK_SEQPACKET;
}

const StateRow& open_socket_crash_row() {
    return open_socket_crash;
}

const StateRow& unanswered_acquire_row() {
    return unanswered_acquire;
}

const StateRow& stop_notify_ends_acquired_row() {
    return stop_notify_ends_acquired;
}

// Only a known true forbids the call; absent and false both allow it, so a characteristic that has
// lost its properties is still asked to stop.
bool may_stop_notify(std::optional<bool> notify_acquired) {
    return notify_acquired != true;
}

// Narrower than means_device_gone: NotificationSession::resume uses it to tell a replaced
// characteristic object, worth waiting for, from a refusal.
bool means_object_gone(const CallError& error) {
    return error.is("org.freedesktop.DBus.Error.UnknownObject");
}

// Tests the name alone, so a missing reply is recognised whatever its message, not just with the
// text in sd_bus_timeout.
bool is_unanswered(const CallError& error) {
    return error.is(unanswered_name);
}

const ErrorRow& sd_bus_timeout_row() {
    return sd_bus_timeout;
}

}  // namespace gustwick::platform::bluez::quirks
