// Feeds the BlueZ client's object cache and signal filter what a peer on the
// bus could send once sd-bus has parsed it: object trees, interface and
// property dictionaries with values of any type, removals, changes, and
// signal headers and owner changes with arbitrary names. Checks what must
// always hold: nothing throws, only valid object paths are kept, a typed
// read succeeds only for a value of that type, and only the current owner of
// org.bluez (or the bus driver, for its own signal) is ever believed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/platform/bluez/object_cache.h"
#include "gustwick/platform/bluez/signal_filter.h"

namespace {

using namespace gustwick::platform::bluez;
namespace dbus = gustwick::platform::dbus;

// Traps instead of using assert, so the checks stay active in builds that define NDEBUG. libFuzzer
// reports the trap as a crash on the current input.
void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Names drawn mostly from what BlueZ uses, so that the cache's lookups meet
// what was stored; otherwise arbitrary text.
const std::vector<std::string> known_paths = {
    "/",
    "/org",
    "/org/bluez",
    "/org/bluez/hci0",
    "/org/bluez/hci1",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000b",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d",
    "/org/bluez/hci0dev",
    "/org/bluez/hci0/",
    "//org",
    "/org/bluez/hci0/dev-1",
    ""};
const std::vector<std::string> known_interfaces = {"org.bluez.Adapter1",
                                                   "org.bluez.Device1",
                                                   "org.bluez.GattService1",
                                                   "org.bluez.GattCharacteristic1",
                                                   "org.freedesktop.DBus.Properties",
                                                   "org.freedesktop.DBus.Introspectable",
                                                   "org.freedesktop.DBus.ObjectManager"};
const std::vector<std::string> known_properties = {
    "Name",    "Alias",       "Address", "RSSI",  "Connected", "ServicesResolved",
    "Powered", "Discovering", "UUID",    "Flags", "Value",     "Notifying"};
// Serves for signal senders and also for the old and new owners in check_filter, so an owner
// adopted in one step can turn up as the sender in a later one. As an owner, the empty string
// means that nobody holds the name.
const std::vector<std::string> known_senders = {
    ":1.1", ":1.2", ":1.42", "org.bluez", "org.freedesktop.DBus", "org.freedesktop.DBus.Local", ""};

// The list must not be empty, since size() - 1 would wrap around. Once the input has run out,
// ConsumeBool gives false and the result is an empty string, so callers must cope with "".
std::string pick(FuzzedDataProvider& in, const std::vector<std::string>& known) {
    if (in.ConsumeBool()) return known[in.ConsumeIntegralInRange<std::size_t>(0, known.size() - 1)];
    return in.ConsumeRandomLengthString(64);
}

// A value of one of the types BlueZ's properties have, or of a wrong one.
dbus::Variant make_value(FuzzedDataProvider& in, int depth = 0) {
    // The range ends at 11, which lands in default. Exhausted input yields 0, a plain false, so
    // running out of bytes also ends the recursion.
    switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
            return dbus::Variant(in.ConsumeBool());
        case 1:
            return dbus::Variant(in.ConsumeIntegral<std::int16_t>());
        case 2:
            return dbus::Variant(in.ConsumeIntegral<std::int32_t>());
        case 3:
            return dbus::Variant(in.ConsumeIntegral<std::uint32_t>());
        case 4:
            return dbus::Variant(in.ConsumeIntegral<std::uint8_t>());
        case 5:
            return dbus::Variant(in.ConsumeRandomLengthString(64));
        case 6:
            return dbus::Variant(
                in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600)));
        case 7: {
            std::vector<std::string> strings(in.ConsumeIntegralInRange(0, 4));
            for (auto& text : strings) text = in.ConsumeRandomLengthString(40);
            return dbus::Variant(strings);
        }
        case 8:
            // sd-bus refuses an invalid object path as it builds the value.
            return dbus::Variant(dbus::ObjectPath(pick(in, known_paths)));
        case 9:
            return dbus::Variant(in.ConsumeFloatingPoint<double>());
        case 10: {
            // Bounds the tree: values at depths 0, 1 and 2 may nest, while a map drawn at depth 3
            // becomes the leaf "deep". With at most three entries per map, that allows 3, then 9,
            // then 27 values below one top-level map.
            if (depth > 2) return dbus::Variant(std::string("deep"));
            std::map<std::string, dbus::Variant> nested;
            const int n = in.ConsumeIntegralInRange(0, 3);
            for (int i = 0; i < n; ++i)
                nested[pick(in, known_properties)] = make_value(in, depth + 1);
            return dbus::Variant(nested);
        }
        default:
            if (depth > 2) return dbus::Variant(std::int64_t{0});
            return dbus::Variant(make_value(in, depth + 1));
    }
}

