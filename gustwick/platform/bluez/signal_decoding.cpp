/*
 * Reads signal bodies argument by argument, in the order they stand in the message, since each
 * read moves the message's one read position. Three decoders leave the work to the stream
 * operators. The one for PropertiesChanged walks a characteristic's body with sd-bus itself, to
 * get at the bytes of Value without a copy, and passes each result through checked() or present(),
 * which turn errors and early ends into exceptions.
 */
#include "gustwick/platform/bluez/signal_decoding.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "gustwick/platform/bluez/proxies.h"

namespace gustwick::platform::bluez {
namespace {

// A string_view must not be built from a null pointer.
std::string_view text_or_empty(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// sd-bus's result, or a dbus::Error when the body does not have the
// expected shape.
int checked(int result) {
    if (result < 0) {
        throw dbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                          "PropertiesChanged body does not match its signature");
    }
    return result;
}

// As checked(), for a read that must find something (0: the body ended early).
void present(int result) {
    if (checked(result) == 0) {
        throw dbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                          "PropertiesChanged body ends early");
    }
}

}  // namespace

NameOwnerChangedSignal decode_name_owner_changed(dbus::Message& message) {
    NameOwnerChangedSignal signal;
    message >> signal.name >> signal.old_owner >> signal.new_owner;
    return signal;
}

InterfacesAddedSignal decode_interfaces_added(dbus::Message& message) {
    InterfacesAddedSignal signal;
    message >> signal.object >> signal.interfaces;
    return signal;
}

InterfacesRemovedSignal decode_interfaces_removed(dbus::Message& message) {
    InterfacesRemovedSignal signal;
    message >> signal.object >> signal.interfaces;
    return signal;
}

PropertiesChangedSignal decode_properties_changed(dbus::Message& message) {
    sd_bus_message* raw = message.raw();
    PropertiesChangedSignal body;
    const char* interface = nullptr;
    present(sd_bus_message_read_basic(raw, SD_BUS_TYPE_STRING, &interface));
    body.interface = text_or_empty(interface);
    // Other interfaces have no bytes to read in place. The stream operators carry on after the
    // interface name, where the raw read left the message.
    if (body.interface != characteristic_interface) {
        message >> body.changed >> body.invalidated;
        return body;
    }
    // An empty array is entered like any other, and the loop then ends at once; 0 means that the
    // body has no such argument.
    present(sd_bus_message_enter_container(raw, SD_BUS_TYPE_ARRAY, "{sv}"));
    // at_end() is cheaper than an enter that finds nothing, and entering the
    // variant as "ay" directly cheaper than peeking first: this runs for
    // every reading.
    while (checked(sd_bus_message_at_end(raw, 0)) == 0) {
        present(sd_bus_message_enter_container(raw, SD_BUS_TYPE_DICT_ENTRY, "sv"));
        const char* name = nullptr;
        present(sd_bus_message_read_basic(raw, SD_BUS_TYPE_STRING, &name));
        // sd-bus answers -ENXIO when the variant does not hold "ay", and leaves the read position
        // before it. Other names are given the same result without a try, so both cases reach the
        // branch that reads the variant whole: a Value holding a string ends up in `changed`.
        const int bytes_entered =
            std::strcmp(name, "Value") == 0
                ? sd_bus_message_enter_container(raw, SD_BUS_TYPE_VARIANT, "ay")
                : -ENXIO;
        if (bytes_entered > 0) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            present(sd_bus_message_read_array(raw, SD_BUS_TYPE_BYTE, &bytes, &size));
            checked(sd_bus_message_exit_container(raw));
            // An empty array still sets `value`, to a span of size 0, which differs from no Value
            // at all.
            body.value = std::span(static_cast<const std::uint8_t*>(bytes), size);
        } else if (bytes_entered == -ENXIO) {  // another type: read it whole
            body.changed.insert_or_assign(name, dbus::Variant::read_from(raw));
        } else {
            // Here the result is 0 or an error other than -ENXIO, so this call throws in either
            // case.
            present(bytes_entered);
        }
        // Each container entered must be left before the next can be read, and sd-bus refuses to
        // leave one with something unread.
        checked(sd_bus_message_exit_container(raw));
    }
    checked(sd_bus_message_exit_container(raw));
    present(sd_bus_message_enter_container(raw, SD_BUS_TYPE_ARRAY, "s"));
    while (checked(sd_bus_message_at_end(raw, 0)) == 0) {
        const char* name = nullptr;
        present(sd_bus_message_read_basic(raw, SD_BUS_TYPE_STRING, &name));
        // Copied into a string, so unlike `interface` and `value` it does not depend on the
        // message.
        body.invalidated.emplace_back(name);
    }
    checked(sd_bus_message_exit_container(raw));
    return body;
}

}  // namespace gustwick::platform::bluez
