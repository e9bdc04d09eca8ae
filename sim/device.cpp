/*
 * Plays one Bluetooth device as BlueZ presents it on D-Bus: it appears through advertisements
 * while discovery runs, expires, accepts Connect and Disconnect, and exports GATT objects once a
 * link has resolved its services. A state (idle, connecting, connected, disconnecting) decides how
 * a call is handled, and timers move it on, from connect to on_connected to on_services_resolved;
 * link_down is the one way back to idle. Replies that cannot be given yet wait in lists until a
 * later step answers and clears them. GATT calls go to the current Link, or get a disconnected
 * device's answer when there is none.
 */
#include "sim/device.h"

#include <cstdlib>

#include "sim/bluez_names.h"
#include "sim/guard.h"
#include "sim/object_signals.h"

namespace gustwick::sim {

namespace {

// How BlueZ answers a pending Connect whose link went down: a link that was
// up (or a Disconnect) cancels the request (ERR_BREDR_CONN_CANCELED, for LE
// too); an attempt that never came up failed at the controller.
std::string pending_connect_text(const std::string& reason, bool was_up) {
    // A Disconnect passes "local" even while the link is still coming up, so the reason is tested
    // beside was_up.
    if (was_up || reason == "local") return "br-connection-canceled";
    return "le-connection-abort-by-remote";
}

// A random address whose two top bits are 00 (non-resolvable) or 01
// (resolvable): BlueZ stores nothing of such a device, and it stays
// temporary (device_address_is_private in src/device.c). The first octet
// written is the most significant one.
bool has_private_address(const DeviceSettings& settings) {
    if (!settings.random_address) {
        return false;
    }
    // Takes the first two hex digits. C0 is 192, and 192 >> 6 is 3, so the address is not private;
    // 5A is 90 and gives 1, 3F is 63 and gives 0, and both are private.
    const unsigned long top = std::strtoul(settings.address.substr(0, 2).c_str(), nullptr, 16);
    return (top >> 6) <= 1;
}

// BlueZ signals a new RSSI only when it moved by this much (RSSI_THRESHOLD
// in src/device.c), unless a discovery filter asks for every one.
constexpr int rssi_threshold = 8;

}  // namespace

// path_ is computed from the members, not from the parameters, which have been moved from by then;
// settings_ and adapter_ must therefore stay declared before it. The four task groups share one
// timer source but are cancelled separately, so ending a link's tasks leaves advertising, expiry
// and pending call answers alone.
Device::Device(Environment& env, DeviceSettings settings, AdapterState adapter)
    : env_(env),
      settings_(std::move(settings)),
      adapter_(std::move(adapter)),
      path_(bluez::device_path(settings_.address, adapter_.path)),
      calls_(env.timers),
      advertising_(env.timers),
      expiry_(env.timers),
      link_tasks_(env.timers) {}

Device::~Device() = default;

std::string Device::alias() const {
    if (settings_.name) {
        return *settings_.name;
    }
    std::string alias = settings_.address;
    // Without a name the alias is the address with dashes for colons.
    for (char& c : alias) {
        if (c == ':') {
            c = '-';
        }
    }
    return alias;
}

// The set of properties is fixed when the object is built: Name and RSSI are registered only if
// they have a value at that moment. When one of them appears or goes, rebuild_object must run; a
// mere change of value needs only emit, since the getters read the current fields.
void Device::build_object() {
    object_ = std::make_unique<dbus::Object>(env_.bus, path_);
    dbus::Object& self = *object_;
    const char* interface = bluez::device_interface;

    self.method(interface, "Connect", "", "", [this](dbus::Call call) {
        guarded([&] {
            log_call(env_.log, call, "Connect");
            auto reply = make_reply(call, env_.log, "Connect", path_);
            // There are two ways on: a plain connect, or one with a text, which lets the link come
            // up and then fails the call with that text. Both hold the shared reply, because the
            // answer comes after this handler has returned.
            screen_call(
                env_.rules, "Connect", env_.counts.next("Connect"), reply, calls_,
                [this, reply] { connect(reply, std::nullopt); },
                [this, reply](const std::string& text) { connect(reply, text); });
        });
    });
    self.method(interface, "Disconnect", "", "", [this](dbus::Call call) {
        guarded([&] {
            log_call(env_.log, call, "Disconnect");
            disconnect(make_reply(call, env_.log, "Disconnect", path_));
        });
    });

    // In name order: the order clients have always seen them in.
    const auto never = [] { return false; };
    self.property<dbus::ObjectPath>(interface, "Adapter",
                                    [this] { return dbus::ObjectPath(adapter_.path); });
    self.property<std::string>(interface, "Address", [this] { return settings_.address; });
    self.property<std::string>(interface, "AddressType", [this] {
        return std::string(settings_.random_address ? "random" : "public");
    });
    self.property<std::string>(interface, "Alias", [this] { return alias(); });
    self.property<bool>(interface, "Blocked", never);
    self.property<bool>(interface, "Bonded", never);
    // A link being taken down still counts as connected. Without connected_signalled the property
    // stays false for the whole link, in step with the missing signal.
    self.property<bool>(interface, "Connected", [this] {
        return env_.scenario.connected_signalled &&
               (state_ == State::connected || state_ == State::disconnecting);
    });
    self.property<bool>(interface, "LegacyPairing", never);
    if (settings_.name) {
        self.property<std::string>(interface, "Name",
                                   [this] { return settings_.name.value_or(""); });
    }
    self.property<bool>(interface, "Paired", never);
    if (rssi_) {
        self.property<std::int16_t>(interface, "RSSI", [this] { return rssi_.value_or(0); });
    }
    self.property<bool>(interface, "ServicesResolved", [this] { return services_resolved_; });
    self.property<bool>(interface, "Trusted", never);
    // A device marked other lists no service here, and export_gatt creates no GATT objects for it.
    self.property<std::vector<std::string>>(interface, "UUIDs", [this] {
        return settings_.other ? std::vector<std::string>{}
                               : std::vector<std::string>{bluez::service_uuid};
    });
    // BlueZ 5.84 and later: a bearer object per transport (src/bearer.c),
    // its Connected that of the device's one link.
    for (const char* bearer : bearers()) {
        self.property<dbus::ObjectPath>(bearer, "Adapter",
                                        [this] { return dbus::ObjectPath(adapter_.path); });
        self.property<bool>(bearer, "Bonded", never);
        // Only the LE bearer follows the link; the BR/EDR one reads false throughout.
        self.property<bool>(bearer, "Connected", [this, bearer] {
            return std::string_view(bearer) == bluez::bearer_le_interface &&
                   env_.scenario.connected_signalled &&
                   (state_ == State::connected || state_ == State::disconnecting);
        });
        self.property<bool>(bearer, "Paired", never);
    }
    self.finish();
}

std::vector<const char*> Device::bearers() const {
    std::vector<const char*> bearers;
    if (settings_.bearer_bredr) bearers.push_back(bluez::bearer_bredr_interface);
    if (settings_.bearer_le) bearers.push_back(bluez::bearer_le_interface);
    return bearers;
}

// Used for both the added and the removed signal, so the two name the same interfaces.
std::vector<std::string> Device::interfaces() const {
    std::vector<std::string> interfaces{bluez::device_interface};
    for (const char* bearer : bearers()) interfaces.emplace_back(bearer);
    return interfaces;
}

// The old object is released first because both use the same path. No added or removed signal is
// sent from here; the caller emits the property change afterwards, when the new set can already be
// read.
void Device::rebuild_object() {
    object_.reset();
    build_object();
}

void Device::emit(const PropertyMap& changed, const std::vector<std::string>& invalidated) {
    // A device not yet discovered, or forgotten, has no object, and its changes go unannounced.
    if (object_) {
        emit_properties_changed(*object_, &env_.log, bluez::device_interface, changed, invalidated);
    }
}

void Device::set_discovering(bool on) {
    // Set in both directions, so a pause left by set_scanning does not carry over into the next
    // discovery.
    scanning_ = true;
    if (on == discovering_) {
        return;
    }
    discovering_ = on;
    if (on) {
        if (state_ == State::idle) {
            // The first report comes after half an interval, the later ones a whole interval
            // apart.
            schedule_advertisement(seconds(settings_.interval / 2));
        }
        return;
    }
    advertising_.cancel();
    // BlueZ forgets the RSSI of every device when discovery ends.
    if (object_ && rssi_) {
        // Cleared before the rebuild, so the new object has no RSSI. The signal then lists the
        // property as invalidated, as there is no new value to send.
        rssi_.reset();
        rebuild_object();
        emit({}, {"RSSI"});
    }
}

// Pauses or resumes the reports while discovery goes on. Unlike the end of discovery, a pause
// keeps the object and its RSSI.
void Device::set_scanning(bool on) {
    scanning_ = on;
    if (!on) {
        advertising_.cancel();
    } else if (discovering_ && state_ == State::idle) {
        schedule_advertisement(seconds(settings_.interval / 2));
    }
}

void Device::schedule_advertisement(Duration delay) {
    // Several paths can ask for a report; cancelling first keeps at most one pending.
    advertising_.cancel();
    advertising_.after(delay, [this] { advertise(); });
}

void Device::advertise() {
    // Nothing is scheduled on this path. The series starts again from set_discovering,
    // set_scanning or link_down.
    if (!discovering_ || !scanning_ || state_ != State::idle) {
        return;
    }
    // The hook is optional, so it is tested before it is called. A dropped report does not advance
    // the counter or renew the expiry.
    if (adapter_.drops_reports && adapter_.drops_reports()) {
        schedule_advertisement(seconds(settings_.interval));
        return;  // the kernel drops it; BlueZ never hears of it
    }
    // The offset stays between -5 and 5. Counts 1, 2 and 3 give 7, 3 and 10 after the modulo, so a
    // base of -60 reports -58, -62 and -55; after 11 reports the pattern repeats.
    ++advertisements_;
    // Steps of 7 modulo 11: every advertisement reports another RSSI.
    const auto rssi = static_cast<std::int16_t>(settings_.rssi +
                                                static_cast<int>((advertisements_ * 7) % 11) - 5);
    if (!object_) {
        // Set before the build, so RSSI is registered and goes out with the added interfaces.
        rssi_ = rssi;
        build_object();
        emit_interfaces_added(*object_, env_.log, interfaces());
    } else if (!rssi_) {
        // The object outlived an earlier discovery and lost its RSSI, so the property is
        // registered again before its change is signalled.
        rssi_ = rssi;
        rebuild_object();
        emit({{"RSSI", dbus::Variant(rssi)}});
    } else if (adapter_.every_rssi() || std::abs(rssi - *rssi_) >= rssi_threshold) {
        // Stored only when it is signalled, so the distance is measured from the last value
        // clients were told, not from the last report. With -58 stored, -62 is only 4 away and is
        // passed over; -66 would be taken.
        rssi_ = rssi;
        emit({{"RSSI", dbus::Variant(rssi)}});
    }
    // Otherwise BlueZ keeps the RSSI it has and says nothing.
    if (temporary_) {
        // Renewed by each report that gets through, even one whose RSSI is passed over, so the
        // device goes only after a full timeout of silence.
        arm_expiry();
    }
    schedule_advertisement(seconds(settings_.interval));
}

void Device::arm_expiry() {
    expiry_.cancel();
    expiry_.after(seconds(env_.scenario.temporary_timeout), [this] {
        // A device with a private address stays temporary during a link, so the state is checked
        // as well.
        if (temporary_ && state_ == State::idle) {
            forget();
        }
    });
}

void Device::forget() {
    // Comes first: link_down still needs the object for its signals, and it may arm the expiry,
    // which is why expiry_ is cancelled after it.
    drop_link("local");
    calls_.cancel();
    expiry_.cancel();
    if (gatt_.objects) {
        gatt_.objects->withdraw();
        gatt_.objects.reset();
    }
    gatt_.sessions.clear();
    // From here on the device is as if never seen: the default handle, no notify sessions, and
    // temporary again.
    first_handle_ = default_first_handle;
    temporary_ = true;
    if (object_) {
        emit_interfaces_removed(*object_, env_.log, interfaces());
        object_.reset();
    }
    rssi_.reset();
}

void Device::set_name(std::optional<std::string> name) {
    // Taken before the name is overwritten. Only a name that appears or goes changes the set of
    // properties; for a new text the getters are enough.
    const bool presence_changes = name.has_value() != settings_.name.has_value();
    settings_.name = std::move(name);
    if (!object_) {
        return;
    }
    if (presence_changes) {
        rebuild_object();
    }
    // The alias follows the name, and falls back to the address when the name is removed, so it is
    // sent in both cases.
    PropertyMap changed{{"Alias", dbus::Variant(alias())}};
    std::vector<std::string> invalidated;
    if (settings_.name) {
        changed["Name"] = dbus::Variant(*settings_.name);
    } else {
        invalidated.push_back("Name");
    }
    emit(changed, invalidated);
}

// Answers at once if the adapter is off or a link exists or is being set up; otherwise starts an
// attempt and keeps the reply. With abort set, the attempt ends in on_aborted instead of
// on_connected.
void Device::connect(std::shared_ptr<Reply<>> reply, std::optional<std::string> abort) {
    if (!adapter_.powered()) {
        // An LE connection fails in the kernel (device_connect_le answers
        // strerror), unlike BR/EDR's NotReady.
        reply->fail(bluez::failed("Input/output error"));
        return;
    }
    switch (state_) {
        case State::connected:
        case State::disconnecting:
            // BlueZ's LE link stays connected until the disconnection is
            // done: Connect succeeds at once.
            if (env_.scenario.already_connected_error) {
                reply->fail(bluez::already_connected());
            } else {
                reply->ok();
            }
            return;
        case State::connecting:
            reply->fail(env_.scenario.busy_connect_as_5_66
                            ? bluez::failed("Operation already in progress")
                            : bluez::in_progress());
            return;
        case State::idle:
            break;
    }
    // A device asked to connect is kept for good, unless its address is
    // private: BlueZ keeps no record of one.
    if (!has_private_address(settings_)) {
        temporary_ = false;
    }
    // No expiry may strike during the attempt or the link; link_down arms it again if the device
    // is still temporary.
    expiry_.cancel();
    state_ = State::connecting;
    advertising_.cancel();
    // Answered by on_connected, on_services_resolved, on_aborted or link_down, whichever comes
    // first for the scenario.
    connect_replies_.push_back(reply);
    env_.log.line("event", "connecting " + path_);
    link_tasks_.after(seconds(env_.scenario.connect_delay), [this, abort] {
        if (abort) {
            on_aborted(*abort);
        } else {
            on_connected();
        }
    });
}

void Device::on_aborted(const std::string& text) {
    // The controller reports the link up, then the attempt fails and the
    // link goes down; Connect fails in between.
    state_ = State::disconnecting;
    // The disconnecting state lets the Connected property agree with this signal. No Link is
    // created, so GATT calls still get the answers of a disconnected device.
    emit_connected();
    env_.log.line("event", "connected " + path_);
    const Duration step = seconds(env_.scenario.connect_delay);
    // With a connect_delay of 1 s, the link comes up 1 s after the call, Connect fails at 2 s and
    // the link goes down at 3 s.
    link_tasks_.after(step, [this, text, step] {
        for (const auto& reply : connect_replies_) {
            reply->fail(bluez::failed(text));
        }
        // Cleared so that link_down does not answer the same calls again.
        connect_replies_.clear();
        link_tasks_.after(step, [this] { link_down("abort"); });
    });
}

void Device::emit_connected() {
    if (env_.scenario.connected_signalled) {
        emit({{"Connected", dbus::Variant(true)}});
    }
}

void Device::on_connected() {
    state_ = State::connected;
    link_ = std::make_unique<Link>(env_, path_, gatt_, [this] {
        // The instrument drops the link some time after it starts streaming.
        if (env_.scenario.drop_link_after && !drop_armed_) {
            // Only the first start of streaming on a link arms the drop; link_down resets the flag
            // for the next link.
            drop_armed_ = true;
            link_tasks_.after(seconds(*env_.scenario.drop_link_after),
                              [this] { drop_link("remote"); });
        }
    });
    emit_connected();
    env_.log.line("event", "connected " + path_);
    register_notify_sessions(gatt_);
    switch (env_.scenario.connect_reply) {
        // Answers before the services are known, so a client can see Connect succeed while
        // ServicesResolved is still false.
        case Scenario::ConnectReply::early:
            for (const auto& reply : connect_replies_) {
                reply->ok();
            }
            connect_replies_.clear();
            break;
        case Scenario::ConnectReply::never:
            // The call is dropped for good: neither the services nor the
            // link's end answer it.
            for (const auto& reply : connect_replies_) {
                reply->hang();
            }
            // Taken off the list, or link_down would fail these calls later.
            connect_replies_.clear();
            break;
        // The replies stay listed: on_services_resolved answers them, or link_down fails them if
        // the link ends first.
        case Scenario::ConnectReply::resolved:
            break;
    }
    link_tasks_.after(seconds(env_.scenario.services_delay), [this] { on_services_resolved(); });
}

void Device::on_services_resolved() {
    // Without this delay the objects are exported before ServicesResolved turns true, so a client
    // waiting for the property finds them. With it, the property and the Connect reply come first
    // and the objects follow.
    const auto late = env_.scenario.gatt_export_delay;
    if (!late) {
        export_gatt();
    }
    services_resolved_ = true;
    emit({{"ServicesResolved", dbus::Variant(true)}});
    // Empty when the scenario has already answered or dropped the calls.
    for (const auto& reply : connect_replies_) {
        reply->ok();
    }
    connect_replies_.clear();
    if (late && !gatt_.objects) {
        link_tasks_.after(seconds(*late), [this] { export_gatt(); });
    }
}

void Device::export_gatt() {
    if (gatt_.objects || settings_.other) {
        return;  // cached from an earlier link, or none of ours
    }
    // The GATT objects hand their calls back to this device, which passes them to whatever link
    // exists at that time. That lets the objects outlive a link.
    GattHandler& handler = *this;
    gatt_.objects =
        std::make_unique<GattObjects>(env_.bus, env_.log, path_, handler, env_.scenario.mtu,
                                      env_.watches, settings_.command_flags, first_handle_);
    gatt_.objects->announce();
}

bool Device::change_service() {
    if (!connected() || !gatt_.objects) {
        return false;
    }
    env_.log.line("event", "service-changed " + path_);
    // gatt-client.c: service_removed unregisters the service and its
    // characteristics, freeing their notify clients and acquired sockets.
    gatt_.objects->withdraw();
    gatt_.objects.reset();
    gatt_.sessions.clear();
    // The service comes back 0x10 handles further on, so it differs from the one just withdrawn.
    // The shift adds up over repeated changes until the device is forgotten.
    first_handle_ = static_cast<std::uint16_t>(first_handle_ + 0x10);
    export_gatt();
    return true;
}

void Device::disconnect(std::shared_ptr<Reply<>> reply) {
    screen_call(env_.rules, "Disconnect", env_.counts.next("Disconnect"), reply, calls_,
                [this, reply] {
                    switch (state_) {
                        case State::idle:
                            // Nothing to end: BlueZ answers at once.
                            reply->ok();
                            return;
                        case State::connecting:
                            // Disconnect cancels a pending Connect.
                            link_down("local");
                            // By now link_down has failed the pending Connect with
                            // br-connection-canceled, so that call is answered before this one.
                            reply->ok();
                            return;
                        case State::connected:
                            state_ = State::disconnecting;
                            disconnect_replies_.push_back(reply);
                            // Stops whatever the link still had planned, such as resolving
                            // services, a late export or a drop, so that only the disconnection
                            // remains.
                            link_tasks_.cancel();
                            link_tasks_.after(seconds(env_.scenario.disconnect_delay),
                                              [this] { link_down("local"); });
                            return;
                        case State::disconnecting:
                            // Joins the disconnection already under way; link_down answers all
                            // waiting calls together.
                            disconnect_replies_.push_back(reply);
                            return;
                    }
                });
}

void Device::drop_link(const std::string& reason) {
    if (state_ == State::idle) {
        return;
    }
    link_down(reason);
}

void Device::link_down(const std::string& reason) {
    if (state_ == State::idle) {
        return;
    }
    // Both values are saved before the fields are reset. Disconnecting counts as connected, so
    // only an attempt that never came up skips the property signal.
    const bool was_connected = state_ != State::connecting;
    const bool was_resolved = services_resolved_;
    // Otherwise a delayed step of this link could run against the next one.
    link_tasks_.cancel();
    // State and flags change before anything is sent, so the getters already agree with the
    // signals below.
    state_ = State::idle;
    services_resolved_ = false;
    drop_armed_ = false;
    if (was_connected) {
        // Both changes go out in one signal, and none is sent if neither was ever announced.
        PropertyMap changed;
        if (env_.scenario.connected_signalled) {
            changed["Connected"] = dbus::Variant(false);
        }
        if (was_resolved) {
            changed["ServicesResolved"] = dbus::Variant(false);
        }
        if (!changed.empty()) {
            emit(changed);
        }
    }
    if (link_) {
        link_->close();
        link_.reset();
    }
    // BlueZ shuts an acquired notify socket down with the link.
    if (gatt_.objects) {
        // Only the acquired sockets end. The objects stay as a cache for the next link, where
        // export_gatt finds them and returns.
        gatt_.objects->end_acquired();
    }
    env_.log.line("event", "disconnected " + path_ + " reason=" + reason);
    // The link's end counts as the device last seen.
    if (temporary_) {
        arm_expiry();
    }
    // Replies go out after the property signal, so a caller whose call has ended has already been
    // sent the new state.
    for (const auto& reply : connect_replies_) {
        reply->fail(bluez::failed(pending_connect_text(reason, was_connected)));
    }
    connect_replies_.clear();
    for (const auto& reply : disconnect_replies_) {
        reply->ok();
    }
    disconnect_replies_.clear();
    // connect stopped the reports; with discovery still on, they resume after a full interval.
    if (discovering_) {
        schedule_advertisement(seconds(settings_.interval));
    }
}

void Device::peer_vanished(const std::string& peer) {
    if (link_) {
        link_->peer_vanished(peer);
    }
    // BlueZ ends the notify sessions of a client that leaves the bus.
    end_notify_session(gatt_, peer, /*linked=*/link_ != nullptr);
}

void Device::write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                         std::vector<std::uint8_t> value) {
    if (link_) {
        // The reply is handed over whole: from here the link must answer it.
        link_->write_value(which, std::move(reply), std::move(value));
        return;
    }
    // Answered from a zero-delay task, so the reply comes after this function has returned. As it
    // belongs to calls_, forget cancels it if it has not run yet.
    calls_.after(Duration::zero(), [reply] { reply->fail(bluez::failed("Not connected")); });
}

