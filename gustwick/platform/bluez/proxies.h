// Thin typed proxies for the parts of BlueZ's D-Bus API that the client
// uses, named as BlueZ documents them (doc/adapter-api.txt, device-api.txt,
// gatt-api.txt). Methods are calls through the Bus, each with the caller's
// explicit timeout, and fail with CallError (name and message of the D-Bus error);
// properties are read from the Bus's object cache and are absent when
// unknown or of an unexpected type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gustwick/platform/bluez/bus.h"
#include "gustwick/platform/bluez/names.h"
#include "gustwick/platform/bluez/object_cache.h"
#include "gustwick/platform/dbus/unix_fd.h"

namespace gustwick::platform::bluez {

using names::adapter_interface;
using names::characteristic_interface;
using names::device_interface;

using Options = std::map<std::string, dbus::Variant>;

// org.freedesktop.DBus.ObjectManager at BlueZ's root "/".
class ObjectManager {
public:
    explicit ObjectManager(Bus& bus) : bus_(bus) {}
    ManagedObjects get_managed_objects(Milliseconds timeout);

private:
    Bus& bus_;
};

// An object of BlueZ's tree through one of its interfaces.
class ProxyBase {
public:
    ProxyBase(Bus& bus, std::string path, std::string_view interface)
        : bus_(bus), path_(std::move(path)), interface_(interface) {}
    const std::string& path() const { return path_; }
    // Whether the object currently has this interface.
    bool exists() const { return bus_.objects().has(path_, interface_); }

protected:
    template <typename T>
    std::optional<T> property(std::string_view name) const {
        return bus_.objects().get<T>(path_, interface_, name);
    }
    void invoke(const std::string& method, Milliseconds timeout,
                const std::function<void(dbus::Message&)>& arguments = {});

    Bus& bus_;
    std::string path_;
    std::string interface_;
};

class Adapter1 : public ProxyBase {
public:
    Adapter1(Bus& bus, std::string path) : ProxyBase(bus, std::move(path), adapter_interface) {}

    void set_discovery_filter(const Options& filter, Milliseconds timeout);
    void start_discovery(Milliseconds timeout);
    void stop_discovery(Milliseconds timeout);

    std::optional<bool> powered() const { return property<bool>("Powered"); }
    std::optional<bool> discovering() const { return property<bool>("Discovering"); }
};

class Device1 : public ProxyBase {
public:
    Device1(Bus& bus, std::string path) : ProxyBase(bus, std::move(path), device_interface) {}

    void connect(Milliseconds timeout);
    // Connect whose wait also ends once `settled()` is true; false when it
    // did so before BlueZ answered (Bus::call_until).
    bool connect(Milliseconds timeout, const std::function<bool()>& settled);
    void disconnect(Milliseconds timeout);

    // The remote name; never the Alias, which falls back to the address.
    std::optional<std::string> name() const { return property<std::string>("Name"); }
    std::optional<std::int16_t> rssi() const { return property<std::int16_t>("RSSI"); }
    std::optional<bool> connected() const { return property<bool>("Connected"); }
    std::optional<bool> services_resolved() const { return property<bool>("ServicesResolved"); }
    std::optional<dbus::ObjectPath> adapter() const {
        return property<dbus::ObjectPath>("Adapter");
    }
};

class GattCharacteristic1 : public ProxyBase {
public:
    GattCharacteristic1(Bus& bus, std::string path)
        : ProxyBase(bus, std::move(path), characteristic_interface) {}

    // A notification session of our own: a socket that carries one
    // notification per datagram, and the link's MTU (BlueZ 5.46 and later).
    struct AcquiredNotify {
        dbus::UnixFd socket;
        std::uint16_t mtu = 0;
    };
    AcquiredNotify acquire_notify(Milliseconds timeout);
    void start_notify(Milliseconds timeout);
    void stop_notify(Milliseconds timeout);
    void write_value(const std::vector<std::uint8_t>& value, const Options& options,
                     Milliseconds timeout);

    std::optional<std::string> uuid() const { return property<std::string>("UUID"); }
    std::optional<std::vector<std::string>> flags() const {
        return property<std::vector<std::string>>("Flags");
    }
    std::optional<bool> notifying() const { return property<bool>("Notifying"); }
    std::optional<bool> notify_acquired() const { return property<bool>("NotifyAcquired"); }
};

}  // namespace gustwick::platform::bluez
