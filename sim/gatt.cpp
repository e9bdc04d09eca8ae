/*
 * Exports a GATT service with a command characteristic, a notify characteristic and the latter's
 * descriptor, and keeps the notify state clients see. Characteristic calls are logged, wrapped in
 * a shared reply and passed to the GattHandler, except where an acquired socket settles the answer
 * here. Values come in through notify(), which serves StartNotify sessions by signal and an
 * acquired socket by datagram. StartNotify is refused while a socket is out, and a socket is
 * refused while a session exists or is starting. announce() and withdraw() signal the objects'
 * coming and going; neither constructor nor destructor calls them.
 */
#include "sim/gatt.h"

#include <cstdio>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sim/bluez_names.h"
#include "sim/dbus_text.h"
#include "sim/guard.h"
#include "sim/object_signals.h"

namespace gustwick::sim {

namespace {

using Options = std::map<std::string, dbus::Variant>;
using ByteArray = std::vector<std::uint8_t>;

// BlueZ names each object by its attribute handle: "service%04x",
// "char%04x", "desc%04x".
std::string leaf(const char* kind, unsigned handle) {
    // The longest name, "service" with four digits, needs 12 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%s%04x", kind, handle);
    return text;
}

// WriteValue's options: "type=<type>" always (empty when not given), then
// the others.
std::string write_options_text(const Options& options) {
    std::string text = "type=";
    // Works on a copy so that "type" can be taken out and is not printed a second time among the
    // others.
    Options others = options;
    if (const auto it = others.find("type"); it != others.end()) {
        if (it->second.holds<std::string>()) {
            text += it->second.get<std::string>();
        } else {
            text += variant_text(it->second);
        }
        others.erase(it);
    }
    const std::string rest = dictionary_text(others);
    return rest.empty() ? text : text + " " + rest;
}

}  // namespace

GattObjects::GattObjects(dbus::Connection& bus, EventLog& log, const std::string& device_path,
                         GattHandler& handler, std::uint16_t mtu, DescriptorWatches& watches,
                         std::vector<std::string> command_flags, std::uint16_t first_handle)
    : log_(log), handler_(handler), device_path_(device_path), mtu_(mtu), watches_(watches) {
    // Handles follow the attribute table, where each characteristic's value takes the handle after
    // its declaration. With first_handle 0x0028 the names are service0028, char0029, char002b and
    // desc002d; 002a and 002c are the two values and get no object.
    const std::string service_at = device_path + "/" + leaf("service", first_handle);
    const std::string command_at = service_at + "/" + leaf("char", first_handle + 1u);
    const std::string notify_at = service_at + "/" + leaf("char", first_handle + 3u);
    const std::string descriptor_at = notify_at + "/" + leaf("desc", first_handle + 5u);
    // Members of each interface in name order: the order clients have
    // always seen them in.
    const char* service_interface = bluez::service_interface;
    // The service has to exist before the characteristics, because make_characteristic() takes the
    // bus connection and the Service path from it.
    service_ = std::make_unique<dbus::Object>(bus, service_at);
    service_->property<dbus::ObjectPath>(service_interface, "Device",
                                         [this] { return dbus::ObjectPath(device_path_); });
    service_->property<std::vector<dbus::ObjectPath>>(
        service_interface, "Includes", [] { return std::vector<dbus::ObjectPath>{}; });
    service_->property<bool>(service_interface, "Primary", [] { return true; });
    service_->property<std::string>(service_interface, "UUID",
                                    [] { return std::string(bluez::service_uuid); });
    service_->finish();

    command_ = make_characteristic(command_at, bluez::command_uuid, std::move(command_flags),
                                   Characteristic::command);
    notify_ =
        make_characteristic(notify_at, bluez::notify_uuid, {"notify"}, Characteristic::notify);

    descriptor_ = std::make_unique<dbus::Object>(bus, descriptor_at);
    auto& descriptor = *descriptor_;
    const char* descriptor_interface = bluez::descriptor_interface;
    descriptor.method(
        descriptor_interface, "ReadValue", "a{sv}", "ay", {"options", "value"},
        [this](dbus::Call call) {
            guarded([&] {
                const auto options = call.read<Options>();
                log_call(log_, call, "ReadValue", dictionary_text(options));
                // The descriptor's value is two bytes, low byte first: 01 00 while Notifying is
                // true, 00 00 otherwise. It is made up from notifying_ on each read, so there is
                // no second copy to keep in step.
                call.reply(ByteArray{static_cast<std::uint8_t>(notifying_ ? 1 : 0), 0});
            });
        });
    descriptor.method(descriptor_interface, "WriteValue", "aya{sv}", "", {"value", "options"},
                      [this](dbus::Call call) {
                          guarded([&] {
                              const auto [value, options] = call.read<ByteArray, Options>();
                              log_call(log_, call, "WriteValue",
                                       hex(value) + " " + write_options_text(options));
                              // BlueZ keeps the CCC to itself: StartNotify is the way.
                              throw bluez::not_permitted("Write not permitted");
                          });
                      });
    descriptor.property<dbus::ObjectPath>(descriptor_interface, "Characteristic",
                                          [this] { return dbus::ObjectPath(notify_path()); });
    descriptor.property<std::vector<std::string>>(descriptor_interface, "Flags",
                                                  [] { return std::vector<std::string>{}; });
    descriptor.property<std::string>(descriptor_interface, "UUID",
                                     [] { return std::string(bluez::ccc_uuid); });
    descriptor.property<ByteArray>(descriptor_interface, "Value", [] { return ByteArray{}; });
    descriptor.finish();
}

GattObjects::~GattObjects() = default;

// Builds either characteristic from the same code. Both get ReadValue, WriteValue, StartNotify and
// StopNotify, and `which` tells the handler whose call it is. AcquireNotify, NotifyAcquired and
// Notifying are registered for the notify characteristic alone, and the checks on the acquired
// socket apply to it alone.
std::unique_ptr<dbus::Object> GattObjects::make_characteristic(const std::string& path,
                                                               const char* uuid,
                                                               std::vector<std::string> flags,
                                                               Characteristic which) {
    auto object = std::make_unique<dbus::Object>(service_->connection(), path);
    dbus::Object& self = *object;
    const char* interface = bluez::characteristic_interface;

    self.method(interface, "ReadValue", "a{sv}", "ay", {"options", "value"},
                [this, path, which](dbus::Call call) {
                    guarded([&] {
                        const auto options = call.read<Options>();
                        log_call(log_, call, "ReadValue", dictionary_text(options));
                        handler_.read_value(which,
                                            make_reply<ByteArray>(call, log_, "ReadValue", path));
                    });
                });
    if (which == Characteristic::notify) {
        self.method(interface, "AcquireNotify", "a{sv}", "hq", {"options", "fd", "mtu"},
                    [this](dbus::Call call) { guarded([&] { acquire_notify(std::move(call)); }); });
    }
    self.method(interface, "StartNotify", "", "", [this, path, which](dbus::Call call) {
        guarded([&] {
            log_call(log_, call, "StartNotify");
            auto reply = make_reply(call, log_, "StartNotify", path);
            // The client may have closed its socket without the loop having polled since. Without
            // this check its StartNotify would be refused because of a session that is already
            // over.
            reap_acquired();
            if (which == Characteristic::notify && acquired_) {
                reply->fail(bluez::not_permitted("Notify acquired"));
                return;
            }
            if (which == Characteristic::notify) {
                // The list holds weak references, so finished calls are swept out here to keep it
                // from growing.
                std::erase_if(starting_, [](const auto& call) { return call.expired(); });
                // Recorded before the handler sees the call, so an AcquireNotify that comes in
                // while the start is still pending finds it through starting().
                starting_.push_back(reply);
            }
            handler_.start_notify(which, reply, call_sender(call));
        });
    });
    self.method(interface, "StopNotify", "", "", [this, path, which](dbus::Call call) {
        guarded([&] {
            log_call(log_, call, "StopNotify");
            auto reply = make_reply(call, log_, "StopNotify", path);
            reap_acquired();
            // Whoever asks, BlueZ ends the acquired session first.
            if (which == Characteristic::notify && acquired_) {
                // Ending the session first means that NotifyAcquired false is emitted before the
                // call is answered. The handler is not asked, so StartNotify sessions are not
                // touched on this path.
                release_acquired();
                reply->ok();
                return;
            }
            handler_.stop_notify(which, reply, call_sender(call));
        });
    });
    self.method(interface, "WriteValue", "aya{sv}", "", {"value", "options"},
                [this, path, which](dbus::Call call) {
                    guarded([&] {
                        auto [value, options] = call.read<ByteArray, Options>();
                        // The log text has to be made before the value is moved to the handler
                        // below.
                        log_call(log_, call, "WriteValue",
                                 hex(value) + " " + write_options_text(options));
                        handler_.write_value(which, make_reply(call, log_, "WriteValue", path),
                                             std::move(value));
                    });
                });

    self.property<std::vector<std::string>>(interface, "Flags", [flags] { return flags; });
    self.property<std::uint16_t>(interface, "MTU", [this] { return mtu_; });
    if (which == Characteristic::notify) {
        self.property<bool>(interface, "NotifyAcquired", [this] { return bool(acquired_); });
    }
    if (which == Characteristic::notify) {
        self.property<bool>(interface, "Notifying", [this] { return notifying_; });
    }
    self.property<dbus::ObjectPath>(interface, "Service",
                                    [this] { return dbus::ObjectPath(service_->path()); });
    self.property<std::string>(interface, "UUID", [uuid] { return std::string(uuid); });
    if (which == Characteristic::notify) {
        self.property<ByteArray>(interface, "Value", [this] { return notify_value_; });
    } else {
        self.property<ByteArray>(interface, "Value", [this] { return command_value_; });
    }
    self.finish();
    return object;
}

// Parents are announced before their children, so a client that follows the signals knows the
// service before its characteristics, and the notify characteristic before its descriptor.
void GattObjects::announce() {
    emit_interface_added(*service_, log_, bluez::service_interface);
    emit_interface_added(*command_, log_, bluez::characteristic_interface);
    emit_interface_added(*notify_, log_, bluez::characteristic_interface);
    emit_interface_added(*descriptor_, log_, bluez::descriptor_interface);
}

// The reverse of announce(): children go first, so no object is left under a parent that was
// already reported gone.
void GattObjects::withdraw() {
    emit_interface_removed(*descriptor_, log_, bluez::descriptor_interface);
    emit_interface_removed(*notify_, log_, bluez::characteristic_interface);
    emit_interface_removed(*command_, log_, bluez::characteristic_interface);
    emit_interface_removed(*service_, log_, bluez::service_interface);
}

// Keeps the session count in line with the flag: turning on raises 0 to 1 but leaves 3 at 3,
// turning off sets 0. The signal goes out only when the flag flips, while the count is updated
// even if it does not.
void GattObjects::set_notifying(bool on) {
    if (on) {
        sessions_ = std::max<std::size_t>(sessions_, 1);
    } else {
        sessions_ = 0;
    }
    if (notifying_ == on) {
        return;
    }
    notifying_ = on;
    emit_properties_changed(*notify_, &log_, bluez::characteristic_interface,
                            {{"Notifying", dbus::Variant(on)}});
}

// Takes the number of StartNotify sessions and whether the subscription is registered. While it is
// registered, Notifying simply follows count > 0. While it is not, a falling count turns Notifying
// off even if sessions remain, and a steady or rising count leaves it alone.
void GattObjects::set_sessions(std::size_t count, bool registered) {
    if (registered) {
        set_notifying(count > 0);
    } else if (count < sessions_) {
        // update_notifying (src/gatt-client.c) finds no session with a
        // registration left.
        set_notifying(false);
    }
    // Must come last, because set_notifying() changes the count itself. Going from 2 sessions to 1
    // without a registration, it sets 0 and this line restores 1: Notifying is false, yet notify()
    // still signals once per value.
    sessions_ = count;
}

void GattObjects::notify(const Bytes& value) {
    // A notification carries at most the MTU less its header, and longer values are cut to that.
    // The MTU must not be below the overhead: a negative difference would become a huge size_t and
    // nothing would be cut.
    const std::size_t longest = mtu_ - att_notify_overhead;
    notify_value_.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(value.size(), longest)));
    const Bytes& sent = notify_value_;
    // Clears away a socket the client has closed, so that the value is not sent into it and logged
    // as dropped.
    reap_acquired();
    if (acquired_) {
        send_datagram(sent);
    }
    // Each session causes its own signal, so two sessions produce two PropertiesChanged with the
    // same value. They are passed no log; the one notify line below stands for them all. With no
    // session, Value changes without a signal.
    for (std::size_t session = 0; session < sessions_; ++session) {
        emit_properties_changed(*notify_, nullptr, bluez::characteristic_interface,
                                {{"Value", dbus::Variant(notify_value_)}});
    }
    log_.line("notify", notify_->path() + " " + hex(sent));
}

