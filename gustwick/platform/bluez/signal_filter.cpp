#include "gustwick/platform/bluez/signal_filter.h"

namespace gustwick::platform::bluez {

SignalRoute SignalFilter::route(const SignalHeader& signal) const {
    // sd-bus itself reports a dropped connection under this sender; the bus
    // daemon never routes the Local interface, so no peer can forge it.
    if (signal.sender == "org.freedesktop.DBus.Local" &&
        signal.path == "/org/freedesktop/DBus/Local" &&
        signal.interface == "org.freedesktop.DBus.Local" && signal.member == "Disconnected") {
        return SignalRoute::disconnected;
    }
    if (signal.sender == bus_driver) {
        if (signal.path == "/org/freedesktop/DBus" && signal.interface == bus_driver &&
            signal.member == "NameOwnerChanged") {
            return SignalRoute::name_owner_changed;
        }
        return SignalRoute::ignore;
    }
    if (owner_.empty() || signal.sender != owner_) return SignalRoute::ignore;
    if (signal.interface == object_manager_interface && signal.path == "/") {
        if (signal.member == "InterfacesAdded") return SignalRoute::interfaces_added;
        if (signal.member == "InterfacesRemoved") return SignalRoute::interfaces_removed;
        return SignalRoute::ignore;
    }
    if (signal.interface == properties_interface && signal.member == "PropertiesChanged") {
        return SignalRoute::properties_changed;
    }
    return SignalRoute::ignore;
}

OwnerChange SignalFilter::name_owner_changed(std::string_view name, std::string_view /*old_owner*/,
                                             std::string_view new_owner) {
    // The new owner is what counts: a signal whose old owner disagrees with
    // ours still tells us who owns the name from now on.
    if (name != bluez_service || new_owner == owner_) return OwnerChange::unchanged;
    const bool had_owner = !owner_.empty();
    owner_ = std::string(new_owner);
    return had_owner ? OwnerChange::lost : OwnerChange::appeared;
}

}  // namespace gustwick::platform::bluez
