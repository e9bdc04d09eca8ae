// The real gustwick binary against the simulator while a second program on
// the bus also subscribes to the instrument's notifications: every reading
// is printed exactly once, whichever side subscribes first. BlueZ sends a
// Value PropertiesChanged per StartNotify session, and the simulator does
// too. The stream numbers its readings (1, 2, 3, ... per link), so a
// doubled or a lost reading shows in gustwick's lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/platform/dbus/connection.h"
#include "tests/harness/rig.h"

namespace gustwick::e2e {
namespace {

namespace dbus = platform::dbus;

constexpr const char* device_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* notify_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service000a/char000d";
constexpr const char* base_scenario =
    "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.1\n"
    "stream rate 20 seq\n";

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The numbers of the `prefix` readings, up to the first disconnection.
std::vector<double> values(const Lines& lines, const std::string& prefix) {
    std::vector<double> found;
    for (const auto& line : lines) {
        if (starts_with(line.text, "Disconnected:")) break;
        if (starts_with(line.text, prefix))
            found.push_back(std::stod(line.text.substr(prefix.size())));
    }
    return found;
}

// Each reading once, none left out: 1, 2, 3, ...
void expect_each_reading_once(const Lines& lines) {
    for (const char* quantity : {"Temperature:", "Velocity:"}) {
        const std::vector<double> seen = values(lines, quantity);
        ASSERT_FALSE(seen.empty()) << quantity;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            ASSERT_EQ(seen[i], static_cast<double>(i + 1)) << quantity << " reading " << i;
        }
    }
}

class SecondSubscriber : public ::testing::Test, protected Rig {
protected:
    void SetUp() override {
        start_bus();
        start_sim(std::string(base_scenario) + rules);
        start_gustwick();
        other.emplace(dbus::Connection::at_address(bus_address()));
    }

    // BlueZ answers Connect once the link is up and resolves the services
    // after it: the other program waits for them, as any client must.
    bool other_sees_services_resolved() {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            dbus::Message get = other->new_method_call("org.bluez", device_path,
                                                       "org.freedesktop.DBus.Properties", "Get");
            get.append(std::string("org.bluez.Device1"), std::string("ServicesResolved"));
            try {
                dbus::Message reply = other->call(get, 5s);
                const auto value = reply.read<dbus::Variant>();
                if (value.as<bool>().value_or(false)) return true;
            } catch (const dbus::Error&) {
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool wait_velocities(int n) {
        return gustwick->wait_for([n](const Lines& l) { return count_prefix(l, "Velocity:") >= n; },
                                  15s);
    }

    // Scenario lines on top of the common ones.
    std::string rules;
};

// Gustwick first: its session is acquired, and BlueZ refuses the other
// program's StartNotify while it lasts.
TEST_F(SecondSubscriber, ComingAfterGustwickDoublesNothing) {
    ASSERT_TRUE(wait_velocities(5));
    EXPECT_EQ(other_tries(notify_path, "org.bluez.GattCharacteristic1", "StartNotify"),
              "org.bluez.Error.NotPermitted: Notify acquired");
    ASSERT_TRUE(wait_velocities(30));
    expect_each_reading_once(gustwick->lines());
    EXPECT_NE(read_file(sim_log()).find(" reply AcquireNotify " + std::string(notify_path)),
              std::string::npos);
}

// The other program first: it connects the instrument and subscribes
// during gustwick's pause before connecting. BlueZ then refuses
// AcquireNotify, and a StartNotify of gustwick's would double every
// reading; gustwick hears the other session's signals instead, and takes a
// session of its own when that one ends.
TEST_F(SecondSubscriber, ComingBeforeGustwickDoublesNothing) {
    ASSERT_TRUE(
        gustwick->wait_for([](const Lines& l) { return count_prefix(l, "Found:") >= 1; }, 10s));
    EXPECT_EQ(other_tries(device_path, "org.bluez.Device1", "Connect"), "ok");
    ASSERT_TRUE(other_sees_services_resolved());
    EXPECT_EQ(other_tries(notify_path, "org.bluez.GattCharacteristic1", "StartNotify"), "ok");
    ASSERT_TRUE(wait_velocities(20));
    const std::string log = read_file(sim_log());
    EXPECT_NE(log.find(" error AcquireNotify " + std::string(notify_path) +
                       " org.bluez.Error.InProgress "),
              std::string::npos);
    EXPECT_EQ(log.find(" reply AcquireNotify "), std::string::npos);

    EXPECT_EQ(other_tries(notify_path, "org.bluez.GattCharacteristic1", "StopNotify"), "ok");
    ASSERT_TRUE(wait_velocities(40));
    expect_each_reading_once(gustwick->lines());
    EXPECT_NE(read_file(sim_log()).find(" reply AcquireNotify " + std::string(notify_path)),
              std::string::npos);
}

// The other program subscribes while gustwick's AcquireNotify waits in
// BlueZ (held 1 s here), and its subscription takes 1.5 s to be set up (its
// CCC write): BlueZ counts that session from the call on and refuses
// AcquireNotify, although Notifying is still false; gustwick hears the
// other session's signals once it runs.
class SlowSecondSubscription : public SecondSubscriber {
protected:
    SlowSecondSubscription() {
        rules = "delay AcquireNotify 1.0 at 1\ndelay StartNotify 1.5 at 1\n";
    }
};

TEST_F(SlowSecondSubscription, SubscribingWhileGustwickConnectsDoublesNothing) {
    const auto deadline = Clock::now() + 15s;
    while (read_file(sim_log()).find(" call AcquireNotify ") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << "gustwick never asked for notifications";
        std::this_thread::sleep_for(10ms);
    }
    dbus::Message call = other->new_method_call("org.bluez", notify_path,
                                                "org.bluez.GattCharacteristic1", "StartNotify");
    const dbus::Slot pending = other->call_async(
        call, [](dbus::Message&) {}, 10s);
    other->flush();
    ASSERT_TRUE(wait_velocities(20));
    const std::string log = read_file(sim_log());
    const auto refused = log.find(" error AcquireNotify " + std::string(notify_path) +
                                  " org.bluez.Error.InProgress ");
    const auto subscribed = log.find(" reply StartNotify " + std::string(notify_path));
    ASSERT_NE(refused, std::string::npos);
    ASSERT_NE(subscribed, std::string::npos);
    EXPECT_LT(refused, subscribed);
    EXPECT_EQ(log.find(" reply AcquireNotify "), std::string::npos);
    expect_each_reading_once(gustwick->lines());
}

}  // namespace
}  // namespace gustwick::e2e