void GattObjects::acquire_notify(dbus::Call call) {
    const auto options = call.read<Options>();
    log_call(log_, call, "AcquireNotify", dictionary_text(options));
    auto reply = make_reply<dbus::UnixFd, std::uint16_t>(std::move(call), log_, "AcquireNotify",
                                                         notify_path());
    // The handler decides whether and when to go on. The closure holds the reply, so the call
    // stays open until then, and the session checks are made in hand_out_socket() because the
    // state may have changed by that time.
    handler_.acquire_notify(reply, [this, reply] { hand_out_socket(reply); });
}

void GattObjects::hand_out_socket(
    const std::shared_ptr<Reply<dbus::UnixFd, std::uint16_t>>& reply) {
    reap_acquired();
    if (acquired_) {
        reply->fail(bluez::not_permitted("Notify acquired"));
        return;
    }
    // BlueZ refuses it while any client has a StartNotify session, also one
    // whose subscription is still being written (Notifying is false then).
    if (sessions_ > 0 || starting()) {
        reply->fail(bluez::in_progress());
        return;
    }
    int fds[2];
    // SOCK_SEQPACKET keeps each notification a message of its own, so the client reads whole
    // values. SOCK_NONBLOCK applies to both ends.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
        reply->fail(bluez::failed("socketpair failed"));
        return;
    }
    acquired_ = dbus::UnixFd(fds[0]);
    // No events are asked for, since poll() reports a hang-up or error regardless. Asking for
    // POLLOUT here would wake the loop constantly while the socket has room.
    hangup_ = watches_.watch(acquired_.get(), 0, [this](short) { release_acquired(); });
    const dbus::UnixFd theirs(fds[1]);
    // The caller is answered before NotifyAcquired is signalled, the opposite order to StopNotify.
    reply->ok(theirs, mtu_);
    emit_properties_changed(*notify_, &log_, bluez::characteristic_interface,
                            {{"NotifyAcquired", dbus::Variant(true)}});
}

