/*
 * Builds D-Bus signals in memory and checks what the BlueZ signal decoders make of their bodies.
 * Each message takes the same way: the fixture's helper creates it, a callback writes the body,
 * the message is marked as received, and one decoder reads it. The first test covers which
 * property values are taken out of the changed map, the second covers bodies that have to be
 * refused with dbus::Error, and the third covers well-formed object manager and owner signals.
 */
#include "gustwick/platform/bluez/signal_decoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/detached_message.h"

namespace gustwick::platform::bluez {
namespace {

// The one interface in these tests whose byte-array Value is expected in the signal's value
// instead of among its changed properties.
constexpr const char* characteristic = "org.bluez.GattCharacteristic1";
// The header path of every message built here, also of device and owner signals. Expected object
// paths come from the bodies, so they differ from this one.
constexpr const char* char_path = "/org/bluez/hci0/dev_AA/service000a/char000b";

class SignalDecodingTest : public ::testing::Test {
protected:
    // A received signal whose body `write` wrote.
    dbus::Message received(const std::string& interface, const std::string& member,
                           const std::function<void(dbus::Message&)>& write) {
        // The order matters: the body is written while the message is still being built, then
        // receive() makes it one to read, and only after that does a decoder get it.
        dbus::Message message = messages.signal(char_path, interface, member);
        write(message);
        dbus::DetachedMessages::receive(message);
        return message;
    }

