/*
 * Keeps a local picture of the object tree in one sorted map, from object path to interfaces to
 * properties. A full snapshot resets the map, and the incremental updates then edit it in place,
 * so the snapshot belongs first. Paths are validated wherever an entry can be created, which lets
 * the other methods look up a path without checking it. Removal works on whole subtrees, using the
 * same strict "below" test that filters path listings.
 */
#include "gustwick/platform/bluez/object_cache.h"

#include <algorithm>

namespace gustwick::platform::bluez {
namespace {

bool is_path_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The interfaces every object on the bus has; they say nothing about what
// the object is.
bool is_standard_interface(std::string_view interface) {
    return interface.starts_with("org.freedesktop.DBus.");
}

}  // namespace

bool is_valid_object_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // The root has to be accepted here, because the trailing slash check that follows would reject
    // it.
    if (path == "/") return true;
    if (path.back() == '/') return false;
    bool previous_was_slash = false;
    for (char c : path) {
        if (c == '/') {
            if (previous_was_slash) return false;
            previous_was_slash = true;
        } else {
            if (!is_path_char(c)) return false;
            previous_was_slash = false;
        }
    }
    return true;
}

bool is_below(std::string_view path, std::string_view ancestor) {
    // The root already ends in the separator, so the general test would look for a second slash at
    // index 1 and find no children.
    if (ancestor == "/") return path.size() > 1 && path.front() == '/';
    // The size test runs first and keeps the index in range. It also demands at least one
    // character after the slash. "/org/bluez/hci01" is not below "/org/bluez/hci0": 16 > 15 + 1 is
    // false.
    return path.size() > ancestor.size() + 1 && path.starts_with(ancestor) &&
           path[ancestor.size()] == '/';
}

void ObjectCache::replace(const ManagedObjects& objects) {
    objects_.clear();
    for (const auto& [path, interfaces] : objects) {
        if (is_valid_object_path(path)) objects_.emplace(path, interfaces);
    }
}

void ObjectCache::clear() {
    objects_.clear();
}

void ObjectCache::add_interfaces(std::string_view path, const Interfaces& interfaces) {
    if (!is_valid_object_path(path)) return;
    auto it = objects_.find(path);
    // The object is created even when the interface list is empty, and it then counts in size().
    if (it == objects_.end()) it = objects_.emplace(std::string(path), Interfaces{}).first;
    for (const auto& [name, properties] : interfaces) it->second[name] = properties;
}

void ObjectCache::remove_interfaces(std::string_view path,
                                    const std::vector<std::string>& interfaces) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    for (const auto& name : interfaces) it->second.erase(name);
    // What remains decides, not what was removed, and an empty map counts as nothing left.
    const bool still_something =
        std::any_of(it->second.begin(), it->second.end(),
                    [](const auto& entry) { return !is_standard_interface(entry.first); });
    if (!still_something) erase_subtree(it->first);
}

void ObjectCache::change_properties(std::string_view path, std::string_view interface,
                                    const Properties& changed,
                                    const std::vector<std::string>& invalidated) {
    auto object = objects_.find(path);
    if (object == objects_.end()) return;
    auto properties = object->second.find(std::string(interface));
    if (properties == object->second.end()) return;
    // Changes go in before invalidations, so a name present in both lists ends up absent.
    for (const auto& [name, value] : changed) properties->second[name] = value;
    for (const auto& name : invalidated) properties->second.erase(name);
}

bool ObjectCache::has(std::string_view path, std::string_view interface) const {
    auto object = objects_.find(path);
    return object != objects_.end() && object->second.contains(std::string(interface));
}

const dbus::Variant* ObjectCache::find(std::string_view path, std::string_view interface,
                                       std::string_view name) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto properties = object->second.find(std::string(interface));
    if (properties == object->second.end()) return nullptr;
    auto value = properties->second.find(std::string(name));
    // The pointer refers into the cache, so use it before the next update.
    return value == properties->second.end() ? nullptr : &value->second;
}

std::vector<std::string> ObjectCache::paths_with(std::string_view interface,
                                                 std::string_view under) const {
    std::vector<std::string> paths;
    for (const auto& [path, interfaces] : objects_) {
        if (!under.empty() && !is_below(path, under)) continue;
        if (interfaces.contains(std::string(interface))) paths.push_back(path);
    }
    return paths;
}

void ObjectCache::erase_subtree(const std::string& path) {
    const std::string root = path;  // `path` may refer into the erased entry
    std::erase_if(objects_, [&root](const auto& entry) {
        return entry.first == root || is_below(entry.first, root);
    });
}

}  // namespace gustwick::platform::bluez
