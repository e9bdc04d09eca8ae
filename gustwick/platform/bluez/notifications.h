// The notification sessions of one link, one per characteristic enabled,
// each in one of three modes:
// - acquired: AcquireNotify's socket of our own, one notification per
//   datagram, read in the session's waits; the characteristic's Value
//   signals are ignored for it. A socket BlueZ closes is resumed while the
//   device stays connected, the characteristic looked up again by UUID.
// - StartNotify, where AcquireNotify is not offered (or gives a packet
//   pipe): each Value signal one notification.
// - shared, while other clients' StartNotify sessions exist (AcquireNotify
//   answers InProgress): their Value signals are heard until they end, then
//   a session of our own.
// NotPermitted (another program acquired them) is a failure saying so.
// Resuming runs deferred, in the session's waits.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/bluez/session.h"
#include "gustwick/platform/dbus/unix_fd.h"

namespace gustwick::platform::bluez {

class NotificationSession final : BusListener {
public:
    NotificationSession(Session& session, std::string device);
    NotificationSession(const NotificationSession&) = delete;
    NotificationSession& operator=(const NotificationSession&) = delete;

    // Installs the handler of the characteristic `uuid` found at `path`,
    // then subscribes. BleFailure (a CallError) when BlueZ refuses.
    void enable(const std::string& uuid, const std::string& path, NotificationHandler handler);

    // Drops every handler and closes the acquired sessions' sockets (how
    // BlueZ is told to end them). Touches no bus.
    void close();
    // After close(), with the bus there: StopNotify for each StartNotify
    // session of ours, and for each shared one (one of ours may be among
    // them), so that the next link starts from the same state as this one.
    void stop_sessions();

private:
    struct Notifier {
        std::string path;  // the characteristic's object, as last looked up
        NotificationHandler handler;
    };
    struct Acquired {
        dbus::UnixFd socket;
        Bus::FdWatch watch;
    };

    void interfaces_added(const std::string& path, const Interfaces& interfaces) override;
    void properties_changed(const std::string& path, const std::string& interface,
                            const Properties& changed) override;
    void characteristic_value(const std::string& path,
                              std::span<const std::uint8_t> value) override;

    std::map<std::string, Notifier>::iterator notifier_at(const std::string& path);
    void await_characteristic(const std::string& uuid);
    void forget_session(const std::string& path);
    void subscribe(const std::string& path);
    void keep_acquired(const std::string& path, dbus::UnixFd socket);
    void on_socket(const std::string& path, short revents);
    void resubscribe_later(const std::string& path);
    void queue_resubscribe(const std::string& uuid);
    void schedule_resume();
    void resume();
    void resume_pending();

    Session& session_;
    Device1 device_;
    Bus::Subscription subscription_;
    Bus::Deferral resume_;  // set while UUIDs wait to be subscribed again
    static constexpr int max_resubscribes = 8;

    std::map<std::string, Notifier> notifiers_;  // by characteristic UUID
    std::map<std::string, Acquired> acquired_;   // sessions of our own on a socket, by path
    std::vector<std::string> notifying_;         // StartNotify sessions of ours, by path
    std::vector<std::string> shared_;            // others' sessions we listen to, by path
    std::vector<std::string> resubscribe_;       // UUIDs to subscribe again between dispatches
    std::vector<std::string> awaiting_;          // UUIDs waiting for their characteristic
    int resubscribes_ = 0;
    bool closed_ = false;
};

}  // namespace gustwick::platform::bluez
