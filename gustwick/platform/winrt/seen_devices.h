// The devices that scans have reported, by Bluetooth address.
//
// Connecting goes by address, and Windows opens an address only for a device
// it has seen, so the facility connects only to devices a scan reported.
// With active scanning a device's name often comes in the scan response
// alone; the name seen last for an address is kept and reported with the
// advertisements that carry none.
//
// Bounded as every backend's list (recently_seen.h): only the `capacity`
// addresses heard most recently are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/recently_seen.h"

namespace gustwick::platform::winrt {

// "AA:BB:CC:DD:EE:FF" for the 48-bit address in the low bits of `address`.
std::string address_text(std::uint64_t address);
// The address of such a text; nothing for any other text.
std::optional<std::uint64_t> parse_address(std::string_view text);

class SeenDevices {
public:
    explicit SeenDevices(std::size_t capacity = seen_capacity) : devices_(capacity) {}

    // Records an advertisement from `address` carrying `local_name` (empty
    // when it carried none) and returns the device to report.
    DeviceHandle advertised(std::uint64_t address, std::string_view local_name);

    // The address of a device that a scan reported; nothing otherwise.
    std::optional<std::uint64_t> address_of(const DeviceHandle& device) const;

    // How many addresses are kept now.
    std::size_t size() const { return devices_.size(); }

private:
    // The name seen last for each address; empty: none yet.
    RecentlySeen<std::uint64_t, std::string> devices_;
};

}  // namespace gustwick::platform::winrt