// Notices a hang-up without waiting for the loop. run_event_loop() may handle up to 64 bus
// messages before it polls again, and each of them could otherwise see a session whose client has
// gone. The timeout of 0 keeps the check from blocking.
void GattObjects::reap_acquired() {
    if (!acquired_) {
        return;
    }
    pollfd descriptor{acquired_.get(), 0, 0};
    if (::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLHUP | POLLERR)) != 0) {
        release_acquired();
    }
}

// release_acquired() signals NotifyAcquired false unconditionally, so this guard keeps callers
// without a session from causing a stray signal.
void GattObjects::end_acquired() {
    if (acquired_) {
        release_acquired();
    }
}

// Ends the session, whether the client hung up, StopNotify was called or end_acquired() asked for
// it. Both watches go before the descriptor does, so the loop is not left polling a number that
// the system may already have given to something else.
void GattObjects::release_acquired() {
    hangup_.reset();
    writable_.reset();
    acquired_.reset();
    // Nothing to wait for any more.
    if (auto then = std::exchange(on_writable_, nullptr)) {
        then();
    }
    emit_properties_changed(*notify_, &log_, bluez::characteristic_interface,
                            {{"NotifyAcquired", dbus::Variant(false)}});
}

void GattObjects::send_datagram(const Bytes& value) {
    // MSG_NOSIGNAL matters when the client has closed its end: without it the send would raise
    // SIGPIPE, which by default ends the process. A failed send leaves the session in place; only
    // a hang-up ends it.
    if (::send(acquired_.get(), value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // A full socket (the client is behind) or a closed one: BlueZ logs
        // the error and the notification is lost.
        log_.line("event", "notify-dropped " + notify_->path());
    }
}

// Runs `then` immediately if there is no socket or the socket has room, otherwise once it has room
// or the session ends. There is one slot: a second call while one is waiting replaces the earlier
// callback, which then never runs.
void GattObjects::when_writable(std::function<void()> then) {
    pollfd descriptor{acquired_.get(), POLLOUT, 0};
    if (!acquired_ || (::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & POLLOUT) != 0)) {
        then();
        return;
    }
    on_writable_ = std::move(then);
    writable_ = watches_.watch(acquired_.get(), POLLOUT, [this](short revents) {
        if ((revents & (POLLHUP | POLLERR)) != 0) {
            return;  // the hang-up watch ends the session
        }
        // A socket with room stays writable, so the watch has to end here or it would fire again
        // in every round.
        writable_.reset();
        if (auto then = std::exchange(on_writable_, nullptr)) {
            then();
        }
    });
}

// Tells whether a StartNotify call still awaits its answer. An answered reply may be kept alive by
// someone else, so a live reference alone is not enough and answered() is asked too.
bool GattObjects::starting() const {
    return std::any_of(starting_.begin(), starting_.end(), [](const auto& call) {
        const auto pending = call.lock();
        return pending && !pending->answered();
    });
}

// Drops the waiting callback without running it, unlike release_acquired(). Both members must be
// cleared: a callback left in on_writable_ would still run when the session ends.
void GattObjects::cancel_when_writable() {
    writable_.reset();
    on_writable_ = nullptr;
}

std::string GattObjects::notify_path() const {
    return notify_->path();
}

}  // namespace gustwick::sim
