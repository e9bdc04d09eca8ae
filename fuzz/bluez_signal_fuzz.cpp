// Feeds the BlueZ client's signal decoding the bodies a peer on the bus
// could send: the shapes of PropertiesChanged, InterfacesAdded,
// InterfacesRemoved and NameOwnerChanged with values of any type, and bodies
// of any other shape. Checks what must always hold: a decoder either reads
// the body or throws dbus::Error, and the in-place reading of a
// characteristic's Value agrees with reading the whole body generically.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/platform/bluez/signal_decoding.h"
#include "tests/fakes/detached_message.h"

namespace {

using namespace gustwick::platform::bluez;
namespace dbus = gustwick::platform::dbus;

constexpr const char* characteristic = "org.bluez.GattCharacteristic1";

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::string pick(FuzzedDataProvider& in, const std::vector<std::string>& known) {
    if (in.ConsumeBool()) return known[in.ConsumeIntegralInRange<std::size_t>(0, known.size() - 1)];
    return in.ConsumeRandomLengthString(32);
}

// a{sv}, the shape of property dictionaries, with variants of any content.
bool append_properties(sd_bus_message* m, FuzzedDataProvider& in) {
    if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) return false;
    const int n = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) {
        if (sd_bus_message_open_container(m, 'e', "sv") < 0) return false;
        const std::string name = pick(in, {"Value", "Notifying", "RSSI", "Name"});
        if (sd_bus_message_append_basic(m, 's', name.c_str()) < 0) return false;
        // Only a variant fits here; the variant's content is free.
        static const char* const contents[] = {"ay", "b", "s", "n", "v"};
        const char* inner = contents[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
        if (sd_bus_message_open_container(m, 'v', inner) < 0) return false;
        bool ok = true;
        if (inner[0] == 'a') {
            const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
            ok = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()) >= 0;
        } else if (inner[0] == 's') {
            ok = sd_bus_message_append_basic(m, 's', "t") >= 0;
        } else if (inner[0] == 'v') {
            ok = sd_bus_message_append(m, "v", "ay", 1, 0x42) >= 0;
        } else {
            const std::uint32_t v = in.ConsumeIntegral<std::uint8_t>() & 1;
            ok = sd_bus_message_append_basic(m, inner[0], &v) >= 0;
        }
        if (!ok || sd_bus_message_close_container(m) < 0) return false;
        if (sd_bus_message_close_container(m) < 0) return false;
    }
    return sd_bus_message_close_container(m) >= 0;
}

// as, the shape of invalidated properties' names.
bool append_names(sd_bus_message* m, FuzzedDataProvider& in) {
    if (sd_bus_message_open_container(m, 'a', "s") < 0) return false;
    const int n = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) {
        const std::string v = pick(in, {"Value", "Notifying"});
        if (sd_bus_message_append_basic(m, 's', v.c_str()) < 0) return false;
    }
    return sd_bus_message_close_container(m) >= 0;
}

// Appends one value of a type the input chooses; false once sd-bus refused
// something (the message is then of no use).
bool append_value(sd_bus_message* m, FuzzedDataProvider& in) {
    const int kind = in.ConsumeIntegralInRange(0, 12);
    switch (kind) {
        case 0: {
            const std::uint8_t v = in.ConsumeIntegral<std::uint8_t>();
            return sd_bus_message_append_basic(m, 'y', &v) >= 0;
        }
        case 1: {
            const int v = in.ConsumeBool();
            return sd_bus_message_append_basic(m, 'b', &v) >= 0;
        }
        case 2: {
            const std::int16_t v = in.ConsumeIntegral<std::int16_t>();
            return sd_bus_message_append_basic(m, 'n', &v) >= 0;
        }
        case 3: {
            const std::uint32_t v = in.ConsumeIntegral<std::uint32_t>();
            return sd_bus_message_append_basic(m, 'u', &v) >= 0;
        }
        case 4: {
            const double v = in.ConsumeFloatingPoint<double>();
            return sd_bus_message_append_basic(m, 'd', &v) >= 0;
        }
        case 5:
        case 6: {
            const std::string v = pick(in, {"Value", "Notifying", "RSSI", characteristic,
                                            "org.bluez.Device1", ":1.2", "org.bluez"});
            return sd_bus_message_append_basic(m, 's', v.c_str()) >= 0;
        }
        case 7: {
            const std::string v = pick(in, {"/", "/org/bluez/hci0", "/org/bluez/hci0/dev_AA"});
            return sd_bus_message_append_basic(m, 'o', v.c_str()) >= 0;
        }
        case 8: {
            const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
            return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()) >= 0;
        }
        case 9: {  // a variant of one basic type or of bytes
            static const char* const contents[] = {"y", "b", "n", "u", "s", "ay", "as"};
            const char* inner = contents[in.ConsumeIntegralInRange<std::size_t>(0, 6)];
            if (sd_bus_message_open_container(m, 'v', inner) < 0) return false;
            bool ok = true;
            if (inner[0] == 'a' && inner[1] == 'y') {
                const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
                ok = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()) >= 0;
            } else if (inner[0] == 'a') {
                ok = sd_bus_message_append(m, "as", 1, "x") >= 0;
            } else if (inner[0] == 's') {
                const std::string v = in.ConsumeRandomLengthString(16);
                ok = sd_bus_message_append_basic(m, 's', v.c_str()) >= 0;
            } else {
                const std::uint32_t v = in.ConsumeIntegral<std::uint8_t>();
                ok = sd_bus_message_append_basic(m, inner[0], &v) >= 0;
            }
            return ok && sd_bus_message_close_container(m) >= 0;
        }
        case 10:
            return append_properties(m, in);
        case 11:
            return append_names(m, in);
        default: {  // a struct of values
            if (sd_bus_message_open_container(m, 'r', "s") < 0) return false;
            if (sd_bus_message_append_basic(m, 's', "x") < 0) return false;
            return sd_bus_message_close_container(m) >= 0;
        }
    }
}

