/*
 * Checks the log text of D-Bus values and dictionaries against literal strings, from plain scalars
 * through arrays to the fallback for types that are not expanded.
 */
#include "sim/dbus_text.h"

#include <gtest/gtest.h>

namespace gustwick::sim {
namespace {

namespace dbus = platform::dbus;

TEST(VariantText, RendersTheTypesBlueZClientsSend) {
    struct Case {
        dbus::Variant value;
        const char* text;
    };
    // Each entry covers one signature or one quoting rule. The blank in the second string brings
    // the quotes, also inside an array; byte 0x0c keeps its leading zero, giving "560c"; and a
    // dictionary inside a variant shows only its signature, even when empty.
    const std::vector<Case> cases = {
        {dbus::Variant(std::string("le")), "le"},
        {dbus::Variant(std::string("T410i 0815")), "\"T410i 0815\""},
        {dbus::Variant(dbus::ObjectPath("/org/bluez/hci0")), "/org/bluez/hci0"},
        {dbus::Variant(true), "true"},
        {dbus::Variant(std::uint8_t{7}), "7"},
        {dbus::Variant(std::int16_t{-60}), "-60"},
        {dbus::Variant(std::uint16_t{512}), "512"},
        {dbus::Variant(std::int32_t{-3}), "-3"},
        {dbus::Variant(std::uint32_t{4}), "4"},
        {dbus::Variant(std::vector<std::uint8_t>{0x56, 0x0c}), "560c"},
        {dbus::Variant(std::vector<std::string>{"0000fff0-0000-1000-8000-00805f9b34fb", "a b"}),
         "[0000fff0-0000-1000-8000-00805f9b34fb,\"a b\"]"},
        {dbus::Variant(std::vector<std::int16_t>{-1, 2}), "[-1,2]"},
        {dbus::Variant(std::map<std::string, dbus::Variant>{}), "<a{sv}>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(variant_text(c.value), c.text);
    }
}

TEST(DictionaryText, KeyOrderedPairs) {
    // Listed out of key order. The map sorts the keys, so DuplicateData comes first in the text.
    const std::map<std::string, dbus::Variant> filter = {
        {"Transport", dbus::Variant(std::string("le"))},
        {"DuplicateData", dbus::Variant(false)},
        {"RSSI", dbus::Variant(std::int16_t{-90})},
    };
    EXPECT_EQ(dictionary_text(filter), "DuplicateData=false RSSI=-90 Transport=le");
    EXPECT_EQ(dictionary_text({}), "");
}

}  // namespace
}  // namespace gustwick::sim
