// The client's copy of BlueZ's object tree: object path -> interface ->
// properties, as org.freedesktop.DBus.ObjectManager and
// org.freedesktop.DBus.Properties report it.
//
// Pure logic over D-Bus values, fed by the bus module: replaced wholesale
// from GetManagedObjects, then kept current from InterfacesAdded,
// InterfacesRemoved and PropertiesChanged. Nothing here talks to a bus.
//
// Robust to whatever a peer sends: updates for invalid object paths are
// ignored, and a property of another type than the one asked for reads as
// absent. No member throws on bad data.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/dbus/value.h"

namespace gustwick::platform::bluez {

using Properties = std::map<std::string, dbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<dbus::ObjectPath, Interfaces>;

// A D-Bus object path: "/" or "/"-separated non-empty elements of
// [A-Za-z0-9_], without a trailing "/".
bool is_valid_object_path(std::string_view path);

// Whether `path` lies strictly below `ancestor` in the object tree.
bool is_below(std::string_view path, std::string_view ancestor);

class ObjectCache {
public:
    // GetManagedObjects: the whole tree, replacing everything known before.
    void replace(const ManagedObjects& objects);
    void clear();

    // InterfacesAdded: creates the object if needed; each listed interface
    // gets exactly the listed properties.
    void add_interfaces(std::string_view path, const Interfaces& interfaces);
    // InterfacesRemoved: an object left without interfaces of its own (the
    // org.freedesktop.DBus.* ones do not count) is gone, and with it every
    // object below it.
    void remove_interfaces(std::string_view path, const std::vector<std::string>& interfaces);
    // PropertiesChanged: applies only to an interface the object is known to
    // have; a change for an unknown object or interface is ignored.
    void change_properties(std::string_view path, std::string_view interface,
                           const Properties& changed, const std::vector<std::string>& invalidated);

    bool has(std::string_view path, std::string_view interface) const;
    // The property's value, or nullptr when the object, the interface or the
    // property is unknown.
    const dbus::Variant* find(std::string_view path, std::string_view interface,
                              std::string_view name) const;

    // The property as a T; absent when unknown or of another D-Bus type.
    template <typename T>
    std::optional<T> get(std::string_view path, std::string_view interface,
                         std::string_view name) const {
        const dbus::Variant* value = find(path, interface, name);
        if (value == nullptr) return std::nullopt;
        return variant_as<T>(*value);
    }

    // Paths of the objects that have `interface`, in path order; with
    // `under`, only those strictly below that path.
    std::vector<std::string> paths_with(std::string_view interface,
                                        std::string_view under = {}) const;

    std::size_t size() const { return objects_.size(); }

    template <typename T>
    static std::optional<T> variant_as(const dbus::Variant& value) {
        return value.as<T>();
    }

private:
    void erase_subtree(const std::string& path);

    std::map<std::string, Interfaces, std::less<>> objects_;
};

}  // namespace gustwick::platform::bluez
