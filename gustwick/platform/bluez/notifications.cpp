#include "gustwick/platform/bluez/notifications.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/lookup.h"
#include "gustwick/platform/bluez/quirks.h"

namespace gustwick::platform::bluez {
namespace {

constexpr std::string_view log_component = "bluez";

// While releasing after a stop, each StopNotify may take this much of the
// budget, so that Disconnect always gets the rest of it.
constexpr Milliseconds stop_notify_share{700};

// What AcquireNotify handed out, 0 when it is no socket (a pipe).
int socket_type(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : 0;
}

}  // namespace

NotificationSession::NotificationSession(Session& session, std::string device)
    : session_(session), device_(session.bus, std::move(device)) {
    subscription_ = session_.bus.subscribe(*this);
}

void NotificationSession::enable(const std::string& uuid, const std::string& path,
                                 NotificationHandler handler) {
    notifiers_[uuid] = Notifier{path, std::move(handler)};
    subscribe(path);
}

void NotificationSession::close() {
    closed_ = true;
    subscription_.reset();
    notifiers_.clear();
    resubscribe_.clear();
    awaiting_.clear();
    resume_.reset();
    // Closing an acquired session's socket is how BlueZ is told to end it.
    acquired_.clear();
}

void NotificationSession::stop_sessions() {
    const auto& timeouts = session_.timeouts;
    // BlueZ keeps a notification session per client connection across
    // links; ending it here makes the next link start like this one.
    // Where we listened to others' sessions, one of ours may be among
    // them. Never while another client holds an acquired session
    // (quirks::stop_notify_ends_acquired_row).
    std::vector<std::string> to_stop = notifying_;
    to_stop.insert(to_stop.end(), shared_.begin(), shared_.end());
    for (const auto& path : to_stop) {
        if (!quirks::may_stop_notify(GattCharacteristic1(session_.bus, path).notify_acquired())) {
            logging::info(log_component, [&] {
                return "no StopNotify on " + path + " (" +
                       quirks::log_text(quirks::stop_notify_ends_acquired_row()) + ")";
            });
            continue;
        }
        try {
            GattCharacteristic1(session_.bus, path)
                .stop_notify(session_.gate.releasing()
                                 ? std::min(timeouts.notify, stop_notify_share)
                                 : timeouts.notify);
        } catch (const BleFailure& failure) {
            // The characteristic or the connection is gone, and the session with it.
            logging::info(log_component,
                          [&] { return "StopNotify on " + path + " failed: " + failure.what(); });
        }
    }
}

void NotificationSession::schedule_resume() {
    if (resubscribe_.empty() || closed_) return;
    if (!resume_) resume_ = session_.bus.defer([this] { resume(); });
}

void NotificationSession::queue_resubscribe(const std::string& uuid) {
    if (!has_flag(resubscribe_, uuid)) resubscribe_.push_back(uuid);
    schedule_resume();
}

// Runs in the session's waits, never inside a bus callback. The
// characteristic is looked up again by UUID: after Service Changed, or
// with BlueZ's cache off, the old object may be gone.
void NotificationSession::resume() {
    resume_.reset();
    while (!resubscribe_.empty() && !closed_) {
        const std::string uuid = std::move(resubscribe_.front());
        resubscribe_.erase(resubscribe_.begin());
        auto notifier = notifiers_.find(uuid);
        if (device_.connected() != true || notifier == notifiers_.end()) continue;
        const auto path = find_characteristic(session_.bus, device_.path(), uuid);
        if (!path) {
            // BlueZ exports the new objects once it has discovered them again.
            await_characteristic(uuid);
            continue;
        }
        if (*path != notifier->second.path) forget_session(notifier->second.path);
        notifier->second.path = *path;
        try {
            subscribe(*path);
        } catch (const CallError& error) {
            // The socket's end can come before BlueZ's InterfacesRemoved:
            // the object we still knew is gone, its successor not yet here.
            if (!quirks::means_object_gone(error)) {
                logging::info(log_component, [&] {
                    return "notifications on " + *path + " could not be resumed: " + error.what();
                });
                continue;
            }
            // Its successor may have been exported while that call was
            // under way, and then no InterfacesAdded is left to wait for.
            const auto successor = find_characteristic(session_.bus, device_.path(), uuid);
            if (successor && *successor != *path) {
                queue_resubscribe(uuid);
                continue;
            }
            await_characteristic(uuid);
        } catch (const BleFailure& failure) {
            // As when the device drops the link: its readings stop, and
            // the cycle closes the link.
            logging::info(log_component, [&] {
                return "notifications on " + *path + " could not be resumed: " + failure.what();
            });
        }
    }
}

void NotificationSession::interfaces_added(const std::string& path, const Interfaces& interfaces) {
    if (awaiting_.empty() || !is_below(path, device_.path()) ||
        !interfaces.contains(std::string(characteristic_interface))) {
        return;
    }
    for (auto& uuid : awaiting_) {
        if (!has_flag(resubscribe_, uuid)) resubscribe_.push_back(std::move(uuid));
    }
    awaiting_.clear();
    schedule_resume();
}

void NotificationSession::properties_changed(const std::string& path, const std::string& interface,
                                             const Properties& changed) {
    // The other sessions we listened to have all ended: one of our own now.
    if (interface == characteristic_interface && has_flag(shared_, path) &&
        changed_value<bool>(changed, "Notifying") == false) {
        std::erase(shared_, path);
        resubscribe_later(path);
    }
}

// Every Value signal is passed on. BlueZ sends one per StartNotify
// session: with our own session alone that is one per notification;
// while listening to other clients' sessions it is one per session
// there is, so two or more of them repeat each reading (a limit, see
// RELIABILITY.md: no signal says how many sessions there are).
void NotificationSession::characteristic_value(const std::string& path,
                                               std::span<const std::uint8_t> value) {
    // An acquired session's notifications come from its socket only.
    if (acquired_.contains(path)) return;
    auto notifier = notifier_at(path);
    if (notifier == notifiers_.end()) return;
    notifier->second.handler(notifier->first, ByteView(value));
}

std::map<std::string, NotificationSession::Notifier>::iterator NotificationSession::notifier_at(
    const std::string& path) {
    return std::find_if(notifiers_.begin(), notifiers_.end(),
                        [&](const auto& entry) { return entry.second.path == path; });
}

// Subscribed again once BlueZ exports a characteristic below the device.
void NotificationSession::await_characteristic(const std::string& uuid) {
    logging::info(log_component, [&] {
        return "notifications of " + uuid + " wait for " + device_.path() +
               " to export that characteristic again";
    });
    if (!has_flag(awaiting_, uuid)) awaiting_.push_back(uuid);
}

// What we held on a characteristic object that is gone.
void NotificationSession::forget_session(const std::string& path) {
    acquired_.erase(path);
    std::erase(notifying_, path);
    std::erase(shared_, path);
}

// A session acquired, or refused for a reason that StartNotify does not
// share, goes to StartNotify; while other clients' StartNotify sessions
// exist (AcquireNotify answers InProgress) their signals are received
// instead, since a session of ours would double them.
void NotificationSession::subscribe(const std::string& path) {
    const auto& timeouts = session_.timeouts;
    GattCharacteristic1 characteristic(session_.bus, path);
    try {
        auto acquired = characteristic.acquire_notify(timeouts.notify);
        // BlueZ before 5.51 hands out a packet pipe (quirks::acquired_socket_row).
        if (quirks::keeps_acquired_socket(socket_type(acquired.socket.get()))) {
            logging::info(log_component, [&] {
                return "notifications on " + path + " from an acquired socket (MTU " +
                       std::to_string(acquired.mtu) + ")";
            });
            keep_acquired(path, std::move(acquired.socket));
            return;
        }
        acquired.socket.reset();  // which releases the session
        logging::info(log_component, [&] {
            return "AcquireNotify on " + path +
                   " gave no datagram socket (BlueZ before 5.51); released, StartNotify "
                   "instead (" +
                   quirks::log_text(quirks::acquired_socket_row()) + ")";
        });
        session_.wait([&] { return characteristic.notify_acquired() != true; },
                      Clock::now() + timeouts.notify);
    } catch (const CallError& error) {
        switch (quirks::on_acquire_notify_failure(error)) {
            case quirks::AcquireAnswer::others_sessions:
                logging::info(log_component, [&] {
                    return "AcquireNotify on " + path + ": " + error.what() +
                           "; receiving the notifications of the sessions there are until they "
                           "end";
                });
                if (!has_flag(shared_, path)) shared_.push_back(path);
                return;
            case quirks::AcquireAnswer::held_by_another:
                throw BleFailure(std::string(error.what()) + " (" +
                                 std::string(quirks::held_by_another_text) + ")");
            case quirks::AcquireAnswer::use_start_notify:
                logging::info(log_component, [&] {
                    return "AcquireNotify on " + path + " not offered (" + error.what() +
                           "); StartNotify instead";
                });
                break;
            case quirks::AcquireAnswer::fail:
                if (quirks::is_unanswered(error)) {
                    // It may stay acquired (quirks::unanswered_acquire_row).
                    logging::info(log_component, [&] {
                        return "AcquireNotify on " + path +
                               " unanswered; on BlueZ before 5.84 the characteristic stays "
                               "NotifyAcquired until bluetoothd restarts (" +
                               quirks::log_text(quirks::unanswered_acquire_row()) + ")";
                    });
                }
                throw;
        }
    }
    if (!has_flag(notifying_, path)) notifying_.push_back(path);
    try {
        characteristic.start_notify(timeouts.notify);
    } catch (const CallError& error) {
        // A session of ours is still being set up; its notifications reach us all the same.
        if (!quirks::is_notify_setup_pending(error)) throw;
    }
}

void NotificationSession::keep_acquired(const std::string& path, dbus::UnixFd socket) {
    Acquired& acquired = acquired_[path];
    acquired.watch.reset();
    acquired.socket = std::move(socket);
    acquired.watch = session_.bus.watch_fd(
        acquired.socket.get(), [this, path](short revents) { on_socket(path, revents); });
}

// One datagram per call, so that the wait looks at its condition after
// each notification, as after each bus message.
void NotificationSession::on_socket(const std::string& path, short revents) {
    auto it = acquired_.find(path);
    if (it == acquired_.end()) return;
    std::array<std::uint8_t, 1024> buffer;  // BlueZ's ATT MTU is at most 517
    const ssize_t size =
        ::recv(it->second.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size > 0 || (size == 0 && (revents & POLLHUP) == 0)) {
        auto notifier = notifier_at(path);
        if (notifier == notifiers_.end()) return;
        notifier->second.handler(notifier->first,
                                 ByteView(buffer.data(), static_cast<std::size_t>(size)));
        return;
    }
    if (size < 0 && errno == EAGAIN && (revents & (POLLHUP | POLLERR)) == 0) return;
    // BlueZ ended the session: the link dropped, or another client's
    // StopNotify released it. Resumed while the device stays connected.
    logging::info(log_component,
                  [&] { return "BlueZ ended the acquired notification session on " + path; });
    it->second.watch.reset();
    it->second.socket.reset();
    resubscribe_later(path);
}

void NotificationSession::resubscribe_later(const std::string& path) {
    // Bounded, so that a session that keeps ending cannot keep us calling.
    if (++resubscribes_ > max_resubscribes) return;
    auto notifier = notifier_at(path);
    if (notifier == notifiers_.end()) return;
    queue_resubscribe(notifier->first);
}

}  // namespace gustwick::platform::bluez
