#include "gustwick/platform/bluez/quirks.h"

#include <algorithm>
#include <array>

namespace gustwick::platform::bluez::quirks {

namespace {

constexpr std::string_view failed = "org.bluez.Error.Failed";
constexpr std::string_view in_progress = "org.bluez.Error.InProgress";

constexpr std::array connect_table{
    ConnectRow{{failed, "le-connection-abort-by-local", "5.62 and later",
                "the controller gave up the attempt (ERR_LE_CONN_ABORT_BY_LOCAL)"},
               ConnectAnswer::retry_when_link_down},
    ConnectRow{{failed, "Software caused connection abort", "5.53 to 5.61",
                "the same, as strerror(ECONNABORTED)"},
               ConnectAnswer::retry_when_link_down},
    ConnectRow{{failed, "br-connection-canceled", "5.66 to master",
                "the link dropped, or a Disconnect came, while Connect waited "
                "(ERR_BREDR_CONN_CANCELED, device_request_disconnect and "
                "device_remove_connection)"},
               ConnectAnswer::retry_when_link_down},
    ConnectRow{{in_progress, "In Progress", "5.66 to master",
                "an attempt of another client, or of a run that was killed, is still pending "
                "(dev_connect: dev->connect, dev->pending or dev->browse)"},
               ConnectAnswer::retry_after_delay},
    ConnectRow{{failed, "Operation already in progress", "5.66",
                "the kernel still holds an earlier attempt (strerror(EALREADY)); 5.82 and later "
                "answer InProgress \"In Progress\" instead"},
               ConnectAnswer::retry_after_delay},
    ConnectRow{{in_progress, "Operation already in progress", "5.66 to master",
                "the same, as btd_error_busy"},
               ConnectAnswer::retry_after_delay},
};

constexpr StateRow unanswered_connect{
    "5.66 to master",
    "on a dual-mode adapter select_conn_bearer may choose BR/EDR for a public address whose "
    "advertising lacks \"BR/EDR Not Supported\"; when that attempt times out "
    "(EHOSTDOWN), browse_request_complete falls back to LE (device_connect_le) and frees the "
    "Connect message unanswered, while the LE link comes up and its services resolve"};

constexpr std::array no_discovery_table{
    ErrorRow{failed, "No discovery started", "5.66 to master", "this client has no session"},
    ErrorRow{"org.bluez.Error.NotReady", "", "5.66 to master",
             "the adapter is powered off, which ended every session"},
    ErrorRow{"org.freedesktop.DBus.Error.UnknownObject", "", "any",
             "the adapter went away, and the session with it"},
};

constexpr std::array device_gone_table{
    ErrorRow{"org.bluez.Error.NotConnected", "", "older releases", "nothing to disconnect"},
    ErrorRow{"org.bluez.Error.DoesNotExist", "", "5.66 to master", "the device was removed"},
    ErrorRow{"org.freedesktop.DBus.Error.UnknownObject", "", "any", "the device object went away"},
};

struct AcquireRow {
    ErrorRow error;
    AcquireAnswer answer;
};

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

template <typename Table>
bool any_matches(const Table& table, const CallError& error) {
    return std::any_of(table.begin(), table.end(),
                       [&](const ErrorRow& row) { return matches(row, error); });
}

// The answer of the first row whose error matches, else `otherwise`.
template <typename Table, typename Answer>
Answer answer_of(const Table& table, const CallError& error, Answer otherwise) {
    for (const auto& row : table) {
        if (matches(row.error, error)) return row.answer;
    }
    return otherwise;
}

}  // namespace

bool matches(const ErrorRow& row, const CallError& error) {
    return error.name() == row.name && (row.message.empty() || error.message() == row.message);
}

std::span<const ConnectRow> connect_rows() {
    return connect_table;
}

ConnectAnswer on_connect_failure(const CallError& error) {
    return answer_of(connect_table, error, ConnectAnswer::fail);
}

const StateRow& unanswered_connect_row() {
    return unanswered_connect;
}

bool connect_settled(std::optional<bool> connected, std::optional<bool> services_resolved) {
    return connected == true && services_resolved == true;
}

bool is_discovery_busy(const CallError& error) {
    return error.is(in_progress);
}

bool means_no_discovery(const CallError& error) {
    return any_matches(no_discovery_table, error);
}

bool means_device_gone(const CallError& error) {
    return any_matches(device_gone_table, error);
}

AcquireAnswer on_acquire_notify_failure(const CallError& error) {
    return answer_of(acquire_table, error, AcquireAnswer::fail);
}

bool is_notify_setup_pending(const CallError& error) {
    return error.is(in_progress);
}

bool means_object_gone(const CallError& error) {
    return error.is("org.freedesktop.DBus.Error.UnknownObject");
}

bool is_unanswered(const CallError& error) {
    return error.is("org.freedesktop.DBus.Error.NoReply");
}

}  // namespace gustwick::platform::bluez::quirks
