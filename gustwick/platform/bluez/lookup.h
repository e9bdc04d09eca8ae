// Reading what the backend needs from BlueZ's objects as the bus's cache
// holds them, and from the properties a signal carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gustwick/platform/bluez/bus.h"

namespace gustwick::platform::bluez {

// "hci0" of "/org/bluez/hci0".
std::string_view last_element(std::string_view path);

bool has_flag(const std::vector<std::string>& flags, std::string_view flag);

// A changed property of this type, if the signal carries one.
template <typename T>
std::optional<T> changed_value(const Properties& changed, const std::string& name) {
    auto it = changed.find(name);
    if (it == changed.end()) return std::nullopt;
    return ObjectCache::variant_as<T>(it->second);
}

// The characteristic with this UUID (compared ignoring case) below the
// device, if BlueZ exports it.
std::optional<std::string> find_characteristic(const Bus& bus, const std::string& device,
                                               std::string_view uuid);

}  // namespace gustwick::platform::bluez
