/*
 * Checks which signal headers SignalFilter accepts and how it follows the owner of org.bluez. Two
 * tables drive a new filter per case, first through route() with a preset owner, then through
 * name_owner_changed(), whose answer and resulting owner are both compared. The last test joins
 * the two: after a change of owner, signals that differ only in their sender must be judged
 * differently. No bus is needed, since the filter works on plain strings.
 */
#include "gustwick/platform/bluez/signal_filter.h"

#include <gtest/gtest.h>

namespace gustwick::platform::bluez {
namespace {

// Unique names, which the bus assigns to connections, begin with a colon, so neither of these can
// be mistaken for a well-known name such as org.bluez.
constexpr const char* owner = ":1.7";
constexpr const char* stranger = ":1.42";
// The filter does not look at the path of a PropertiesChanged, so another object path would serve
// as well.
constexpr const char* char_path = "/org/bluez/hci0/dev_01/service0001/char0004";

// InterfacesAdded is accepted at "/" and ignored at "/org/bluez" with the same sender, interface
// and member, so the path check alone makes that difference.
TEST(SignalFilterTest, RoutesBlueZSignalsOnlyFromTheCurrentOwner) {
    struct Case {
        const char* name;
        const char* known_owner;
        SignalHeader signal;
        SignalRoute route;
    };
    // With no owner known, an empty sender equals the empty owner, so only the explicit check for
    // an empty owner makes route() ignore that case. Disconnected comes from the local library and
    // is tested with an empty owner, because it must get through even before an owner is learnt.
    const Case cases[] = {
        {"owner's InterfacesAdded",
         owner,
         {owner, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded"},
         SignalRoute::interfaces_added},
        {"owner's InterfacesRemoved",
         owner,
         {owner, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved"},
         SignalRoute::interfaces_removed},
        {"owner's PropertiesChanged",
         owner,
         {owner, char_path, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
         SignalRoute::properties_changed},
        {"forged Value from another connection",
         owner,
         {stranger, char_path, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
         SignalRoute::ignore},
        {"well-known name as sender",
         owner,
         {"org.bluez", char_path, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
         SignalRoute::ignore},
        {"owner not known yet",
         "",
         {owner, char_path, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
         SignalRoute::ignore},
        {"empty sender while no owner",
         "",
         {"", char_path, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
         SignalRoute::ignore},
        {"ObjectManager elsewhere than the root",
         owner,
         {owner, "/org/bluez", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded"},
         SignalRoute::ignore},
        {"other member of the owner",
         owner,
         {owner, "/", "org.freedesktop.DBus.ObjectManager", "Something"},
         SignalRoute::ignore},
        {"other interface of the owner",
         owner,
         {owner, char_path, "org.bluez.GattCharacteristic1", "PropertiesChanged"},
         SignalRoute::ignore},
        {"bus driver's NameOwnerChanged",
         owner,
         {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameOwnerChanged"},
         SignalRoute::name_owner_changed},
        {"NameOwnerChanged from a peer",
         owner,
         {stranger, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"},
         SignalRoute::ignore},
        {"NameOwnerChanged from the owner itself",
         owner,
         {owner, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"},
         SignalRoute::ignore},
        {"driver's other signal",
         owner,
         {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameLost"},
         SignalRoute::ignore},
        {"library's Disconnected",
         "",
         {"org.freedesktop.DBus.Local", "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
          "Disconnected"},
         SignalRoute::disconnected},
        {"Disconnected from a peer",
         owner,
         {stranger, "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local", "Disconnected"},
         SignalRoute::ignore},
    };
    for (const auto& c : cases) {
        SignalFilter filter;
        filter.set_owner(c.known_owner);
        EXPECT_EQ(filter.route(c.signal), c.route) << c.name;
    }
}

// A replacement is expected to give lost too, though the filter already holds the successor: going
// from :1.7 to :1.9 yields lost and the owner :1.9. Only a change from no owner yields appeared.
TEST(SignalFilterTest, FollowsTheOwnerOfOrgBluezThroughNameOwnerChanged) {
    struct Case {
        const char* name;
        const char* known_owner;
        const char* changed_name;
        const char* old_owner;
        const char* new_owner;
        OwnerChange change;
        const char* owner_after;
    };
    // Some cases pass an old owner that differs from the known one, which must have no influence:
    // with owner :1.7, old :1.3 and new :1.9 the outcome is the same as for a matching old owner.
    const Case cases[] = {
        {"bluetoothd stops", owner, "org.bluez", owner, "", OwnerChange::lost, ""},
        {"bluetoothd replaced", owner, "org.bluez", owner, ":1.9", OwnerChange::lost, ":1.9"},
        {"bluetoothd starts", "", "org.bluez", "", ":1.9", OwnerChange::appeared, ":1.9"},
        {"no news", owner, "org.bluez", "", owner, OwnerChange::unchanged, owner},
        {"another name", owner, "org.example", owner, "", OwnerChange::unchanged, owner},
        {"stale old owner still names the new one", owner, "org.bluez", ":1.3", ":1.9",
         OwnerChange::lost, ":1.9"},
        {"still nobody", "", "org.bluez", ":1.3", "", OwnerChange::unchanged, ""},
    };
    for (const auto& c : cases) {
        SignalFilter filter;
        filter.set_owner(c.known_owner);
        // This call changes the owner, so it has to come before the check of owner_after.
        EXPECT_EQ(filter.name_owner_changed(c.changed_name, c.old_owner, c.new_owner), c.change)
            << c.name;
        EXPECT_EQ(filter.owner(), c.owner_after) << c.name;
    }
}

TEST(SignalFilterTest, SignalsOfAReplacedOwnerAreNoLongerBelieved) {
    SignalFilter filter;
    filter.set_owner(owner);
    filter.name_owner_changed("org.bluez", owner, ":1.9");
    const SignalHeader old_owners{owner, char_path, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged"};
    const SignalHeader new_owners{":1.9", char_path, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged"};
    // Path, interface and member are the same in both headers, so the sender alone decides: :1.7
    // is ignored and :1.9 believed.
    EXPECT_EQ(filter.route(old_owners), SignalRoute::ignore);
    EXPECT_EQ(filter.route(new_owners), SignalRoute::properties_changed);
}

}  // namespace
}  // namespace gustwick::platform::bluez