Properties make_properties(FuzzedDataProvider& in) {
    Properties properties;
    const int n = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < n; ++i) {
        // Caught per entry, so one refused value costs only itself and the loop goes on. The right
        // side of the assignment is evaluated first, so a throw in make_value leaves no key behind
        // without a value.
        try {
            properties[pick(in, known_properties)] = make_value(in);
        } catch (const dbus::Error&) {
            // A value sd-bus would not have let onto the bus.
        }
    }
    return properties;
}

Interfaces make_interfaces(FuzzedDataProvider& in) {
    // An interface can end up with no properties at all. The cache must still report it as
    // present, because the checks after replace and add_interfaces ask has() for it regardless of
    // its contents.
    Interfaces interfaces;
    const int n = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) interfaces[pick(in, known_interfaces)] = make_properties(in);
    return interfaces;
}

std::vector<std::string> make_names(FuzzedDataProvider& in, const std::vector<std::string>& known) {
    // Names may repeat within one list, so removing or invalidating the same thing twice is
    // exercised too.
    std::vector<std::string> names(in.ConsumeIntegralInRange(0, 4));
    for (auto& name : names) name = pick(in, known);
    return names;
}

// Every typed read agrees with the value's own type.
template <typename T>
void check_read(const ObjectCache& cache, const std::string& path, const std::string& interface,
                const std::string& name) {
    const dbus::Variant* value = cache.find(path, interface, name);
    const std::optional<T> read = cache.get<T>(path, interface, name);
    // Works in both directions: a missing entry or one of another type must give nullopt, and a
    // matching one must be returned. If RSSI is stored as an int16, the int16 read must succeed
    // and the bool read must fail unless holds<bool>() says otherwise. Only presence is compared,
    // not the value read.
    require(read.has_value() == (value != nullptr && value->holds<T>()));
}

void check_cache(const ObjectCache& cache, FuzzedDataProvider& in) {
    const std::string interface = pick(in, known_interfaces);
    // An empty string asks for paths anywhere in the cache, which is why the is_below check
    // further down is skipped for it.
    const std::string under = in.ConsumeBool() ? std::string() : pick(in, known_paths);
    const std::vector<std::string> paths = cache.paths_with(interface, under);
    require(std::is_sorted(paths.begin(), paths.end()));
    require(paths.size() <= cache.size());
    for (const auto& path : paths) {
        require(is_valid_object_path(path));
        require(cache.has(path, interface));
        if (!under.empty()) require(is_below(path, under));
    }
    // Drawn independently of the paths just listed, so the reads below meet absent entries as well
    // as stored ones.
    const std::string path = pick(in, known_paths);
    const std::string name = pick(in, known_properties);
    check_read<bool>(cache, path, interface, name);
    check_read<std::int16_t>(cache, path, interface, name);
    check_read<std::string>(cache, path, interface, name);
    check_read<std::vector<std::uint8_t>>(cache, path, interface, name);
    check_read<std::vector<std::string>>(cache, path, interface, name);
    check_read<dbus::ObjectPath>(cache, path, interface, name);
}

