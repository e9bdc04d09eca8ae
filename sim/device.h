// One instrument as the adapter sees it: its advertising while the adapter
// discovers, its org.bluez.Device1 object once seen, its connection, and
// its GATT objects, which stay exported across links once resolved (BlueZ's
// default cache) until the device is removed. A device asked to connect is
// kept, unless its address is private (random, resolvable or not): BlueZ
// keeps that one temporary, so it goes a while after its link ended and it
// was last seen, and its GATT objects with it.
//
// Device1 at /org/bluez/hciN/dev_AA_BB_CC_DD_EE_FF has Address,
// AddressType, Name (only when the device has a name), Alias (the name, or
// the address with '-'), RSSI (only while discovering and seen), Connected,
// ServicesResolved, Paired, Bonded, Trusted, Blocked, LegacyPairing, Adapter
// and UUIDs; with bearers (BlueZ 5.84 and later) also org.bluez.Bearer.LE1
// and/or org.bluez.Bearer.BREDR1 (Adapter, Bonded, Connected, Paired; the
// bearer's Connected is not signalled). sd-bus cannot hide a registered property, so a change in
// which properties exist re-registers the object (no InterfacesRemoved/Added) and emits
// PropertiesChanged with the property changed or invalidated, as BlueZ does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/dbus/object.h"
#include "sim/environment.h"
#include "sim/link.h"
#include "sim/object_signals.h"
#include "sim/reply.h"

namespace gustwick::sim {

// What a device asks of its adapter.
struct AdapterState {
    // Its object path: /org/bluez/hciN.
    std::string path;
    // Whether the adapter can connect.
    std::function<bool()> powered;
    // Whether every advertisement's RSSI is signalled (a discovering client
    // has a filter with RSSI or Pathloss), not only a change of 8 dB or more.
    std::function<bool()> every_rssi;
    // Whether the kernel drops this adapter's advertising reports: the
    // controller measures no RSSI and the scan has an RSSI threshold.
    std::function<bool()> drops_reports;
};

class Device final : private GattHandler {
public:
    Device(Environment& env, DeviceSettings settings, AdapterState adapter);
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
    // The kernel's scan ended or began again while the adapter discovers:
    // no advertisements meanwhile, and nothing forgotten.
    void set_scanning(bool on);

    // Adapter1.RemoveDevice: the link goes down, the objects are removed;
    // the next advertisement brings the device back, unknown again.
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
    // The instrument's service changed (a Service Changed indication):
    // its objects go, and with them every notify session (an acquired
    // socket is closed), and it comes back at new handles. False without a
    // link and resolved services.
    bool change_service();

private:
    enum class State { idle, connecting, connected, disconnecting };

    void build_object();
    // The bearer interfaces beside Device1, and all its interfaces.
    std::vector<const char*> bearers() const;
    std::vector<std::string> interfaces() const;
    void rebuild_object();
    void emit_connected();
    std::string alias() const;

    void schedule_advertisement(Duration delay);
    // A temporary device is removed this long after it was last seen.
    void arm_expiry();
    void advertise();

    // An `abort` text makes the attempt fail after Connected went true.
    void connect(std::shared_ptr<Reply<>> reply, std::optional<std::string> abort);
    void disconnect(std::shared_ptr<Reply<>> reply);
    void on_connected();
    void on_aborted(const std::string& text);
    void on_services_resolved();
    void export_gatt();
    // Ends the link: ServicesResolved and Connected false, pending Connect
    // calls failed and Disconnect calls answered.
    void link_down(const std::string& reason);

    // The characteristics' calls: to the link while there is one.
    void write_value(Characteristic which, std::shared_ptr<Reply<>> reply,
                     std::vector<std::uint8_t> value) override;
    void read_value(Characteristic which, std::shared_ptr<ValueReply> reply) override;
    void start_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                      const std::string& sender) override;
    void stop_notify(Characteristic which, std::shared_ptr<Reply<>> reply,
                     const std::string& sender) override;
    // Without a link there is no socket to hand out.
    void acquire_notify(std::shared_ptr<PendingCall> reply, std::function<void()> proceed) override;
    void emit(const PropertyMap& changed, const std::vector<std::string>& invalidated = {});

    Environment& env_;
    DeviceSettings settings_;
    AdapterState adapter_;
    std::string path_;

    std::unique_ptr<dbus::Object> object_;
    std::optional<std::int16_t> rssi_;
    std::uint64_t advertisements_ = 0;
    bool discovering_ = false;
    bool scanning_ = true;  // false: the kernel's scan paused
    // Never asked to connect since it became known, or its address is
    // private: BlueZ removes it a while after it was last seen.
    bool temporary_ = true;

    State state_ = State::idle;
    bool services_resolved_ = false;
    bool drop_armed_ = false;
    std::vector<std::shared_ptr<Reply<>>> connect_replies_;
    std::vector<std::shared_ptr<Reply<>>> disconnect_replies_;
    GattState gatt_;
    std::uint16_t first_handle_ = default_first_handle;
    std::unique_ptr<Link> link_;

    TaskGroup calls_;        // screened calls
    TaskGroup advertising_;  // next advertisement
    TaskGroup expiry_;       // removal of a temporary device
    TaskGroup link_tasks_;   // connect, resolve, disconnect, drop
};

}  // namespace gustwick::sim
