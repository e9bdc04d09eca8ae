// Which incoming signals the BlueZ client believes, and where each goes.
//
// A match rule with sender='org.bluez' is not enough: the bus applies match
// rules only to broadcast signals, so any peer can send us a signal addressed
// to us directly, e.g. a PropertiesChanged with a forged Value. BlueZ's
// signals are therefore accepted only when their sender is the unique name
// that owns org.bluez now (learnt with GetNameOwner, then followed through
// NameOwnerChanged), and the bus driver's only from the driver itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "gustwick/platform/bluez/names.h"

namespace gustwick::platform::bluez {

inline constexpr std::string_view bluez_service = names::service;
inline constexpr std::string_view bus_driver = "org.freedesktop.DBus";
inline constexpr std::string_view object_manager_interface = "org.freedesktop.DBus.ObjectManager";
inline constexpr std::string_view properties_interface = "org.freedesktop.DBus.Properties";

// The header fields of an incoming signal.
struct SignalHeader {
    std::string_view sender;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
};

enum class SignalRoute {
    ignore,
    interfaces_added,    // ObjectManager.InterfacesAdded at "/" from BlueZ
    interfaces_removed,  // ObjectManager.InterfacesRemoved at "/" from BlueZ
    properties_changed,  // Properties.PropertiesChanged from BlueZ
    name_owner_changed,  // the bus driver's NameOwnerChanged
    disconnected,        // the local library's notice that the connection is gone
};

enum class OwnerChange {
    unchanged,  // another name, or the owner we already know
    appeared,   // org.bluez got an owner while it had none
    lost,       // the owner we knew is gone (replaced or without successor)
};

class SignalFilter {
public:
    // The unique name owning org.bluez; empty while it has none or we do not
    // know it yet.
    const std::string& owner() const { return owner_; }
    void set_owner(std::string unique_name) { owner_ = std::move(unique_name); }

    SignalRoute route(const SignalHeader& signal) const;

    // Applies NameOwnerChanged(name, old_owner, new_owner) and says what it
    // means for the client.
    OwnerChange name_owner_changed(std::string_view name, std::string_view old_owner,
                                   std::string_view new_owner);

private:
    std::string owner_;
};

}  // namespace gustwick::platform::bluez
