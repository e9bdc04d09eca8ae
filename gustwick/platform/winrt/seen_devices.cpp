/*
 * Converts 48-bit Bluetooth addresses to text and back, and remembers the last name heard for
 * each. The text becomes the reported device's id, which address_of() later parses to look the
 * address up again.
 */
#include "gustwick/platform/winrt/seen_devices.h"

namespace gustwick::platform::winrt {

std::string address_text(std::uint64_t address) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Highest byte first: 0x0A1B2C3D4E5F gives "0A:1B:2C:3D:4E:5F"; bits above the low 48 are
    // ignored.
    for (int byte = 5; byte >= 0; --byte) {
        const auto value = static_cast<unsigned>((address >> (8 * byte)) & 0xFF);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0xF]);
        if (byte > 0) text.push_back(':');
    }
    return text;
}

std::optional<std::uint64_t> parse_address(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // With 17 characters, indexes 2, 5, 8, 11 and 14 must be colons; the other twelve are hex
        // digits of either case.
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
            continue;
        }
        int value = 0;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        address = (address << 4) | static_cast<std::uint64_t>(value);
    }
    return address;
}

DeviceHandle SeenDevices::advertised(std::uint64_t address, std::string_view local_name) {
    std::string& name = devices_.heard(address);
    // `name` refers to the kept entry, so this assignment also serves later advertisements without
    // a name.
    if (!local_name.empty()) name = local_name;
    DeviceHandle device;
    if (!name.empty()) device.name = name;
    device.id = address_text(address);
    return device;
}

std::optional<std::uint64_t> SeenDevices::address_of(const DeviceHandle& device) const {
    const auto address = parse_address(device.id);
    // A well-formed id is not enough: an address no longer kept yields nothing too.
    if (!address || devices_.find(*address) == nullptr) return std::nullopt;
    return address;
}

}  // namespace gustwick::platform::winrt
