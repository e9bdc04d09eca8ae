/*
 * Exercises the path helpers and the cache on a small tree with one adapter, two devices and one
 * characteristic. The path tests are tables of cases, while the cache tests start from the same
 * snapshot, apply one kind of update and read the result back through the public queries. Expected
 * lists are in path order, which is part of what is being checked. The removal test builds its own
 * cache for each case, because a removal changes the tree for whatever follows.
 */
#include "gustwick/platform/bluez/object_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace gustwick::platform::bluez {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* device1 = "org.bluez.Device1";
constexpr const char* adapter1 = "org.bluez.Adapter1";
constexpr const char* characteristic1 = "org.bluez.GattCharacteristic1";
constexpr const char* hci0 = "/org/bluez/hci0";
constexpr const char* dev1 = "/org/bluez/hci0/dev_01";
constexpr const char* dev10 = "/org/bluez/hci0/dev_10";
// The parent "/org/bluez/hci0/dev_01/service0001" is never added to the tree, so subtree handling
// has to work from the path text and not from a chain of present parents.
constexpr const char* dev1_char = "/org/bluez/hci0/dev_01/service0001/char0002";

// A small tree as BlueZ reports it, standard interfaces included.
ManagedObjects sample_tree() {
    const Interfaces standard{{"org.freedesktop.DBus.Introspectable", {}},
                              {"org.freedesktop.DBus.Properties", {}}};
    ManagedObjects tree;
    // The standard set is assigned first and the object's own interface added after it. In the
    // opposite order the assignment would wipe out the adapter interface.
    tree[dbus::ObjectPath(hci0)] = standard;
    tree[dbus::ObjectPath(hci0)][adapter1] = {{"Powered", dbus::Variant(true)}};
    tree[dbus::ObjectPath(dev1)] = standard;
    tree[dbus::ObjectPath(dev1)][device1] = {{"Name", dbus::Variant(std::string("T410i 01"))},
                                             {"RSSI", dbus::Variant(std::int16_t{-60})},
                                             {"Connected", dbus::Variant(true)}};
    // This device carries no standard interfaces, so the tree holds objects both with and without
    // them.
    tree[dbus::ObjectPath(dev10)][device1] = {{"Name", dbus::Variant(std::string("T410i 10"))}};
    tree[dbus::ObjectPath(dev1_char)][characteristic1] = {
        {"UUID", dbus::Variant(std::string("0000fff1-0000-1000-8000-00805f9b34fb"))},
        {"Flags", dbus::Variant(Strings{"write"})}};
    return tree;
}

class ObjectCacheTest : public ::testing::Test {
protected:
    // Runs before each test on a new fixture object, so changes made by one test never reach
    // another.
    void SetUp() override { cache.replace(sample_tree()); }
    ObjectCache cache;
};

