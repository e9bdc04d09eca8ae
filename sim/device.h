// One instrument as the adapter sees it: its advertising while the adapter
// discovers, its org.bluez.Device1 object once seen, and its connection.
//
// Device1 at /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF has Address,
// AddressType, Name (only when the device has a name), Alias (the name, or
// the address with '-'), RSSI (only while discovering and seen), Connected,
// ServicesResolved, Paired, Bonded, Trusted, Blocked, LegacyPairing, Adapter
// and UUIDs. sd-bus cannot hide a registered property, so a change in which
// properties exist re-registers the object (no InterfacesRemoved/Added) and
// emits PropertiesChanged with the property changed or invalidated, as
// BlueZ does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/platform/dbus/object.h"
#include "sim/environment.h"
#include "sim/link.h"
#include "sim/object_signals.h"
#include "sim/reply.h"

namespace gustwick::sim {

class Device {
public:
    // `adapter_powered` tells whether the adapter can connect.
    Device(Environment& env, DeviceSettings settings, std::function<bool()> adapter_powered);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Unregisters silently; pending calls answer "Operation aborted".
    ~Device();

    const std::string& address() const { return settings_.address; }
    const std::string& path() const { return path_; }
    // Whether the adapter has seen it (Device1 exported).
    bool known() const { return object_ != nullptr; }
    bool connected() const { return state_ == State::connected || state_ == State::disconnecting; }

    // The adapter started or stopped discovering.
    void set_discovering(bool on);

    // Adapter1.RemoveDevice: the link goes down, the object is removed; the
    // next advertisement brings it back.
    void forget();

    // The link ends without a Disconnect call ("remote" link loss, or the
    // adapter powering off); no-op without a link.
    void drop_link(const std::string& reason);

    // A new advertised name; nothing: the device advertises none.
    void set_name(std::optional<std::string> name);

    void peer_vanished(const std::string& peer);

    void start_stream();
    void stop_stream();
    // A notification with any bytes; false without resolved services.
    bool send_notification(const Bytes& value);

private:
    enum class State { idle, connecting, connected, disconnecting };

    void build_object();
    void rebuild_object();
    std::string alias() const;

    void schedule_advertisement(Duration delay);
    void advertise();

    void connect(std::shared_ptr<Reply<>> reply);
    void disconnect(std::shared_ptr<Reply<>> reply);
    void on_connected();
    void on_services_resolved();
    // Ends the link: ServicesResolved and Connected false, GATT objects
    // removed, pending Connect calls failed and Disconnect calls answered.
    void link_down(const std::string& reason);
    void emit(const PropertyMap& changed, const std::vector<std::string>& invalidated = {});

    Environment& env_;
    DeviceSettings settings_;
    std::function<bool()> adapter_powered_;
    std::string path_;

    std::unique_ptr<dbus::Object> object_;
    std::optional<std::int16_t> rssi_;
    std::uint64_t advertisements_ = 0;
    bool discovering_ = false;

    State state_ = State::idle;
    bool services_resolved_ = false;
    bool drop_armed_ = false;
    std::vector<std::shared_ptr<Reply<>>> connect_replies_;
    std::vector<std::shared_ptr<Reply<>>> disconnect_replies_;
    std::unique_ptr<Link> link_;

    TaskGroup calls_;        // screened calls
    TaskGroup advertising_;  // next advertisement
    TaskGroup link_tasks_;   // connect, resolve, disconnect, drop
};

}  // namespace gustwick::sim
