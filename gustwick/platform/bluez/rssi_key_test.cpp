// The RSSI key's trial in virtual time: what a scan hears within the limit
// after a start decides whether the key stays.
#include "gustwick/platform/bluez/rssi_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gustwick::platform::bluez {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class RssiKeyTrialTest : public ::testing::Test {
protected:
    static constexpr Milliseconds limit{4000};
    RssiKeyTrial trial{limit};
    const Clock::time_point start{};  // virtual: nothing here reads a clock
};

TEST_F(RssiKeyTrialTest, TheKeyGoesOnlyWhenNothingAtAllWasHeardWithinTheLimit) {
    struct Case {
        const char* name;
        bool device_added;   // InterfacesAdded of a device, else...
        Properties changed;  // ...a device's PropertiesChanged
        bool advertisement;  // what advertised() says of it
        bool key_goes;
    };
    const Case cases[] = {
        {"nothing changed", false, {}, false, true},
        {"a device added", true, {}, false, false},
        // A device BlueZ knew already is heard through PropertiesChanged only.
        {"RSSI", false, {{"RSSI", dbus::Variant(std::int16_t{-61})}}, true, false},
        {"ManufacturerData",
         false,
         {{"ManufacturerData", dbus::Variant(std::map<std::uint16_t, dbus::Variant>{
                                   {0x004c, dbus::Variant(Bytes{1})}})}},
         true,
         false},
        {"ServiceData",
         false,
         {{"ServiceData",
           dbus::Variant(std::map<std::string, dbus::Variant>{{"fff0", dbus::Variant(Bytes{2})}})}},
         true,
         false},
        {"Name", false, {{"Name", dbus::Variant(std::string("T410i 01"))}}, true, false},
        {"RSSI among others",
         false,
         {{"Connected", dbus::Variant(false)}, {"RSSI", dbus::Variant(std::int16_t{-9})}},
         true,
         false},
        // Not what an advertisement changes: nothing heard.
        {"Connected", false, {{"Connected", dbus::Variant(true)}}, false, true},
        {"Alias", false, {{"Alias", dbus::Variant(std::string("T410i alias"))}}, false, true},
    };
    for (const auto& c : cases) {
        RssiKeyTrial trial{limit};
        ASSERT_TRUE(trial.started(start)) << c.name;
        ASSERT_EQ(trial.due(), start + limit) << c.name;
        if (c.device_added) {
            trial.device_added();
        } else {
            EXPECT_EQ(trial.advertised(c.changed), c.advertisement) << c.name;
        }
        EXPECT_FALSE(trial.key_goes(start + limit - 1ms)) << c.name << ": before the limit";
        EXPECT_EQ(trial.key_goes(start + limit), c.key_goes) << c.name;
        EXPECT_EQ(trial.due(), std::nullopt) << c.name << ": the trial has ended";
        EXPECT_FALSE(trial.key_goes(start + 2 * limit)) << c.name << ": it ends once";
    }
}

TEST_F(RssiKeyTrialTest, AStartAfterSomethingWasHeardPutsNothingOnTrial) {
    ASSERT_TRUE(trial.started(start));
    EXPECT_TRUE(trial.advertised({{"RSSI", dbus::Variant(std::int16_t{-70})}}));
    EXPECT_FALSE(trial.key_goes(start + limit));
    // Discovery started again later: what was heard still counts.
    EXPECT_FALSE(trial.started(start + 10s));
    EXPECT_EQ(trial.due(), std::nullopt);
    EXPECT_FALSE(trial.key_goes(start + 10s + limit));
}

TEST_F(RssiKeyTrialTest, EachStartRenewsTheTrialAndAnEndedScanHasNone) {
    ASSERT_TRUE(trial.started(start));
    ASSERT_TRUE(trial.started(start + 3s));  // discovery started again
    EXPECT_EQ(trial.due(), start + 3s + limit);
    EXPECT_FALSE(trial.key_goes(start + limit));
    EXPECT_TRUE(trial.key_goes(start + 3s + limit));

    ASSERT_TRUE(trial.started(start + 20s));
    trial.end();
    EXPECT_EQ(trial.due(), std::nullopt);
    EXPECT_FALSE(trial.key_goes(start + 20s + limit));
}

}  // namespace
}  // namespace gustwick::platform::bluez
