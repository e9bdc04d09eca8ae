/*
 * Turns D-Bus values into text for the log by comparing the signature with the supported types and
 * reading the value as the matching C++ type. Strings and paths go through log_word, alone or
 * inside arrays, so they are quoted alike everywhere. A dictionary is a row of such values, each
 * behind its key.
 */
#include "sim/dbus_text.h"

#include <cstdint>
#include <vector>

#include "sim/event_log.h"

namespace gustwick::sim {

namespace {

// Separate from joined_words because numbers go through std::to_string and need no quoting. An
// empty array gives "[]".
template <typename T>
std::string joined_numbers(const std::vector<T>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(items[i]);
    }
    return text + "]";
}

template <typename T>
std::string joined_words(const std::vector<T>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ",") + log_word(items[i]);
    }
    return text + "]";
}

}  // namespace

std::string variant_text(const platform::dbus::Variant& value) {
    // get must be asked for exactly the type the signature names, so each branch pairs one
    // signature with one C++ type; a new type needs both.
    const std::string& type = value.signature();
    if (type == "s") {
        return log_word(value.get<std::string>());
    }
    if (type == "o") {
        return log_word(value.get<platform::dbus::ObjectPath>());
    }
    if (type == "b") {
        return value.get<bool>() ? "true" : "false";
    }
    // A byte is printed as a number, 7 as "7", because std::to_string has no character overload
    // and promotes it to int.
    if (type == "y") {
        return std::to_string(value.get<std::uint8_t>());
    }
    if (type == "n") {
        return std::to_string(value.get<std::int16_t>());
    }
    if (type == "q") {
        return std::to_string(value.get<std::uint16_t>());
    }
    if (type == "i") {
        return std::to_string(value.get<std::int32_t>());
    }
    if (type == "u") {
        return std::to_string(value.get<std::uint32_t>());
    }
    if (type == "x") {
        return std::to_string(value.get<std::int64_t>());
    }
    if (type == "t") {
        return std::to_string(value.get<std::uint64_t>());
    }
    if (type == "d") {
        return std::to_string(value.get<double>());
    }
    if (type == "ay") {
        return hex(value.get<std::vector<std::uint8_t>>());
    }
    if (type == "as") {
        return joined_words(value.get<std::vector<std::string>>());
    }
    if (type == "ao") {
        return joined_words(value.get<std::vector<platform::dbus::ObjectPath>>());
    }
    if (type == "an") {
        return joined_numbers(value.get<std::vector<std::int16_t>>());
    }
    if (type == "aq") {
        return joined_numbers(value.get<std::vector<std::uint16_t>>());
    }
    // Containers such as a{sv} end here and are not expanded.
    return "<" + type + ">";
}

std::string dictionary_text(const std::map<std::string, platform::dbus::Variant>& entries) {
    std::string text;
    for (const auto& [key, value] : entries) {
        // Empty only before the first pair, since each pair adds at least the equals sign.
        if (!text.empty()) {
            text += ' ';
        }
        text += log_word(key) + "=" + variant_text(value);
    }
    return text;
}

}  // namespace gustwick::sim