// Reads the message with `decode`; only dbus::Error may come out.
template <typename Decode>
auto decoded(dbus::Message& message, Decode decode) -> std::optional<decltype(decode(message))> {
    message.rewind();
    try {
        return decode(message);
    } catch (const dbus::Error&) {
        return std::nullopt;
    }
}

struct Generic {
    std::string interface;
    Properties changed;
    std::vector<std::string> invalidated;
};

// Whether a body of the shape "sa{sv}..." names a property twice; a
// dictionary keeps the last, the in-place reading each one as it comes.
bool names_a_property_twice(dbus::Message& message) {
    sd_bus_message* m = message.raw();
    message.rewind();
    const char* text = nullptr;
    if (sd_bus_message_read_basic(m, 's', &text) <= 0) return false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
    std::vector<std::string> names;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        if (sd_bus_message_read_basic(m, 's', &text) <= 0) return false;
        if (std::find(names.begin(), names.end(), text) != names.end()) return true;
        names.emplace_back(text);
        if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) return false;
    }
    return false;
}

// The in-place reading agrees with reading the whole body through the
// D-Bus layer's values.
void check_properties_changed(dbus::Message& message) {
    const auto fast = decoded(message, decode_properties_changed);
    const auto generic = decoded(message, [](dbus::Message& m) {
        Generic body;
        m >> body.interface >> body.changed >> body.invalidated;
        return body;
    });
    require(fast.has_value() == generic.has_value());
    if (!fast || names_a_property_twice(message)) return;
    require(fast->interface == generic->interface);
    require(fast->invalidated == generic->invalidated);
    Properties expected = generic->changed;
    std::optional<std::vector<std::uint8_t>> expected_value;
    if (generic->interface == characteristic) {
        auto value = expected.find("Value");
        if (value != expected.end() && value->second.holds<std::vector<std::uint8_t>>()) {
            expected_value = value->second.as<std::vector<std::uint8_t>>();
            expected.erase(value);
        }
    }
    require(fast->changed == expected);
    require(fast->value.has_value() == expected_value.has_value());
    if (fast->value) {
        require(std::vector<std::uint8_t>(fast->value->begin(), fast->value->end()) ==
                *expected_value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static dbus::DetachedMessages messages;
    FuzzedDataProvider in(data, size);
    dbus::Message message = messages.signal("/org/bluez/hci0", "org.example.Fuzz", "Signal");
    // Half the time the shape of PropertiesChanged with arbitrary content,
    // then values of any type.
    if (in.ConsumeBool()) {
        const std::string interface = pick(in, {characteristic, "org.bluez.Device1"});
        if (sd_bus_message_append_basic(message.raw(), 's', interface.c_str()) < 0) return 0;
        if (!append_properties(message.raw(), in)) return 0;
        if (in.ConsumeBool() && !append_names(message.raw(), in)) return 0;
    }
    const int items = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < items; ++i) {
        if (!append_value(message.raw(), in)) return 0;
    }
    try {
        dbus::DetachedMessages::receive(message);
    } catch (const dbus::Error&) {
        return 0;  // not a message sd-bus would have sent
    }
    check_properties_changed(message);
    decoded(message, decode_interfaces_added);
    decoded(message, decode_interfaces_removed);
    decoded(message, decode_name_owner_changed);
    return 0;
}
