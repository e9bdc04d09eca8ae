/*
 * Turns typed method calls into D-Bus calls on the Bus, each bounded by the caller's timeout.
 * Calls whose reply holds nothing of use go through ProxyBase::invoke, which drops it; the two
 * that return data unpack the reply themselves and report a wrong shape as BleFailure.
 */
#include "gustwick/platform/bluez/proxies.h"

#include "gustwick/platform/ble.h"

namespace gustwick::platform::bluez {

ManagedObjects ObjectManager::get_managed_objects(Milliseconds timeout) {
    auto reply =
        bus_.call("/", std::string(object_manager_interface), "GetManagedObjects", {}, timeout);
    ManagedObjects objects;
    try {
        // Extraction throws dbus::Error when the reply has another signature; it is rethrown so
        // that callers meet only BleFailure.
        reply >> objects;
    } catch (const dbus::Error& error) {
        throw BleFailure("Unexpected reply to GetManagedObjects: " + error.text());
    }
    return objects;
}

void ProxyBase::invoke(const std::string& method, Milliseconds timeout,
                       const std::function<void(dbus::Message&)>& arguments) {
    bus_.call(path_, interface_, method, arguments, timeout);
}

void Adapter1::set_discovery_filter(const Options& filter, Milliseconds timeout) {
    invoke("SetDiscoveryFilter", timeout, [&filter](dbus::Message& call) { call << filter; });
}

void Adapter1::start_discovery(Milliseconds timeout) {
    invoke("StartDiscovery", timeout);
}

void Adapter1::stop_discovery(Milliseconds timeout) {
    invoke("StopDiscovery", timeout);
}

void Device1::connect(Milliseconds timeout) {
    invoke("Connect", timeout);
}

// An empty result from call_until means `settled` came true first, so false is no failure.
bool Device1::connect(Milliseconds timeout, const std::function<bool()>& settled) {
    return bus_.call_until(settled, path_, interface_, "Connect", {}, timeout).has_value();
}

void Device1::disconnect(Milliseconds timeout) {
    invoke("Disconnect", timeout);
}

GattCharacteristic1::AcquiredNotify GattCharacteristic1::acquire_notify(Milliseconds timeout) {
    // AcquireNotify takes an options dictionary, so an empty one is sent even with nothing to ask
    // for.
    auto reply = bus_.call(
        path_, interface_, "AcquireNotify", [](dbus::Message& call) { call << Options{}; },
        timeout);
    AcquiredNotify acquired;
    try {
        reply >> acquired.socket >> acquired.mtu;
    } catch (const dbus::Error& error) {
        // A plain BleFailure, not a CallError, so NotificationSession::subscribe lets it pass
        // instead of falling back to StartNotify.
        throw BleFailure("Unexpected reply to AcquireNotify: " + error.text());
    }
    return acquired;
}

void GattCharacteristic1::start_notify(Milliseconds timeout) {
    invoke("StartNotify", timeout);
}

void GattCharacteristic1::stop_notify(Milliseconds timeout) {
    invoke("StopNotify", timeout);
}

void GattCharacteristic1::write_value(const std::vector<std::uint8_t>& value,
                                      const Options& options, Milliseconds timeout) {
    // WriteValue expects the value first, then the options.
    invoke("WriteValue", timeout,
           [&value, &options](dbus::Message& call) { call << value << options; });
}

}  // namespace gustwick::platform::bluez
