#include "sim/adapter.h"

#include <algorithm>

#include "sim/bluez_names.h"
#include "sim/dbus_text.h"
#include "sim/guard.h"
#include "sim/object_signals.h"

namespace gustwick::sim {

namespace {

// BlueZ's IDLE_DISCOV_TIMEOUT (src/adapter.c): the pause before it starts
// an unfiltered scan again.
constexpr double idle_discovery_timeout = 5;

}  // namespace

Adapter::Adapter(Environment& env, const AdapterSettings& settings,
                 const std::vector<DeviceSettings>& instruments)
    : env_(env),
      settings_(settings),
      path_(bluez::adapter_path_of(settings.index)),
      powered_(settings.powered),
      calls_(env.timers),
      restart_(env.timers) {
    for (const DeviceSettings& instrument : instruments) {
        add_instrument(instrument);
    }

    object_ = std::make_unique<dbus::Object>(env_.bus, path_);
    dbus::Object& self = *object_;
    const char* interface = bluez::adapter_interface;
    using Options = std::map<std::string, dbus::Variant>;

    // Members in name order: the order clients have always seen them in.
    self.method(interface, "GetDiscoveryFilters", "", "as", {"filters"}, [this](dbus::Call call) {
        guarded([&] {
            log_call(env_.log, call, "GetDiscoveryFilters");
            call.reply(std::vector<std::string>{"UUIDs", "RSSI", "Pathloss", "Transport",
                                                "DuplicateData", "Discoverable", "Pattern"});
        });
    });
    self.method(interface, "RemoveDevice", "o", "", {"device"}, [this](dbus::Call call) {
        guarded([&] {
            const auto path = call.read<dbus::ObjectPath>();
            log_call(env_.log, call, "RemoveDevice", log_word(path));
            auto reply = make_reply(call, env_.log, "RemoveDevice", path_);
            screen_call(env_.rules, "RemoveDevice", env_.counts.next("RemoveDevice"), reply, calls_,
                        [this, reply, path] {
                            for (const auto& device : devices_) {
                                if (device->path() == path && device->known()) {
                                    device->forget();
                                    reply->ok();
                                    return;
                                }
                            }
                            reply->fail(bluez::does_not_exist());
                        });
        });
    });
    self.method(
        interface, "SetDiscoveryFilter", "a{sv}", "", {"properties"}, [this](dbus::Call call) {
            guarded([&] {
                const auto filter = call.read<Options>();
                log_call(env_.log, call, "SetDiscoveryFilter", dictionary_text(filter));
                auto reply = make_reply(call, env_.log, "SetDiscoveryFilter", path_);
                const bool proximity = filter.contains("RSSI") || filter.contains("Pathloss");
                const bool clears = filter.empty();
                screen_call(env_.rules, "SetDiscoveryFilter",
                            env_.counts.next("SetDiscoveryFilter"), reply, calls_,
                            [this, reply, proximity, clears, sender = call_sender(call)] {
                                if (!powered_) {
                                    reply->fail(bluez::not_ready());
                                    return;
                                }
                                // An empty filter removes the peer's filter.
                                if (clears) {
                                    proximity_filters_.erase(sender);
                                } else {
                                    proximity_filters_[sender] = proximity;
                                }
                                reply->ok();
                            });
            });
        });
    self.method(interface, "StartDiscovery", "", "", [this](dbus::Call call) {
        guarded([&] {
            log_call(env_.log, call, "StartDiscovery");
            start_discovery(make_reply(call, env_.log, "StartDiscovery", path_), call_sender(call));
        });
    });
    self.method(interface, "StopDiscovery", "", "", [this](dbus::Call call) {
        guarded([&] {
            log_call(env_.log, call, "StopDiscovery");
            stop_discovery(make_reply(call, env_.log, "StopDiscovery", path_), call_sender(call));
        });
    });

    const auto never = [] { return false; };
    self.property<std::string>(interface, "Address", [this] { return settings_.address; });
    self.property<std::string>(interface, "AddressType", [] { return std::string("public"); });
    self.property<std::string>(interface, "Alias", [this] { return settings_.name; });
    self.property<std::uint32_t>(interface, "Class", [] { return std::uint32_t{0}; });
    self.property<bool>(interface, "Discoverable", never);
    self.property<std::uint32_t>(interface, "DiscoverableTimeout",
                                 [] { return std::uint32_t{180}; });
    self.property<bool>(interface, "Discovering", [this] { return !discovery_peers_.empty(); });
    self.property<std::string>(interface, "Name", [this] { return settings_.name; });
    self.property<bool>(interface, "Pairable", never);
    self.property<std::uint32_t>(interface, "PairableTimeout", [] { return std::uint32_t{0}; });
    self.writable_property<bool>(
        interface, "Powered", [this] { return powered_; },
        [this](bool on) {
            // The call itself is logged with the other standard calls.
            guarded([&] { calls_.after(Duration::zero(), [this, on] { set_powered(on); }); });
        });
    self.property<std::vector<std::string>>(interface, "Roles", [] {
        return std::vector<std::string>{"central", "peripheral"};
    });
    self.property<std::vector<std::string>>(interface, "UUIDs",
                                            [] { return std::vector<std::string>{}; });
    self.finish();
}

// object_ is declared last and so destroyed first, before the state that its handlers reach
// through `this`.
Adapter::~Adapter() = default;

void Adapter::announce() {
    emit_interface_added(*object_, env_.log, bluez::adapter_interface);
}

// Tells the devices directly instead of through set_discovering(), so no Discovering change is
// signalled for an interface that is about to be removed. The Device objects stay in devices_, and
// powered_ keeps its value. Unlike a power-off, this also forgets the filters.
void Adapter::withdraw() {
    for (const auto& device : devices_) {
        device->forget();
        device->set_discovering(false);
    }
    discovery_peers_.clear();
    proximity_filters_.clear();
    emit_interface_removed(*object_, env_.log, bluez::adapter_interface);
}

void Adapter::emit(const PropertyMap& changed) {
    emit_properties_changed(*object_, &env_.log, bluez::adapter_interface, changed);
}

// Power is checked before the duplicate session, so a peer that asks while the adapter is off gets
// NotReady.
void Adapter::start_discovery(std::shared_ptr<Reply<>> reply, const std::string& sender) {
    screen_call(env_.rules, "StartDiscovery", env_.counts.next("StartDiscovery"), reply, calls_,
                [this, reply, sender] {
                    if (!powered_) {
                        reply->fail(bluez::not_ready());
                        return;
                    }
                    // Every client can have one discovery session only.
                    if (discovery_peers_.contains(sender)) {
                        reply->fail(bluez::busy());
                        return;
                    }
                    // Must be read before the insert, after which the set is never empty. With
                    // peers :1.5 and then :1.6, the first call sees true and signals Discovering;
                    // the second sees false and signals nothing.
                    const bool first = discovery_peers_.empty();
                    discovery_peers_.insert(sender);
                    // The caller is answered before Discovering is signalled; stop_discovery()
                    // keeps the same order.
                    reply->ok();
                    if (first) {
                        set_discovering(true);
                    }
                });
}

void Adapter::stop_discovery(std::shared_ptr<Reply<>> reply, const std::string& sender) {
    screen_call(env_.rules, "StopDiscovery", env_.counts.next("StopDiscovery"), reply, calls_,
                [this, reply, sender] {
                    if (!powered_) {
                        reply->fail(bluez::not_ready());
                        return;
                    }
                    // erase() both tests for and ends the session: 0 means this peer had none,
                    // even if others are discovering. The peer's filter stays and applies again to
                    // its next session.
                    if (discovery_peers_.erase(sender) == 0) {
                        reply->fail(bluez::failed("No discovery started"));
                        return;
                    }
                    reply->ok();
                    if (discovery_peers_.empty()) {
                        set_discovering(false);
                    }
                });
}

// The kernel's RSSI threshold is set only when every discovering client has
// one (BlueZ merges the filters so, src/adapter.c), and then drops every
// report whose RSSI the controller did not measure.
bool Adapter::drops_reports() const {
    // Without the test for an empty set, the loop below would find no peer to object and the
    // function would return true with nobody discovering.
    if (settings_.reports_rssi || discovery_peers_.empty()) {
        return false;
    }
    for (const auto& peer : discovery_peers_) {
        // A peer without a filter and a peer whose filter lacks RSSI and Pathloss count alike:
        // either one keeps all reports coming. If A has an RSSI filter and B has none, the result
        // is false until B stops, then true.
        const auto filter = proximity_filters_.find(peer);
        if (filter == proximity_filters_.end() || !filter->second) {
            return false;
        }
    }
    return true;
}

// One discovering peer with a proximity filter is enough here, while drops_reports() needs all of
// them to have one. Filters of peers that are not discovering are ignored.
bool Adapter::every_rssi() const {
    for (const auto& [peer, proximity] : proximity_filters_) {
        if (proximity && discovery_peers_.contains(peer)) {
            return true;
        }
    }
    return false;
}

void Adapter::set_discovering(bool on) {
    restart_.cancel();
    emit({{"Discovering", dbus::Variant(on)}});
    for (const auto& device : devices_) {
        device->set_discovering(on);
    }
}

void Adapter::set_powered(bool on) {
    // Setting the current value again drops no links and sends no signal.
    if (on == powered_) {
        return;
    }
    if (!on) {
        // Links drop and discovery ends while powered_ is still true, so a device that asks for
        // the power state meanwhile sees the old value. Powered is signalled last.
        for (const auto& device : devices_) {
            device->drop_link("power-off");
        }
        // With no session there was no discovery to end, so no Discovering signal goes out.
        // Filters outlive the power-off, but sessions do not come back when power returns.
        if (!discovery_peers_.empty()) {
            discovery_peers_.clear();
            set_discovering(false);
        }
    }
    powered_ = on;
    emit({{"Powered", dbus::Variant(on)}});
}

void Adapter::end_discovery() {
    if (discovery_peers_.empty() || restart_.pending()) {
        return;
    }
    env_.log.line("event", "discovery-ended " + path_);
    for (const auto& device : devices_) {
        device->set_scanning(false);
    }
    // discovering_callback: trigger_start_discovery with no delay when the
    // merged filter exists (no_scan_restart_delay), else IDLE_DISCOV_TIMEOUT.
    const bool filtered =
        std::any_of(discovery_peers_.begin(), discovery_peers_.end(),
                    [&](const std::string& peer) { return proximity_filters_.contains(peer); });
    restart_.after(filtered ? Duration::zero() : seconds(idle_discovery_timeout), [this] {
        if (discovery_peers_.empty()) {
            return;
        }
        env_.log.line("event", "discovery-restarted " + path_);
        for (const auto& device : devices_) {
            device->set_scanning(true);
        }
    });
}

void Adapter::peer_vanished(const std::string& peer) {
    for (const auto& device : devices_) {
        device->peer_vanished(peer);
    }
    proximity_filters_.erase(peer);
    // Both conditions are needed: if a peer without a session leaves while nobody is discovering,
    // the set is empty too, but Discovering has not changed.
    if (discovery_peers_.erase(peer) != 0 && discovery_peers_.empty()) {
        set_discovering(false);
    }
}

// Compares the text exactly, including upper and lower case, and returns nullptr if nothing
// matches. The adapter keeps ownership; the pointer holds until remove_instrument() erases that
// device, since adding others does not move it.
Device* Adapter::device(std::string_view address) {
    for (const auto& device : devices_) {
        if (device->address() == address) {
            return device.get();
        }
    }
    return nullptr;
}

// The action must not add or remove instruments, as that would invalidate the iteration over
// devices_.
void Adapter::for_each_device(const std::function<void(Device&)>& action) {
    for (const auto& device : devices_) {
        action(*device);
    }
}

void Adapter::add_instrument(const DeviceSettings& settings) {
    if (settings.adapter != settings_.index) {
        return;  // another adapter's
    }
    devices_.push_back(std::make_unique<Device>(
        env_, settings,
        AdapterState{.path = path_,
                     .powered = [this] { return powered_; },
                     .every_rssi = [this] { return every_rssi(); },
                     .drops_reports = [this] { return drops_reports(); }}));
    if (!discovery_peers_.empty()) {
        devices_.back()->set_discovering(true);
    }
}

void Adapter::remove_instrument(std::string_view address) {
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&](const auto& device) { return device->address() == address; });
    // An unknown address is ignored. Otherwise forget() has to come before the erase, which
    // destroys the device.
    if (it != devices_.end()) {
        (*it)->forget();
        devices_.erase(it);
    }
}

}  // namespace gustwick::sim