TEST(ObjectPathTest, ValidatesPathsAsDBusDefinesThem) {
    struct Case {
        const char* path;
        bool valid;
    };
    // "/org/" and "//" are refused for their trailing slash. "/org//bluez" ends in a letter, so it
    // is the case that reaches the check for two slashes in a row.
    const Case cases[] = {
        {"/", true},
        {"/org/bluez", true},
        {"/a_1/B2/c", true},
        {"", false},
        {"org/bluez", false},
        {"/org/", false},
        {"//", false},
        {"/org//bluez", false},
        {"/org/blu-ez", false},
        {"/org/bl.uez", false},
        {"/org/bl uez", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_object_path(c.path), c.valid) << c.path;
}

TEST(ObjectPathTest, BelowMeansStrictlyBelowWholeElements) {
    struct Case {
        const char* path;
        const char* ancestor;
        bool below;
    };
    // The last case shares all 15 characters of the ancestor but continues with "1" where a slash
    // would have to be, so a plain prefix test would wrongly accept it. Equal paths, the root
    // included, are not below themselves.
    const Case cases[] = {
        {dev1, hci0, true},  {dev1_char, dev1, true},
        {dev1, dev1, false}, {dev10, dev1, false},
        {hci0, dev1, false}, {"/org", "/", true},
        {"/", "/", false},   {"/org/bluez/hci01", hci0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_below(c.path, c.ancestor), c.below) << c.path << " below " << c.ancestor;
    }
}

TEST_F(ObjectCacheTest, ReadsTypedPropertiesAndTreatsAnyOtherTypeAsAbsent) {
    // An optional compared with a plain value is equal only when it holds that value, so these
    // lines check presence as well as content.
    EXPECT_EQ(cache.get<std::string>(dev1, device1, "Name"), "T410i 01");
    EXPECT_EQ(cache.get<std::int16_t>(dev1, device1, "RSSI"), -60);
    EXPECT_EQ(cache.get<bool>(dev1, device1, "Connected"), true);
    EXPECT_EQ(cache.get<Strings>(dev1_char, characteristic1, "Flags"), Strings{"write"});

    EXPECT_EQ(cache.get<std::int32_t>(dev1, device1, "RSSI"), std::nullopt);  // int16 on the bus
    EXPECT_EQ(cache.get<bool>(dev1, device1, "Name"), std::nullopt);
    EXPECT_EQ(cache.get<std::string>(dev1_char, characteristic1, "Flags"), std::nullopt);
    EXPECT_EQ(cache.get<std::string>(dev10, device1, "Alias"), std::nullopt);  // missing
    EXPECT_EQ(cache.get<std::string>(dev1, adapter1, "Name"), std::nullopt);   // other interface
    EXPECT_EQ(cache.get<std::string>("/org/bluez/hci9", device1, "Name"), std::nullopt);
    EXPECT_EQ(ObjectCache::variant_as<std::string>(dbus::Variant()), std::nullopt);  // empty
}

TEST_F(ObjectCacheTest, ReplaceForgetsEverythingBeforeAndSkipsInvalidPaths) {
    ManagedObjects tree;
    tree[dbus::ObjectPath(dev10)][device1] = {{"Name", dbus::Variant(std::string("new"))}};
    // The path lacks its leading slash. The size of 1 afterwards shows that this entry was dropped
    // while the valid one beside it was kept.
    tree[dbus::ObjectPath("not/a/path")][device1] = {};
    cache.replace(tree);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.has(dev1, device1));
    EXPECT_EQ(cache.get<std::string>(dev10, device1, "Name"), "new");
}

TEST_F(ObjectCacheTest, InterfacesAddedCreatesOrMergesAndIgnoresInvalidPaths) {
    cache.add_interfaces("/org/bluez/hci0/dev_02",
                         {{device1, {{"Name", dbus::Variant(std::string("T410i 02"))}}}});
    EXPECT_EQ(cache.get<std::string>("/org/bluez/hci0/dev_02", device1, "Name"), "T410i 02");

    // A listed interface gets exactly the listed properties; others stay.
    cache.add_interfaces(
        dev1, {{device1, {{"Connected", dbus::Variant(false)}}}, {"org.bluez.Battery1", {}}});
    EXPECT_EQ(cache.get<bool>(dev1, device1, "Connected"), false);
    // The second add listed only "Connected" for this interface, so the earlier "Name" and "RSSI"
    // went with the old property set. Interfaces that were not listed keep theirs.
    EXPECT_EQ(cache.get<std::string>(dev1, device1, "Name"), std::nullopt);
    EXPECT_TRUE(cache.has(dev1, "org.bluez.Battery1"));
    EXPECT_TRUE(cache.has(dev1, "org.freedesktop.DBus.Properties"));

    const auto size = cache.size();
    for (const char* bad : {"", "relative", "/trailing/", "/dou//ble"}) {
        cache.add_interfaces(bad, {{device1, {}}});
    }
    EXPECT_EQ(cache.size(), size);
}