void check_filter(SignalFilter& filter, FuzzedDataProvider& in) {
    // Copied before the filter is changed, so that the rules below can compare the owner before
    // and after the event.
    const std::string before = filter.owner();
    if (in.ConsumeBool()) {
        const std::string name =
            in.ConsumeBool() ? std::string(bluez_service) : pick(in, known_senders);
        const std::string old_owner = pick(in, known_senders);
        const std::string new_owner = pick(in, known_senders);
        // The old owner is drawn at random and need not match what the filter holds, so the rules
        // are stated against the filter's own earlier owner. Starting with none, a change of
        // org.bluez to ":1.1" reported as appeared must leave ":1.1" as the owner.
        const OwnerChange change = filter.name_owner_changed(name, old_owner, new_owner);
        if (name != bluez_service)
            require(change == OwnerChange::unchanged && filter.owner() == before);
        if (change == OwnerChange::lost) require(!before.empty());
        if (change == OwnerChange::appeared) require(before.empty() && !filter.owner().empty());
        if (change != OwnerChange::unchanged) require(filter.owner() == new_owner);
        return;
    }
    const std::string sender = pick(in, known_senders);
    const std::string path = pick(in, known_paths);
    const std::string interface =
        in.ConsumeBool()
            ? pick(in, {std::string(object_manager_interface), std::string(properties_interface),
                        std::string(bus_driver), "org.freedesktop.DBus.Local"})
            : pick(in, known_interfaces);
    const std::string member = pick(in, {"InterfacesAdded", "InterfacesRemoved",
                                         "PropertiesChanged", "NameOwnerChanged", "Disconnected"});
    // The checks go one way: a route that acts on the signal needs the right sender, while ignore
    // is accepted for any header.
    const SignalRoute route = filter.route({sender, path, interface, member});
    switch (route) {
        // Comparing sender and owner alone would not do: before BlueZ has appeared both can be
        // empty and would match.
        case SignalRoute::interfaces_added:
        case SignalRoute::interfaces_removed:
        case SignalRoute::properties_changed:
            // Only the name's current owner speaks for BlueZ.
            require(!filter.owner().empty() && sender == filter.owner());
            break;
        // Needs no known owner, since this is the signal from which the filter learns who the
        // owner is.
        case SignalRoute::name_owner_changed:
            require(sender == bus_driver);
            break;
        case SignalRoute::disconnected:
            require(sender == "org.freedesktop.DBus.Local");
            break;
        case SignalRoute::ignore:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Cache and filter are new for each input, so a crash replays from its input alone, yet they
    // persist across the steps within it, so later steps act on state built by earlier ones.
    ObjectCache cache;
    SignalFilter filter;
    // Terminates because choosing the step already consumes at least one byte.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 6)) {
            case 0: {  // GetManagedObjects
                ManagedObjects objects;
                const int n = in.ConsumeIntegralInRange(0, 4);
                for (int i = 0; i < n; ++i) {
                    objects[dbus::ObjectPath(pick(in, known_paths))] = make_interfaces(in);
                }
                cache.replace(objects);
                // Walks the finished map rather than the draws, since a path drawn twice leaves
                // one entry. A path such as "/org/bluez/hci0" must be cached, while "//org" must
                // be left out without an exception.
                for (const auto& [path, interfaces] : objects) {
                    for (const auto& [name, properties] : interfaces) {
                        require(cache.has(path, name) == is_valid_object_path(path));
                    }
                }
                break;
            }
            case 1: {  // InterfacesAdded
                const std::string path = pick(in, known_paths);
                const Interfaces interfaces = make_interfaces(in);
                const std::size_t size_before = cache.size();
                cache.add_interfaces(path, interfaces);
                if (is_valid_object_path(path)) {
                    for (const auto& [name, properties] : interfaces) {
                        require(cache.has(path, name));
                        for (const auto& [property, value] : properties) {
                            require(cache.find(path, name, property) != nullptr);
                        }
                    }
                } else {
                    require(cache.size() == size_before);
                }
                break;
            }
            case 2: {  // InterfacesRemoved
                const std::string path = pick(in, known_paths);
                const std::vector<std::string> interfaces = make_names(in, known_interfaces);
                cache.remove_interfaces(path, interfaces);
                // Holds equally for a path or interface that was never cached, so removing
                // something unknown must do no harm.
                for (const auto& name : interfaces) require(!cache.has(path, name));
                break;
            }
            case 3: {  // PropertiesChanged
                const std::string path = pick(in, known_paths);
                const std::string interface = pick(in, known_interfaces);
                const Properties changed = make_properties(in);
                const std::vector<std::string> invalidated = make_names(in, known_properties);
                // Read before the call, because afterwards it could no longer be told whether the
                // update itself had created the interface.
                const bool known = cache.has(path, interface);
                const std::size_t size_before = cache.size();
                cache.change_properties(path, interface, changed, invalidated);
                require(cache.size() == size_before);
                for (const auto& name : invalidated) {
                    // A name both changed and invalidated in the same signal is left out, so
                    // neither outcome is demanded for it.
                    if (!changed.contains(name))
                        require(cache.find(path, interface, name) == nullptr);
                }
                if (!known) require(!cache.has(path, interface));
                break;
            }
            case 4:
                // Clears on roughly one in eight of these draws, about one step in 56 overall, so
                // the cache has time to fill up between clears.
                if (in.ConsumeIntegralInRange(0, 7) == 0) cache.clear();
                break;
            case 5:
                check_filter(filter, in);
                break;
            default: {
                check_cache(cache, in);
                const std::string a = in.ConsumeRandomLengthString(48);
                const std::string b = pick(in, known_paths);
                // Being below is strict: "/org" is not below "/org", as both have four characters.
                if (is_below(a, b)) require(a.size() > b.size());
                // Calling front() relies on is_valid_object_path refusing the empty string, which
                // this draw can produce.
                if (is_valid_object_path(a)) require(a.front() == '/');
                break;
            }
        }
    }
    return 0;
}
