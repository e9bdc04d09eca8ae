// A tiny org.bluez for the tests of the BlueZ backend.
//
// It owns org.bluez on a private bus through a connection of its own, runs
// its own dispatch thread, and exports objects shaped like
// BlueZ's: the ObjectManager at "/", Adapter1, Device1, and on connection a
// GattService1 with two GattCharacteristic1 (CHAR fff1 at .../char0002,
// NOTIFY fff2 at .../char0004), removed again on disconnection. It records
// every method call it receives, and failures, hangs or its own departure
// can be scripted per method. sd-bus answers GetManagedObjects itself; it is
// recorded all the same.
//
// Notification sessions as BlueZ keeps them (src/gatt-client.c): StartNotify
// sessions, ours and other clients', each of which makes a notification one
// Value PropertiesChanged; and at most one acquired session (AcquireNotify),
// a SOCK_SEQPACKET socket that gets one datagram per notification. BlueZ
// refuses AcquireNotify with InProgress while any StartNotify session
// exists, and StartNotify with NotPermitted "Notify acquired" while a
// session is acquired; StopNotify from anyone ends an acquired session.
// Closing the client's end of the socket ends it too.
//
// Every public member does its work on the fake's thread and returns when it
// is done, so what it emits is on the bus when the member returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/device/characteristics.h"
#include "gustwick/platform/dbus/object.h"

namespace gustwick::platform::bluez::testing {
namespace dbus = gustwick::dbus;

inline constexpr const char* fake_char_uuid = device::CHAR_UUID.data();
inline constexpr const char* fake_notify_uuid = device::NOTIFY_UUID.data();

struct FakeDevice {
    std::string path;  // e.g. /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    bool connected = false;
    // Flags of the CHAR characteristic.
    std::vector<std::string> write_flags{"write-without-response", "write"};
    // Bearer interfaces the device object has (BlueZ 5.84 and later), e.g.
    // "org.bluez.Bearer.LE1"; none, as older BlueZ.
    std::vector<std::string> bearers{};
    // Another client holds a notify session on NOTIFY (only for a device
    // added connected).
    bool notified_elsewhere = false;
    // Another program acquired NOTIFY's notifications (only for a device
    // added connected).
    bool acquired_elsewhere = false;
};

// What Connect does after it has replied. resolve_early: ServicesResolved
// comes before the characteristics are exported (export_characteristics()).
enum class AfterConnect { resolve_services, drop_link, nothing, resolve_early };

class FakeBluez {
public:
    explicit FakeBluez(const std::string& bus_address);
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    static std::string char_path(const std::string& device) {
        return device + "/service0001/char0002";
    }
    static std::string notify_path(const std::string& device) {
        return device + "/service0001/char0004";
    }

    // Gives up org.bluez: its owner is gone.
    void release_name();

    void add_adapter(const std::string& path, bool powered);
    void set_discovering(const std::string& adapter, bool discovering);
    void add_device(const FakeDevice& device);
    void remove_device(const std::string& path);
    // An advertisement of a device BlueZ already knows: PropertiesChanged(RSSI),
    // as BlueZ sends it: only when RSSI moved by 8 dB or more, unless the
    // discovery filter has an RSSI or Pathloss key.
    void advertise(const std::string& device, std::int16_t rssi);
    // PropertiesChanged(RSSI) whatever the change, for the bus's own tests.
    void emit_rssi(const std::string& path, std::int16_t rssi);
    // Service Changed, as BlueZ handles it: NOTIFY's object goes (its
    // acquired socket closes) and a new one with the same UUID appears at `path`.
    void move_notify_characteristic(const std::string& device, const std::string& path);
    // The characteristics that AfterConnect::resolve_early held back.
    void export_characteristics(const std::string& device);
    // The device drops the link: Connected false, services removed.
    void drop_link(const std::string& device);
    // A notification: a datagram on the acquired session's socket, and one
    // PropertiesChanged(Value) per StartNotify session; with no session at
    // all, one PropertiesChanged all the same (for the bus's own tests).
    void notify(const std::string& characteristic, const std::vector<std::uint8_t>& value);
    // Another client's StartNotify session on the characteristic; false when
    // BlueZ would refuse it (a session is acquired).
    bool add_notify_session(const std::string& characteristic);
    // Another client's StopNotify: ends one of its sessions, or, as BlueZ
    // does whoever asks, the acquired session.
    void stop_notify_elsewhere(const std::string& characteristic);
    // Another program acquires the characteristic's notifications.
    void acquire_elsewhere(const std::string& characteristic);
    // Whether an acquired session exists (one whose client closed its end
    // is ended first, as BlueZ does on the socket's hang-up).
    bool notify_acquired(const std::string& characteristic);
    // The MTU that AcquireNotify reports (23 to 247 in practice).
    void set_mtu(std::uint16_t mtu);
    // A PropertiesChanged with whatever values, for robustness tests.
    void emit_properties_changed(const std::string& path, const std::string& interface,
                                 const std::map<std::string, dbus::Variant>& changed);

    void set_after_connect(AfterConnect behaviour);
    // The next `times` calls of `method` fail with this error.
    void fail(const std::string& method, const std::string& error_name, const std::string& message,
              int times = 1);
    // The next call of `method` gets no reply.
    void hang(const std::string& method);
    // The next call of `method` gets no reply and org.bluez loses its owner.
    void vanish_on(const std::string& method);

    // "<Method> <path>[ <details>]" for each call received, in order.
    std::vector<std::string> calls() const;
    // The unique name that made the last call.
    std::string last_caller() const;
    // Waits (bounded) until `count` calls were received.
    bool wait_for_calls(std::size_t count) const;

private:
    struct Object;
    struct Action;

    void run();
    void post_and_wait(std::function<void()> task);
    void record(dbus::Call& call, const std::string& details = {});
    // Applies a scripted action to this call; true when it was answered.
    bool scripted(dbus::Call& call);
    Object& make_object(const std::string& path);
    void emit_changed(const std::string& path, const std::string& interface,
                      const std::map<std::string, dbus::Variant>& changed);
    void register_adapter(Object& object);
    void register_device(Object& object);
    void add_services(const std::string& device, bool with_characteristics = true);
    void add_characteristics(const std::string& device);
    void add_characteristic(const std::string& path, const std::string& service_path,
                            const std::string& uuid, const std::vector<std::string>& flags);
    void remove_services(const std::string& device);
    void on_connect(dbus::Call call, const std::string& device);
    void on_disconnect(dbus::Call call, const std::string& device);
    void end_acquired(Object& characteristic);
    void reap_acquired(Object& characteristic);
    void update_notifying(Object& characteristic);

    std::optional<dbus::Connection> connection_;
    dbus::Slot object_manager_;
    dbus::Slot get_managed_objects_;
    std::map<std::string, std::unique_ptr<Object>> objects_;
    AfterConnect after_connect_ = AfterConnect::resolve_services;
    bool rssi_filtered_ = false;  // the discovery filter has RSSI or Pathloss
    std::uint16_t mtu_ = 23;
    std::map<std::string, std::deque<Action>> script_;
    std::vector<dbus::Call> unanswered_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::string last_caller_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace gustwick::platform::bluez::testing
