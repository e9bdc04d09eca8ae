/*
 * Answers lookups from the bus's object cache and from plain strings. A characteristic is found by
 * scanning the cached paths below a device and comparing UUIDs.
 */
#include "gustwick/platform/bluez/lookup.h"

#include <algorithm>
#include <cctype>

#include "gustwick/platform/bluez/proxies.h"

namespace gustwick::platform::bluez {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so a prefix is not a match. tolower needs the
    // cast, as a negative char is undefined there.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::string_view last_element(std::string_view path) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is returned.
    // The result views the caller's characters.
    return path.substr(path.rfind('/') + 1);
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<std::string> find_characteristic(const Bus& bus, const std::string& device,
                                               std::string_view uuid) {
    for (const auto& path : bus.objects().paths_with(characteristic_interface, device)) {
        auto found = bus.objects().get<std::string>(path, characteristic_interface, "UUID");
        // The first match wins; an object without a readable UUID is skipped.
        if (found && equal_ignoring_case(*found, uuid)) return path;
    }
    return std::nullopt;
}

}  // namespace gustwick::platform::bluez
