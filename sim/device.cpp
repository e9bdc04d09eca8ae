#include "sim/device.h"

#include "sim/bluez_names.h"
#include "sim/guard.h"
#include "sim/object_signals.h"

namespace gustwick::sim {

namespace {

std::string abort_text(const std::string& reason) {
    return reason == "remote" ? "le-connection-abort-by-remote" : "le-connection-abort-by-local";
}

}  // namespace

Device::Device(Environment& env, DeviceSettings settings, std::function<bool()> adapter_powered)
    : env_(env),
      settings_(std::move(settings)),
      adapter_powered_(std::move(adapter_powered)),
      path_(bluez::device_path(settings_.address)),
      calls_(env.timers),
      advertising_(env.timers),
      link_tasks_(env.timers) {}

Device::~Device() = default;

std::string Device::alias() const {
    if (settings_.name) {
        return *settings_.name;
    }
    std::string alias = settings_.address;
    for (char& c : alias) {
        if (c == ':') {
            c = '-';
        }
    }
    return alias;
}

void Device::build_object() {
    object_ = std::make_unique<dbus::Object>(env_.bus, path_);
    dbus::Object& self = *object_;
    const char* interface = bluez::device_interface;

    self.method(interface, "Connect", "", "", [this](dbus::Call call) {
        guarded([&] {
            log_call(env_.log, call, "Connect");
            connect(make_reply(call, env_.log, "Connect", path_));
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
                                    [] { return dbus::ObjectPath(bluez::adapter_path); });
    self.property<std::string>(interface, "Address", [this] { return settings_.address; });
    self.property<std::string>(interface, "AddressType", [this] {
        return std::string(settings_.random_address ? "random" : "public");
    });
    self.property<std::string>(interface, "Alias", [this] { return alias(); });
    self.property<bool>(interface, "Blocked", never);
    self.property<bool>(interface, "Bonded", never);
    self.property<bool>(interface, "Connected", [this] {
        return state_ == State::connected || state_ == State::disconnecting;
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
    self.property<std::vector<std::string>>(
        interface, "UUIDs", [] { return std::vector<std::string>{bluez::service_uuid}; });
    self.finish();
}

void Device::rebuild_object() {
    object_.reset();
    build_object();
}

void Device::emit(const PropertyMap& changed, const std::vector<std::string>& invalidated) {
    if (object_) {
        emit_properties_changed(*object_, &env_.log, bluez::device_interface, changed, invalidated);
    }
}

void Device::set_discovering(bool on) {
    if (on == discovering_) {
        return;
    }
    discovering_ = on;
    if (on) {
        if (state_ == State::idle) {
            schedule_advertisement(seconds(settings_.interval / 2));
        }
        return;
    }
    advertising_.cancel();
    // BlueZ forgets the RSSI of every device when discovery ends.
    if (object_ && rssi_) {
        rssi_.reset();
        rebuild_object();
        emit({}, {"RSSI"});
    }
}

void Device::schedule_advertisement(Duration delay) {
    advertising_.cancel();
    advertising_.after(delay, [this] { advertise(); });
}

void Device::advertise() {
    if (!discovering_ || state_ != State::idle) {
        return;
    }
    ++advertisements_;
    // Steps of 7 modulo 11: every advertisement reports another RSSI.
    const auto rssi = static_cast<std::int16_t>(settings_.rssi +
                                                static_cast<int>((advertisements_ * 7) % 11) - 5);
    if (!object_) {
        rssi_ = rssi;
        build_object();
        emit_interface_added(*object_, env_.log, bluez::device_interface);
    } else {
        const bool appears = !rssi_;
        rssi_ = rssi;
        if (appears) {
            rebuild_object();
        }
        emit({{"RSSI", dbus::Variant(rssi)}});
    }
    schedule_advertisement(seconds(settings_.interval));
}

void Device::forget() {
    drop_link("local");
    calls_.cancel();
    if (object_) {
        emit_interface_removed(*object_, env_.log, bluez::device_interface);
        object_.reset();
    }
    rssi_.reset();
}

void Device::set_name(std::optional<std::string> name) {
    const bool presence_changes = name.has_value() != settings_.name.has_value();
    settings_.name = std::move(name);
    if (!object_) {
        return;
    }
    if (presence_changes) {
        rebuild_object();
    }
    PropertyMap changed{{"Alias", dbus::Variant(alias())}};
    std::vector<std::string> invalidated;
    if (settings_.name) {
        changed["Name"] = dbus::Variant(*settings_.name);
    } else {
        invalidated.push_back("Name");
    }
    emit(changed, invalidated);
}

void Device::connect(std::shared_ptr<Reply<>> reply) {
    screen_call(env_.rules, "Connect", env_.counts.next("Connect"), reply, calls_, [this, reply] {
        if (!adapter_powered_()) {
            reply->fail(bluez::not_ready());
            return;
        }
        switch (state_) {
            case State::connected:
                if (env_.scenario.already_connected_error) {
                    reply->fail(bluez::already_connected());
                } else {
                    reply->ok();
                }
                return;
            case State::connecting:
            case State::disconnecting:
                reply->fail(bluez::in_progress());
                return;
            case State::idle:
                break;
        }
        state_ = State::connecting;
        advertising_.cancel();
        connect_replies_.push_back(reply);
        env_.log.line("event", "connecting " + path_);
        link_tasks_.after(seconds(env_.scenario.connect_delay), [this] { on_connected(); });
    });
}

void Device::on_connected() {
    state_ = State::connected;
    link_ = std::make_unique<Link>(env_, path_, [this] {
        // The instrument drops the link some time after it starts streaming.
        if (env_.scenario.drop_link_after && !drop_armed_) {
            drop_armed_ = true;
            link_tasks_.after(seconds(*env_.scenario.drop_link_after),
                              [this] { drop_link("remote"); });
        }
    });
    emit({{"Connected", dbus::Variant(true)}});
    env_.log.line("event", "connected " + path_);
    if (env_.scenario.connect_reply_early) {
        for (const auto& reply : connect_replies_) {
            reply->ok();
        }
        connect_replies_.clear();
    }
    link_tasks_.after(seconds(env_.scenario.services_delay), [this] { on_services_resolved(); });
}

void Device::on_services_resolved() {
    link_->resolve_services();
    services_resolved_ = true;
    emit({{"ServicesResolved", dbus::Variant(true)}});
    for (const auto& reply : connect_replies_) {
        reply->ok();
    }
    connect_replies_.clear();
}

void Device::disconnect(std::shared_ptr<Reply<>> reply) {
    screen_call(env_.rules, "Disconnect", env_.counts.next("Disconnect"), reply, calls_,
                [this, reply] {
                    switch (state_) {
                        case State::idle:
                            reply->fail(bluez::not_connected());
                            return;
                        case State::connecting:
                            // Disconnect cancels a pending Connect.
                            link_down("local");
                            reply->ok();
                            return;
                        case State::connected:
                            state_ = State::disconnecting;
                            disconnect_replies_.push_back(reply);
                            link_tasks_.cancel();
                            link_tasks_.after(seconds(env_.scenario.disconnect_delay),
                                              [this] { link_down("local"); });
                            return;
                        case State::disconnecting:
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
    const bool was_connected = state_ != State::connecting;
    const bool was_resolved = services_resolved_;
    link_tasks_.cancel();
    state_ = State::idle;
    services_resolved_ = false;
    drop_armed_ = false;
    if (was_connected) {
        PropertyMap changed{{"Connected", dbus::Variant(false)}};
        if (was_resolved) {
            changed["ServicesResolved"] = dbus::Variant(false);
        }
        emit(changed);
    }
    if (link_) {
        link_->close();
        link_.reset();
    }
    env_.log.line("event", "disconnected " + path_ + " reason=" + reason);
    for (const auto& reply : connect_replies_) {
        reply->fail(bluez::failed(abort_text(reason)));
    }
    connect_replies_.clear();
    for (const auto& reply : disconnect_replies_) {
        reply->ok();
    }
    disconnect_replies_.clear();
    if (discovering_) {
        schedule_advertisement(seconds(settings_.interval));
    }
}

void Device::peer_vanished(const std::string& peer) {
    if (link_) {
        link_->peer_vanished(peer);
    }
}

void Device::start_stream() {
    if (link_) {
        link_->instrument().start_stream();
    }
}

void Device::stop_stream() {
    if (link_) {
        link_->instrument().stop_stream();
    }
}

bool Device::send_notification(const Bytes& value) {
    return link_ != nullptr && link_->send_notification(value);
}

}  // namespace gustwick::sim
