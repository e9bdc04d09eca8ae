// D-Bus values as the log shows them.
#pragma once

#include <map>
#include <string>

#include "gustwick/platform/dbus/value.h"

namespace gustwick::sim {

// One log word: strings and object paths as log words (quoted when they
// hold blanks), booleans true/false, numbers in decimal, byte arrays in hex,
// arrays of strings, paths or numbers comma-joined in brackets; any other
// type as its signature in angle brackets, e.g. "<a{sv}>".
std::string variant_text(const platform::dbus::Variant& value);

// "key=value key=value ..." in key order; empty for an empty dictionary.
std::string dictionary_text(const std::map<std::string, platform::dbus::Variant>& entries);

}  // namespace gustwick::sim