TEST_F(ObjectCacheTest, RemovingTheLastOwnInterfaceRemovesTheObjectAndItsSubtreeOnly) {
    struct Case {
        const char* name;
        const char* path;
        Strings removed;
        Strings still_there;  // objects with an interface of their own afterwards, in path order
    };
    // The first case names only the device, yet the characteristic below it must vanish too. In
    // the third, erasing an absent interface changes nothing, and the characteristic stays because
    // its own interface is still there.
    const Case cases[] = {
        {"device with its GATT objects", dev1, {device1}, {hci0, dev10}},
        {"standard interfaces do not keep it",
         dev1,
         {device1, "org.freedesktop.DBus.Properties"},
         {hci0, dev10}},
        {"interface it does not have",
         dev1_char,
         {"org.bluez.Unknown1"},
         {hci0, dev1, dev1_char, dev10}},
        {"unknown object", "/org/bluez/hci7", {adapter1}, {hci0, dev1, dev1_char, dev10}},
        {"adapter takes its devices", hci0, {adapter1}, {}},
    };
    for (const auto& c : cases) {
        ObjectCache fresh;
        fresh.replace(sample_tree());
        fresh.remove_interfaces(c.path, c.removed);
        Strings remaining;
        // Each sample object has exactly one of these three interfaces, so no path is collected
        // twice.
        for (const char* interface : {adapter1, device1, characteristic1}) {
            for (auto& path : fresh.paths_with(interface)) remaining.push_back(path);
        }
        // Paths arrive grouped by interface. With nothing removed that gives hci0, dev1, dev10,
        // dev1_char, and sorting moves dev1_char ahead of dev10 to match the expected order.
        std::sort(remaining.begin(), remaining.end());
        EXPECT_EQ(remaining, c.still_there) << c.name;
    }
}

TEST_F(ObjectCacheTest, PropertiesChangedUpdatesOnlyKnownInterfaces) {
    cache.change_properties(dev1, device1, {{"RSSI", dbus::Variant(std::int16_t{-40})}}, {"Name"});
    EXPECT_EQ(cache.get<std::int16_t>(dev1, device1, "RSSI"), -40);
    EXPECT_EQ(cache.get<std::string>(dev1, device1, "Name"), std::nullopt);  // invalidated
    EXPECT_EQ(cache.get<bool>(dev1, device1, "Connected"), true);            // untouched

    // A wrong type is stored as sent and reads as absent for the expected type.
    cache.change_properties(dev1, device1, {{"RSSI", dbus::Variant(std::string("loud"))}}, {});
    EXPECT_EQ(cache.get<std::int16_t>(dev1, device1, "RSSI"), std::nullopt);

    // The size shows that the unknown object was not created. It cannot reveal an interface added
    // to the existing dev10, which is why has() is checked as well.
    const auto size = cache.size();
    cache.change_properties("/org/bluez/hci0/dev_99", device1,
                            {{"Name", dbus::Variant(std::string("ghost"))}}, {});
    cache.change_properties(dev10, "org.bluez.Battery1",
                            {{"Percentage", dbus::Variant(std::uint8_t{50})}}, {});
    EXPECT_EQ(cache.size(), size);
    EXPECT_FALSE(cache.has("/org/bluez/hci0/dev_99", device1));
    EXPECT_FALSE(cache.has(dev10, "org.bluez.Battery1"));
}

TEST_F(ObjectCacheTest, ListsPathsWithAnInterfaceInPathOrderOptionallyUnderAPath) {
    EXPECT_EQ(cache.paths_with(device1), (Strings{dev1, dev10}));
    EXPECT_EQ(cache.paths_with(device1, hci0), (Strings{dev1, dev10}));
    // The match lies two levels below the device, so the filter covers all descendants and not
    // just direct children.
    EXPECT_EQ(cache.paths_with(characteristic1, dev1), Strings{dev1_char});
    EXPECT_EQ(cache.paths_with(characteristic1, dev10), Strings{});
    // The adapter is the only object with this interface, and it is not below its own path.
    EXPECT_EQ(cache.paths_with(adapter1, hci0), Strings{});  // strictly below
}

TEST_F(ObjectCacheTest, ClearEmptiesIt) {
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.paths_with(device1), Strings{});
}

}  // namespace
}  // namespace gustwick::platform::bluez