    // GoogleTest makes a new fixture for each test, so no messages carry over between tests, and
    // this member outlives the messages a test body holds.
    dbus::DetachedMessages messages;
};

// Value is expected apart from the other properties only if two conditions hold together: the
// interface is the characteristic one and the variant holds bytes. The cases break one condition
// at a time, and the property then has to stay in the changed map.
TEST_F(SignalDecodingTest, PropertiesChangedKeepsBytesOfAValueInPlaceForCharacteristicsOnly) {
    const std::vector<std::uint8_t> bytes{0x01, 0x02, 0xfe};
    struct Case {
        const char* name;
        std::string interface;
        Properties changed;
        std::vector<std::string> invalidated;
        std::vector<std::string> expected_changed;  // names, in order
        // No value and an empty value are different results: an empty notification expects an
        // engaged optional holding zero bytes, while a Value holding text expects nullopt.
        std::optional<std::vector<std::uint8_t>> expected_value;
    };
    // In the case with Notifying, two properties go in. Notifying alone remains in the changed
    // map, the three bytes 01 02 fe come out as the value, and Flags passes through as
    // invalidated.
    const Case cases[] = {
        {"a device's RSSI",
         "org.bluez.Device1",
         {{"RSSI", dbus::Variant(std::int16_t{-40})}},
         {"Name"},
         {"RSSI"},
         std::nullopt},
        {"a device's Value is an ordinary property",
         "org.bluez.Device1",
         {{"Value", dbus::Variant(bytes)}},
         {},
         {"Value"},
         std::nullopt},
        {"a notification", characteristic, {{"Value", dbus::Variant(bytes)}}, {}, {}, bytes},
        {"a notification with Notifying",
         characteristic,
         {{"Notifying", dbus::Variant(true)}, {"Value", dbus::Variant(bytes)}},
         {"Flags"},
         {"Notifying"},
         bytes},
        {"an empty notification",
         characteristic,
         {{"Value", dbus::Variant(std::vector<std::uint8_t>{})}},
         {},
         {},
         std::vector<std::uint8_t>{}},
        {"a Value of another type",
         characteristic,
         {{"Value", dbus::Variant(std::string("text"))}},
         {},
         {"Value"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The same assertions run for each case, so the case's name is what tells a failure's
        // origin.
        SCOPED_TRACE(c.name);
        dbus::Message message = received(
            "org.freedesktop.DBus.Properties", "PropertiesChanged",
            [&](dbus::Message& body) { body << c.interface << c.changed << c.invalidated; });
        const PropertiesChangedSignal signal = decode_properties_changed(message);
        EXPECT_EQ(signal.interface, c.interface);
        std::vector<std::string> names;
        // Comparing the values against the input catches a property whose name survives but whose
        // content does not. The collected names then show whether one is missing or left over.
        for (const auto& [name, value] : signal.changed) {
            names.push_back(name);
            EXPECT_EQ(value, c.changed.at(name));
        }
        EXPECT_EQ(names, c.expected_changed);
        EXPECT_EQ(signal.invalidated, c.invalidated);
        // An assertion that ends the test, because the comparison below dereferences the expected
        // value whenever the decoded one is present.
        ASSERT_EQ(signal.value.has_value(), c.expected_value.has_value());
        if (signal.value) {
            EXPECT_EQ(std::vector<std::uint8_t>(signal.value->begin(), signal.value->end()),
                      *c.expected_value);
        }
    }
}

// Covers bodies that end too early and bodies with a wrong type in one position.
TEST_F(SignalDecodingTest, BodiesOfAnotherShapeThrow) {
    const std::vector<std::uint8_t> bytes{0x01};
    struct Case {
        const char* name;
        std::function<void(dbus::Message&)> write;
        std::function<void(dbus::Message&)> decode;
    };
    // The decoders return different types; these wrappers drop the result so that one
    // std::function signature fits them all.
    const auto properties = [](dbus::Message& m) { decode_properties_changed(m); };
    const auto owner = [](dbus::Message& m) { decode_name_owner_changed(m); };
    const auto added = [](dbus::Message& m) { decode_interfaces_added(m); };
    const auto removed = [](dbus::Message& m) { decode_interfaces_removed(m); };
    const Case cases[] = {
        {"PropertiesChanged without a body", [](dbus::Message&) {}, properties},
        {"PropertiesChanged with the interface only",
         [](dbus::Message& m) { m << std::string(characteristic); }, properties},
        {"PropertiesChanged of a characteristic without its invalidated list",
         [&](dbus::Message& m) {
             // The first two fields are well formed and include a byte Value, so the error has to
             // come from the missing third field even though a value was already there to be read.
             m << std::string(characteristic) << Properties{{"Value", dbus::Variant(bytes)}};
         },
         properties},
        {"PropertiesChanged of a device with a number for the changes",
         [](dbus::Message& m) { m << std::string("org.bluez.Device1") << std::uint32_t{1}; },
         properties},
        {"NameOwnerChanged with two names",
         [](dbus::Message& m) { m << std::string("org.bluez") << std::string(":1.2"); }, owner},
        {"InterfacesAdded with a string for the path",
         [](dbus::Message& m) { m << std::string("/org/bluez/hci0") << Interfaces{}; }, added},
        {"InterfacesRemoved without its list",
         [](dbus::Message& m) { m << dbus::ObjectPath("/org/bluez/hci0"); }, removed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header is the same for each case; only the body and the decoder vary.
        dbus::Message message = received("org.example.Any", "Any", c.write);
        EXPECT_THROW(c.decode(message), dbus::Error);
    }
}

TEST_F(SignalDecodingTest, ObjectManagerAndOwnerSignalsAreReadWhole) {
    // Two levels of map: interface name to properties, then property name to variant. The
    // comparison below covers both.
    const Interfaces interfaces{
        {"org.bluez.Device1", {{"Name", dbus::Variant(std::string("T410i 01"))}}}};
    dbus::Message added_message = received(
        "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
        [&](dbus::Message& m) { m << dbus::ObjectPath("/org/bluez/hci0/dev_AA") << interfaces; });
    const InterfacesAddedSignal added = decode_interfaces_added(added_message);
    EXPECT_EQ(std::string(added.object), "/org/bluez/hci0/dev_AA");
    EXPECT_EQ(added.interfaces, interfaces);

    // Two names, since comparing vectors also checks that their order is kept.
    const std::vector<std::string> names{"org.bluez.Device1", "org.bluez.Bearer.LE1"};
    dbus::Message removed_message = received(
        "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
        [&](dbus::Message& m) { m << dbus::ObjectPath("/org/bluez/hci0/dev_AA") << names; });
    const InterfacesRemovedSignal removed = decode_interfaces_removed(removed_message);
    EXPECT_EQ(std::string(removed.object), "/org/bluez/hci0/dev_AA");
    EXPECT_EQ(removed.interfaces, names);

    dbus::Message owner_message =
        received("org.freedesktop.DBus", "NameOwnerChanged", [](dbus::Message& m) {
            m << std::string("org.bluez") << std::string(":1.2") << std::string("");
        });
    // The three strings written above differ from one another, so a decoder that swapped two
    // fields would fail here.
    const NameOwnerChangedSignal owner = decode_name_owner_changed(owner_message);
    EXPECT_EQ(owner.name, "org.bluez");
    EXPECT_EQ(owner.old_owner, ":1.2");
    EXPECT_EQ(owner.new_owner, "");
}

}  // namespace
}  // namespace gustwick::platform::bluez
