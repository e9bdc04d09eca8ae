#include "sim/dbus_text.h"

#include <gtest/gtest.h>

namespace gustwick::sim {
namespace {

TEST(VariantText, RendersTheTypesBlueZClientsSend) {
    struct Case {
        sdbus::Variant value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {sdbus::Variant(std::string("le")), "le"},
        {sdbus::Variant(std::string("T410i 0815")), "\"T410i 0815\""},
        {sdbus::Variant(sdbus::ObjectPath("/org/bluez/hci0")), "/org/bluez/hci0"},
        {sdbus::Variant(true), "true"},
        {sdbus::Variant(std::uint8_t{7}), "7"},
        {sdbus::Variant(std::int16_t{-60}), "-60"},
        {sdbus::Variant(std::uint16_t{512}), "512"},
        {sdbus::Variant(std::int32_t{-3}), "-3"},
        {sdbus::Variant(std::uint32_t{4}), "4"},
        {sdbus::Variant(std::vector<std::uint8_t>{0x56, 0x0c}), "560c"},
        {sdbus::Variant(std::vector<std::string>{"0000fff0-0000-1000-8000-00805f9b34fb", "a b"}),
         "[0000fff0-0000-1000-8000-00805f9b34fb,\"a b\"]"},
        {sdbus::Variant(std::vector<std::int16_t>{-1, 2}), "[-1,2]"},
        {sdbus::Variant(std::map<std::string, sdbus::Variant>{}), "<a{sv}>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(variant_text(c.value), c.text);
    }
}

TEST(DictionaryText, KeyOrderedPairs) {
    const std::map<std::string, sdbus::Variant> filter = {
        {"Transport", sdbus::Variant(std::string("le"))},
        {"DuplicateData", sdbus::Variant(false)},
        {"RSSI", sdbus::Variant(std::int16_t{-90})},
    };
    EXPECT_EQ(dictionary_text(filter), "DuplicateData=false RSSI=-90 Transport=le");
    EXPECT_EQ(dictionary_text({}), "");
}

}  // namespace
}  // namespace gustwick::sim
