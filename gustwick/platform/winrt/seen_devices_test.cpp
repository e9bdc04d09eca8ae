/*
 * Checks the address text in both directions, then the cache: which name a device is reported
 * with, which ids lead back to an address, and which addresses are forgotten when the cache is
 * full. Lookups use ids in the same text form that `advertised` hands out, so the cache tests
 * depend on the conversion as well.
 */
#include "gustwick/platform/winrt/seen_devices.h"

#include <gtest/gtest.h>

namespace gustwick::platform::winrt {
namespace {

TEST(AddressText, IsSixColonSeparatedHexBytes) {
    const struct {
        std::uint64_t address;
        const char* text;
    } cases[] = {
        {0x0000C0FFEE123456, "C0:FF:EE:12:34:56"},
        {0x0, "00:00:00:00:00:00"},
        {0xFFFFFFFFFFFF, "FF:FF:FF:FF:FF:FF"},
        {0x0000010203040506, "01:02:03:04:05:06"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_text(c.address), c.text);
        EXPECT_EQ(parse_address(c.text), c.address) << c.text;
    }
    // Lower-case digits are read too, although `address_text` writes upper case only.
    EXPECT_EQ(parse_address("c0:ff:ee:12:34:56"), 0xC0FFEE123456u);
    for (const char* bad : {"", "C0:FF:EE:12:34", "C0:FF:EE:12:34:5G", "C0-FF-EE-12-34-56",
                            "C0:FF:EE:12:34:567", "/org/bluez/hci0/dev_C0_FF_EE_12_34_56"}) {
        EXPECT_EQ(parse_address(bad), std::nullopt) << bad;
    }
}

TEST(SeenDevices, KeepsTheNameFromTheScanResponse) {
    SeenDevices seen;
    // Advertisement without a name, then the scan response with it, then
    // more advertisements without.
    auto first = seen.advertised(0xC0FFEE123456, "");
    EXPECT_EQ(first.name, std::nullopt);
    EXPECT_EQ(first.id, "C0:FF:EE:12:34:56");
    EXPECT_EQ(seen.advertised(0xC0FFEE123456, "T410i 0815").name, "T410i 0815");
    EXPECT_EQ(seen.advertised(0xC0FFEE123456, "").name, "T410i 0815");
    EXPECT_EQ(seen.advertised(0xC0FFEE123456, "T410i renamed").name, "T410i renamed");
    EXPECT_EQ(seen.advertised(0x112233445566, "").name, std::nullopt);  // per address
}

TEST(SeenDevices, KnowsOnlyDevicesAScanReported) {
    SeenDevices seen;
    const DeviceHandle reported = seen.advertised(0xC0FFEE123456, "T410i");
    EXPECT_EQ(seen.address_of(reported), 0xC0FFEE123456u);
    // This id parses but differs in its last digit from the one reported, so the map lookup
    // rejects it; the next one already fails in parsing.
    EXPECT_EQ(seen.address_of(DeviceHandle{"T410i", "C0:FF:EE:12:34:57"}), std::nullopt);
    EXPECT_EQ(seen.address_of(DeviceHandle{"T410i", "not an address"}), std::nullopt);
}

TEST(SeenDevices, KeepsOnlyTheAddressesHeardMostRecently) {
    SeenDevices seen(3);
    for (std::uint64_t address = 1; address <= 1000; ++address) seen.advertised(address, "");
    EXPECT_EQ(seen.size(), 3u);
    // Asks through `address_of`, which leaves the recency order alone, so checking an address does
    // not save it from eviction.
    const auto known = [&](std::uint64_t address) {
        return seen.address_of(DeviceHandle{std::nullopt, address_text(address)}).has_value();
    };
    EXPECT_FALSE(known(1));
    EXPECT_TRUE(known(998) && known(999) && known(1000));

    // Heard again, 998 is the most recent: the next new address forgets 999.
    seen.advertised(998, "T410i");
    // The order was 1000, 999, 998; hearing 998 made it 998, 1000, 999, which puts 999 last.
    seen.advertised(2000, "");
    EXPECT_TRUE(known(998) && known(1000) && known(2000));
    EXPECT_FALSE(known(999));
    EXPECT_EQ(seen.advertised(998, "").name, "T410i");  // its name kept
}

}  // namespace
}  // namespace gustwick::platform::winrt