void Device::read_value(Characteristic which, std::shared_ptr<ValueReply> reply) {
    if (link_) {
        link_->read_value(which, std::move(reply));
        return;
    }
    calls_.after(Duration::zero(), [reply] { reply->fail(bluez::failed("Not connected")); });
}

void Device::start_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                          const std::string& sender) {
    if (link_) {
        link_->start_notify(which, std::move(reply), sender);
        return;
    }
    // Disconnected, BlueZ registers the session and arms it on the next link.
    calls_.after(Duration::zero(), [this, which, reply, sender] {
        // Only the notify characteristic can have sessions, so others are refused here even
        // without a link.
        if (which != Characteristic::notify) {
            reply->fail(bluez::not_supported());
            return;
        }
        // Kept in gatt_, which outlives links; on_connected registers the sessions stored there.
        add_notify_session(gatt_, sender, /*linked=*/false);
        reply->ok();
    });
}

void Device::stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                         const std::string& sender) {
    if (link_) {
        link_->stop_notify(which, std::move(reply), sender);
        return;
    }
    calls_.after(Duration::zero(), [this, which, reply, sender] {
        if (which != Characteristic::notify) {
            reply->fail(bluez::not_supported());
        } else if (!end_notify_session(gatt_, sender, /*linked=*/false)) {
            reply->fail(bluez::failed("No notify session started"));
        } else {
            reply->ok();
        }
    });
}

void Device::start_stream() {
    // The instrument belongs to the link, so without one there is nothing to start.
    if (link_) {
        link_->instrument().start_stream();
    }
}

void Device::stop_stream() {
    if (link_) {
        link_->instrument().stop_stream();
    }
}

void Device::acquire_notify(std::shared_ptr<PendingCall> reply, std::function<void()> proceed) {
    if (link_) {
        link_->acquire_notify(std::move(reply), std::move(proceed));
        return;
    }
    // Without a link the call fails and proceed is not invoked.
    calls_.after(Duration::zero(), [reply] { reply->fail(bluez::failed("Not connected")); });
}

bool Device::send_notification(const Bytes& value) {
    // A link alone is not enough: until the services are resolved, and again once the link is
    // down, this returns false and sends nothing.
    return link_ != nullptr && services_resolved_ && link_->send_notification(value);
}

}  // namespace gustwick::sim
