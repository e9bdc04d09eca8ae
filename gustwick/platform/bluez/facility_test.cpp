// The BlueZ facility against a private dbus-daemon and a fake org.bluez,
// driven as the device cycle drives it.
#include "gustwick/platform/bluez/facility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/platform/platform_facility.h"
#include "tests/fakes/fake_bluez.h"
#include "tests/fakes/private_bus.h"

namespace gustwick::platform::bluez {
namespace {

using testing::AfterConnect;
using testing::fake_char_uuid;
using testing::fake_notify_uuid;
using testing::FakeBluez;
using testing::FakeDevice;
using testing::PrivateBus;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Object paths double as device ids: a DeviceHandle carries the path itself, and a device's path
// begins with that of its adapter. That prefix is what tells a device on hci0 from one on hci1.
constexpr const char* hci0 = "/org/bluez/hci0";
constexpr const char* hci1 = "/org/bluez/hci1";
constexpr const char* dev1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* dev2 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
// The text a wait or an operation fails with once the fake gives up its bus name. Two tests
// compare it exactly.
constexpr const char* lost_bluez = "BlueZ (org.bluez) left the system bus";

// Limits no healthy test comes near, even under sanitizers on busy cores.
BluezTimeouts test_timeouts() {
    // The limits of whole seconds should not run out in a passing test, while the delays in
    // milliseconds are really waited for and are kept short so that the retry tests finish
    // quickly.
    BluezTimeouts timeouts;
    timeouts.setup = std::chrono::seconds(5);
    timeouts.discovery = std::chrono::seconds(5);
    timeouts.connect = std::chrono::seconds(5);
    timeouts.connect_retry_delay = std::chrono::milliseconds(20);
    timeouts.discovery_settle = std::chrono::milliseconds(50);
    timeouts.discovery_retry_delay = std::chrono::milliseconds(20);
    timeouts.services_resolved = std::chrono::seconds(5);
    timeouts.notify = std::chrono::seconds(5);
    timeouts.write = std::chrono::seconds(5);
    timeouts.disconnect = std::chrono::seconds(5);
    return timeouts;
}

// For the rows that test a timeout: short enough to run it out quickly.
BluezTimeouts timeout_row_limits() {
    BluezTimeouts timeouts = test_timeouts();
    // The connect limit shows up in a failure text: 500 ms is reported as "within 0.5 s" in
    // ConnectFailuresAreReportedWithTheirCause, so the two have to change together.
    timeouts.connect = std::chrono::milliseconds(500);
    timeouts.services_resolved = std::chrono::milliseconds(300);
    return timeouts;
}

// One scan report, reduced to what the tests compare. The optionals keep "no name" and "no RSSI"
// apart from an empty name or a zero reading, and the defaulted comparison lets whole vectors be
// checked at once.
struct Advertisement {
    std::optional<std::string> name;
    std::string id;
    std::optional<std::int16_t> rssi;
    bool operator==(const Advertisement&) const = default;
};

// GoogleTest finds this operator by argument lookup and uses it when a comparison fails; without
// it the message would show raw bytes. It has to stay in the same namespace as Advertisement.
std::ostream& operator<<(std::ostream& out, const Advertisement& a) {
    return out << a.name.value_or("<none>") << " " << a.id << " "
               << (a.rssi ? std::to_string(*a.rssi) : "<none>");
}

struct Notification {
    std::string uuid;
    Bytes value;
    bool operator==(const Notification&) const = default;
};

// Turns the outcome into a string, so that a table row can hold either a failure text or "<no
// failure>". Just BleFailure is caught: an exception of another type passes through and fails the
// test, or reaches an EXPECT_THROW around it.
std::string failure_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const BleFailure& failure) {
        return failure.what();
    }
    return "<no failure>";
}

// The calls the fake received whose text starts with one of `methods`.
Strings only(const Strings& calls, std::initializer_list<const char*> methods) {
    Strings kept;
    for (const auto& call : calls) {
        for (const char* method : methods) {
            // The added space makes the whole method name match, not just a beginning of it. The
            // calls keep the order in which the fake got them, across all the methods asked for,
            // so the result can be used to check order as well as number.
            if (call.starts_with(std::string(method) + " ")) kept.push_back(call);
        }
    }
    return kept;
}

// Holds a bus daemon, a fake org.bluez on it and the facility under test, along with the vectors
// into which the scan and link callbacks write. The test body has to call into the facility for
// signals to be dispatched, which is why the tests wait with eventually() or pause() and do not
// sleep.
class FacilityTest : public ::testing::Test {
protected:
    // The address is declared before the fake, so it is already set when the fake's constructor
    // receives it. Tests start with hci0 present and powered, and with no devices.
    FacilityTest() : address(daemon.address()), fake(std::make_unique<FakeBluez>(address)) {
        fake->add_adapter(hci0, true);
    }

    std::unique_ptr<BluezFacility> make_facility(BluezTimeouts timeouts = test_timeouts()) {
        // The lambda reads the address when a connection is made, not when the facility is built.
        // A test can therefore point an existing facility at another daemon by assigning to
        // `address`.
        return std::make_unique<BluezFacility>(
            [this] { return dbus::Connection::at_address(address); }, timeouts);
    }

    // Lets the facility dispatch until `done`, for at most a few seconds.
    bool eventually(const std::function<bool()>& done) {
        // The condition is tested before any dispatching, so one that already holds returns at
        // once. A BleFailure thrown by pause() is not caught here and leaves through the caller.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            facility->pause(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::unique_ptr<Scan> scan_collecting() {
        // The callback holds a pointer to the fixture and appends in order of arrival. It does not
        // clear the vector, so a test that scans twice has to do that itself between the scans.
        return facility->start_scan(
            [this](const DeviceHandle& device, const AdvertisementData& data) {
                advertisements.push_back({device.name, device.id, data.rssi});
            });
    }

    // Connects to `device` and enables NOTIFY notifications into `notifications`.
    std::unique_ptr<Link> open_link(const std::string& device) {
        // The handle has no name, so connecting has to work from the object path alone.
        auto link = facility->connect({std::nullopt, device});
        link->enable_notifications(fake_notify_uuid, [this](std::string_view uuid, ByteView value) {
            // Both arguments are views, so their contents are copied into the Notification before
            // the callback returns.
            notifications.push_back({std::string(uuid), Bytes(value.begin(), value.end())});
        });
        return link;
    }

    void restart_fake() {
        // The old fake has to go first: a plain assignment would build the new one while the old
        // one still owned the org.bluez name. The new fake also starts with an empty call log and
        // without the failures scripted before.
        fake.reset();
        fake = std::make_unique<FakeBluez>(address);
        fake->add_adapter(hci0, true);
        fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // facility goes while the vectors, the fake and the daemon it may still use are alive.
    PrivateBus daemon;
    std::string address;
    std::unique_ptr<FakeBluez> fake;
    std::vector<Advertisement> advertisements;
    std::vector<Notification> notifications;
    // Built last, through the same lambda as later facilities, and replaced by tests that need
    // other limits or a facility that has seen nothing yet.
    std::unique_ptr<BluezFacility> facility = make_facility();
};

TEST_F(FacilityTest, ScanSetsTheFilterStartsDiscoveryAndReportsAdvertisements) {
    auto scan = scan_collecting();
    // Checked without waiting: both calls must have reached the fake by the time start_scan
    // returns, the filter ahead of the start.
    EXPECT_EQ(only(fake->calls(), {"SetDiscoveryFilter", "StartDiscovery"}),
              (Strings{"SetDiscoveryFilter /org/bluez/hci0 DuplicateData=b:true RSSI=n:-127 "
                       "Transport=s:le",
                       "StartDiscovery /org/bluez/hci0"}));

    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});  // InterfacesAdded
    ASSERT_TRUE(eventually([&] { return advertisements.size() == 1; }));
    // The device is known by now and just its RSSI changes, yet the report expected below carries
    // the name as well, which has to come from what was learned when the device was added.
    fake->advertise(dev1, -50);  // PropertiesChanged(RSSI)
    ASSERT_TRUE(eventually([&] { return advertisements.size() == 2; }));
    // A nameless device is reported without a name, never with its Alias.
    fake->add_device({dev2, std::nullopt, std::int16_t{-80}});
    ASSERT_TRUE(eventually([&] { return advertisements.size() == 3; }));
    EXPECT_EQ(advertisements,
              (std::vector<Advertisement>{
                  {"T410i 01", dev1, -60}, {"T410i 01", dev1, -50}, {std::nullopt, dev2, -80}}));

    scan->stop();
    EXPECT_EQ(only(fake->calls(), {"StopDiscovery"}), Strings{"StopDiscovery /org/bluez/hci0"});
    fake->advertise(dev1, -40);
    // An absence can't be waited for, so the loop runs for 100 ms to give a late report the chance
    // to show up.
    facility->pause(std::chrono::milliseconds(100));
    EXPECT_EQ(advertisements.size(), 3u);  // nothing after stop
}

TEST_F(FacilityTest, OnlyAdvertisingDataOfDevicesOnTheScanningAdapterCounts) {
    // Both adapters are powered, and the scan is expected on hci0. The device under hci1 is there
    // to prove that its signals are not counted.
    fake->add_adapter(hci1, true);
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    fake->add_device({std::string(hci1) + "/dev_01", "T410i other", std::int16_t{-60}});
    auto scan = scan_collecting();
    // One property change and whether it counts as an advertisement. Connected and Alias can
    // change without the device being on the air, so they must not count.
    struct Case {
        const char* path;
        const char* property;
        dbus::Variant value;
        bool counts;
    };
    const Case cases[] = {
        {dev1, "RSSI", dbus::Variant(std::int16_t{-61}), true},
        {dev1, "ManufacturerData",
         dbus::Variant(std::map<std::uint16_t, dbus::Variant>{{0x004c, dbus::Variant(Bytes{1})}}),
         true},
        {dev1, "ServiceData",
         dbus::Variant(std::map<std::string, dbus::Variant>{{"fff0", dbus::Variant(Bytes{2})}}),
         true},
        {dev1, "Name", dbus::Variant(std::string("T410i 01")), true},
        {dev1, "Connected", dbus::Variant(false), false},
        {dev1, "Alias", dbus::Variant(std::string("T410i alias")), false},
        {"/org/bluez/hci1/dev_01", "RSSI", dbus::Variant(std::int16_t{-61}), false},
    };
    // Each round lowers the marker before using it, so the first case sends -101 and the seventh
    // -107. None of these equals the -60 or -61 used elsewhere in the test, which makes the
    // marker's report unmistakable.
    std::int16_t marker = -100;
    for (const auto& c : cases) {
        advertisements.clear();
        // Sent ahead of the marker from the same fake. D-Bus keeps the order of messages from one
        // sender, so once the marker is reported, the change under test has been handled too.
        fake->emit_properties_changed(c.path, "org.bluez.Device1", {{c.property, c.value}});
        // An advertisement that always counts, with an RSSI seen only here.
        fake->advertise(dev1, --marker);
        ASSERT_TRUE(eventually([&] {
            return !advertisements.empty() && advertisements.back().rssi == marker;
        })) << c.property;
        // A change that counts gives two reports, its own and the marker's; one that doesn't
        // leaves just the marker's. This way a "no report" case needs no fixed waiting time.
        EXPECT_EQ(advertisements.size(), c.counts ? 2u : 1u) << c.path << " " << c.property;
    }
}

TEST_F(FacilityTest, DeviceKnownFromAnEarlierScanIsFoundWhenItAdvertisesAgain) {
    // Added before the facility's first operation, so the device is already in the object tree
    // when the scan begins and is not announced by a signal.
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    {
        auto first = scan_collecting();
        fake->advertise(dev1, -55);
        ASSERT_TRUE(eventually([&] { return advertisements.size() == 1; }));
        // The first scan is stopped and, at the end of the block, destroyed before the second one
        // begins on the same facility.
        first->stop();
    }
    advertisements.clear();
    auto second = scan_collecting();  // no InterfacesAdded this time
    // Gives the second scan time to report the device wrongly. Being known, with an RSSI from
    // earlier, is not enough: without a new advertisement the device may be long out of range.
    facility->pause(std::chrono::milliseconds(50));
    EXPECT_TRUE(advertisements.empty());
    fake->advertise(dev1, -54);
    ASSERT_TRUE(eventually([&] { return advertisements.size() == 1; }));
    EXPECT_EQ(advertisements[0], (Advertisement{"T410i 01", dev1, -54}));
}

TEST_F(FacilityTest, DiscoveryThatStopsByItselfIsStartedAgain) {
    auto scan = scan_collecting();
    // Makes the adapter announce that it is no longer discovering, although nobody called
    // StopDiscovery and the scan is still open.
    fake->set_discovering(hci0, false);
    ASSERT_TRUE(eventually([&] { return only(fake->calls(), {"StartDiscovery"}).size() == 2; }));
    // The restart repeats both steps, so the filter is set a second time too and not just
    // discovery started.
    EXPECT_EQ(only(fake->calls(), {"SetDiscoveryFilter"}).size(), 2u);
    // It keeps scanning: advertisements still arrive.
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    EXPECT_TRUE(eventually([&] { return advertisements.size() == 1; }));
}

TEST_F(FacilityTest, RestartRefusedByBlueZFailsTheScanWait) {
    auto scan = scan_collecting();
    // Scripted after the scan has started, so that the refusal meets the restart and not the first
    // StartDiscovery.
    fake->fail("StartDiscovery", "org.bluez.Error.NotReady", "Resource Not Ready");
    fake->set_discovering(hci0, false);
    // The condition can't become true, so the wait can end just by throwing. The text is the D-Bus
    // error name, a colon and the message.
    EXPECT_EQ(failure_of([&] { facility->wait_until([] { return false; }); }),
              "org.bluez.Error.NotReady: Resource Not Ready");
}

// Uses no fixture, because FacilityTest adds hci0 in its constructor and these rows need full
// control over which adapters exist.
TEST(FacilityAdapterTest, ScansOnTheFirstPoweredAdapterHci0First) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> adapters;  // path, powered
        // Compared with `outcome`, which is an adapter path if discovery started and the failure
        // text if it did not.
        const char* scanning;                                // or the failure
    };
    // The rows add adapters out of order on purpose. In "both on" hci1 comes first, and in "hci0
    // absent" hci2 comes before hci1, so picking the first one added would give the wrong answer.
    const Case cases[] = {
        {"none", {}, "No Bluetooth adapter found"},
        {"hci0 off", {{hci0, false}}, "Bluetooth adapter hci0 is powered off"},
        {"all off", {{hci1, false}, {hci0, false}}, "Bluetooth adapter hci0 is powered off"},
        {"hci0 off, hci1 on", {{hci0, false}, {hci1, true}}, hci1},
        {"both on", {{hci1, true}, {hci0, true}}, hci0},
        {"hci0 absent", {{"/org/bluez/hci2", true}, {hci1, true}}, hci1},
    };
    for (const auto& c : cases) {
        // A new daemon, fake and facility for each row, declared in this order so that the
        // facility is destroyed first and the daemon last.
        PrivateBus daemon;
        FakeBluez fake(daemon.address());
        for (const auto& [path, powered] : c.adapters) fake.add_adapter(path, powered);
        BluezFacility facility([&] { return dbus::Connection::at_address(daemon.address()); },
                               test_timeouts());
        std::string outcome;
        try {
            auto scan = facility.start_scan([](const DeviceHandle&, const AdvertisementData&) {});
            const auto started = only(fake.calls(), {"StartDiscovery"});
            // "StartDiscovery " is 15 characters long with its space, so what remains of
            // "StartDiscovery /org/bluez/hci1" is the adapter path.
            outcome = started.empty() ? "<not started>" : started[0].substr(15);
        } catch (const BleFailure& failure) {
            outcome = failure.what();
        }
        EXPECT_EQ(outcome, c.scanning) << c.name;
    }
}

TEST_F(FacilityTest, LinkNotifiesWritesAndClosesInBlueZsOrder) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    // The second device is there for the link opened after the first one is closed, further down.
    fake->add_device({dev2, "T410i 02", std::nullopt});
    auto link = open_link(dev1);
    const std::string notify_path = FakeBluez::notify_path(dev1);
    const std::string char_path = FakeBluez::char_path(dev1);

    fake->notify(notify_path, {0x01, 0x02});
    fake->notify(notify_path, {0x03});
    ASSERT_TRUE(eventually([&] { return notifications.size() == 2; }));
    EXPECT_EQ(notifications, (std::vector<Notification>{{fake_notify_uuid, {0x01, 0x02}},
                                                        {fake_notify_uuid, {0x03}}}));

    // The log shows the value in hex, so the bytes 0xaa 0x01 appear as "aa01". Two different
    // frames make a swapped or repeated write visible.
    const Bytes frame1{0xaa, 0x01}, frame2{0xaa, 0x02};
    link->write(fake_char_uuid, frame1);
    link->write(fake_char_uuid, frame2);
    link->close();
    // The acquired session ends with its socket: no StopNotify.
    EXPECT_EQ(only(fake->calls(), {"Connect", "AcquireNotify", "StartNotify", "WriteValue",
                                   "StopNotify", "Disconnect"}),
              (Strings{"Connect " + std::string(dev1), "AcquireNotify " + notify_path,
                       "WriteValue " + char_path + " aa01 type=s:request",
                       "WriteValue " + char_path + " aa02 type=s:request",
                       "Disconnect " + std::string(dev1)}));

    // Nothing of this link reaches anyone after close.
    auto next = open_link(dev2);
    // Cleared after the second link is open, so that what is collected from here on is either the
    // new link's 0x07 or something that wrongly came through the closed one.
    notifications.clear();
    // Sent on the closed link's characteristic. If its callback were still registered, 0xee would
    // appear in the list next to or instead of 0x07.
    fake->emit_properties_changed(notify_path, "org.bluez.GattCharacteristic1",
                                  {{"Value", dbus::Variant(Bytes{0xee})}});
    fake->notify(FakeBluez::notify_path(dev2), {0x07});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));
    EXPECT_EQ(notifications, (std::vector<Notification>{{fake_notify_uuid, {0x07}}}));
}

TEST_F(FacilityTest, WriteTypeFollowsTheCharacteristicsFlags) {
    struct Case {
        Strings flags;
        const char* type;
    };
    // With both flags present the acknowledged write wins, whatever their order in the list. A
    // characteristic with neither flag gets "request" too, so "command" is used just where writing
    // without response is the sole choice.
    const Case cases[] = {
        {{"write"}, "request"},
        {{"write-without-response"}, "command"},
        {{"write-without-response", "write"}, "request"},
        {{"read"}, "request"},
    };
    auto device_for = [](std::size_t n) {
        return std::string(hci0) + "/dev_0" + std::to_string(n);
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        // The fourth value says that the device is not connected, so each connect below has to
        // make a link of its own; the fifth holds the flags of the characteristic that gets
        // written.
        fake->add_device({device_for(n), "T410i", std::nullopt, false, cases[n].flags});
    }
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        const std::string device = device_for(n);
        auto link = facility->connect({"T410i", device});
        link->write(fake_char_uuid, Bytes{0x01});
        link->close();
        // The log grows over the rows, so the last WriteValue is the one made in this row.
        const auto writes = only(fake->calls(), {"WriteValue"});
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(),
                  "WriteValue " + FakeBluez::char_path(device) + " 01 type=s:" + c.type);
    }
}

TEST_F(FacilityTest, ConnectFailuresAreReportedWithTheirCause) {
    struct Case {
        const char* name;
        std::function<void(FakeBluez&)> script;
        std::string failure;
        // Counts every attempt, the failed ones included. With InProgress scripted twice, the
        // third Connect succeeds, which gives 3.
        std::size_t connect_calls;
        // In the rows that succeed, the one Disconnect comes from close(). In the rows that fail
        // it shows whether the facility cleaned up: 0 where Connect was refused with an error, 1
        // where it went unanswered or had already succeeded.
        std::size_t disconnect_calls;
        // Picks the short limits for rows that end when a limit runs out. The other rows keep the
        // long ones, so a busy machine can't turn their result into a timeout.
        bool runs_out_a_limit = false;
    };
    const Case cases[] = {
        {"BlueZ refuses",
         [](FakeBluez& f) { f.fail("Connect", "org.bluez.Error.Failed", "Input/output error"); },
         "org.bluez.Error.Failed: Input/output error", 1, 0},
        {"aborted once, then connected",
         [](FakeBluez& f) {
             f.fail("Connect", "org.bluez.Error.Failed", "le-connection-abort-by-local");
         },
         "<no failure>", 2, 1},
        {"aborted as BlueZ 5.53 to 5.61 say it, then connected",
         [](FakeBluez& f) {
             f.fail("Connect", "org.bluez.Error.Failed", "Software caused connection abort");
         },
         "<no failure>", 2, 1},
        // The link dropped, or a Disconnect came, while Connect waited.
        {"cancelled once, then connected",
         [](FakeBluez& f) {
             f.fail("Connect", "org.bluez.Error.Failed", "br-connection-canceled");
         },
         "<no failure>", 2, 1},
        // Another attempt is pending (a killed run's): waited out.
        {"another attempt pending, then connected",
         [](FakeBluez& f) { f.fail("Connect", "org.bluez.Error.InProgress", "In Progress", 2); },
         "<no failure>", 3, 1},
        {"kernel still holds an earlier attempt (BlueZ 5.66), then connected",
         [](FakeBluez& f) {
             f.fail("Connect", "org.bluez.Error.Failed", "Operation already in progress");
         },
         "<no failure>", 2, 1},
        {"aborted every time",
         [](FakeBluez& f) {
             // Three aborts use up the attempts: the third one's error is passed on and there is
             // no fourth Connect. A single abort, as in the rows above, stays hidden from the
             // caller.
             f.fail("Connect", "org.bluez.Error.Failed", "le-connection-abort-by-local", 3);
         },
         "org.bluez.Error.Failed: le-connection-abort-by-local", 3, 0},
        {"no answer: the attempt is cancelled", [](FakeBluez& f) { f.hang("Connect"); },
         "org.freedesktop.DBus.Error.NoReply: Connect did not answer within 0.5 s", 1, 1, true},
        // Disconnect is asked for all the same: a link we opened may be up
        // even when Connected says otherwise.
        {"link lost while resolving",
         [](FakeBluez& f) { f.set_after_connect(AfterConnect::drop_link); },
         std::string("Device ") + dev1 + " disconnected before its services were resolved", 1, 1},
        {"services never resolved",
         [](FakeBluez& f) { f.set_after_connect(AfterConnect::nothing); },
         std::string("Timed out waiting for the services of ") + dev1, 1, 1, true},
    };
    for (const auto& c : cases) {
        // Every row gets a new fake and a new facility, so the call counts start from zero and no
        // scripted failure or remembered device carries over.
        restart_fake();
        facility = make_facility(c.runs_out_a_limit ? timeout_row_limits() : test_timeouts());
        c.script(*fake);
        EXPECT_EQ(failure_of([&] {
                      // close() runs inside the same check, so a link that opens but fails to
                      // close doesn't pass as "<no failure>".
                      facility->connect({"T410i 01", dev1})->close();
                  }),
                  c.failure)
            << c.name;
        EXPECT_EQ(only(fake->calls(), {"Connect"}).size(), c.connect_calls) << c.name;
        EXPECT_EQ(only(fake->calls(), {"Disconnect"}).size(), c.disconnect_calls) << c.name;
    }
}

TEST_F(FacilityTest, DeviceObjectRemovedWhileResolvingFailsAtOnce) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    // Connect succeeds but the services are not resolved, which keeps connect() waiting until the
    // device is removed.
    fake->set_after_connect(AfterConnect::nothing);
    facility =
        std::make_unique<BluezFacility>([this] { return dbus::Connection::at_address(address); },
                                        [] {
                                            auto timeouts = test_timeouts();
                                            // Far longer than the test should take, so that the
                                            // removal and not this limit has to be what ends the
                                            // wait.
                                            timeouts.services_resolved = std::chrono::seconds(30);
                                            return timeouts;
                                        }());
    // connect() blocks the test's own thread, so the removal has to come from another one. Waiting
    // for the second call makes sure that Connect has arrived; the facility is new, so reading the
    // object tree is its first call.
    std::thread remover([this] {
        if (fake->wait_for_calls(2)) fake->remove_device(dev1);  // GetManagedObjects, Connect
    });
    const auto start = Clock::now();
    EXPECT_EQ(failure_of([&] {
                  facility->connect({"T410i 01", dev1});
              }),
              std::string("Device ") + dev1 + " was removed while connecting");
    remover.join();
    // Ten seconds leave room for a slow machine and still lie well below the 30 s limit.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not the 30 s bound
}

TEST_F(FacilityTest, UnknownDeviceIsAFailure) {
    EXPECT_EQ(failure_of([&] {
                  facility->connect({"T410i", dev1});
              }),
              std::string("Device ") + dev1 + " is not known to BlueZ");
    EXPECT_EQ(failure_of([&] {
                  // Spaces and the missing leading slash make this an invalid D-Bus object path.
                  // It has to give the same kind of failure as an unknown device, not an error
                  // from the D-Bus library.
                  facility->connect({"T410i", "not a path"});
              }),
              "Device not a path is not known to BlueZ");
}

TEST_F(FacilityTest, DeviceLeftConnectedIsReportedByTheScanAndTakenOver) {
    // Connected and without an RSSI, as a device is when an earlier run ended without closing its
    // link. A connected device may not advertise, so waiting for an advertisement could last
    // forever.
    fake->add_device({dev1, "T410i 01", std::nullopt, /*connected=*/true});
    {
        auto scan = scan_collecting();
        ASSERT_TRUE(eventually([&] { return advertisements.size() == 1; }));
        // The report has no RSSI, because none was received; the facility must not make up a
        // value.
        EXPECT_EQ(advertisements[0], (Advertisement{"T410i 01", dev1, std::nullopt}));
        scan->stop();
    }
    auto link = open_link(dev1);
    // The existing link is used as it is, without a Connect call.
    EXPECT_TRUE(only(fake->calls(), {"Connect"}).empty());
    fake->notify(FakeBluez::notify_path(dev1), {0x09});
    EXPECT_TRUE(eventually([&] { return notifications.size() == 1; }));
    link->close();
    // Having taken the link over, the facility also ends it, as it would one it had opened itself.
    EXPECT_EQ(only(fake->calls(), {"Disconnect"}).size(), 1u);
}

TEST_F(FacilityTest, MissingCharacteristicIsAFailureNamingTheUuid) {
    facility = make_facility(timeout_row_limits());  // each lookup waits out the services limit
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto link = facility->connect({"T410i 01", dev1});
    // Well formed but not offered by the fake, so the lookup itself fails and not the parsing of
    // the UUID.
    const std::string missing = "0000abcd-0000-1000-8000-00805f9b34fb";
    const std::string expected = "Characteristic " + missing + " not found on " + dev1;
    EXPECT_EQ(failure_of([&] { link->enable_notifications(missing, [](auto, auto) {}); }),
              expected);
    // Writing and subscribing share the same failure text, so `expected` serves for both.
    EXPECT_EQ(failure_of([&] { link->write(missing, Bytes{1}); }), expected);
    // UUIDs compare without regard to case.
    std::string upper = fake_char_uuid;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(failure_of([&] { link->write(upper, Bytes{1}); }), "<no failure>");
}

TEST_F(FacilityTest, ForgedValueSentDirectlyToTheFacilityIsIgnored) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto link = open_link(dev1);
    // The link has just been opened, so the last caller is the facility's connection. Its bus name
    // is needed to address the forged signal to it directly.
    const std::string facility_name = fake->last_caller();  // StartNotify's sender
    ASSERT_FALSE(facility_name.empty());

    // A second connection to the same daemon, with a bus name of its own. The path, interface and
    // contents of the signal all look right; its sender alone gives it away.
    auto forger = dbus::Connection::at_address(address);
    auto signal = forger.new_signal(FakeBluez::notify_path(dev1), "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged");
    // With a destination set, the daemon delivers the signal to that connection whether or not a
    // match rule asked for it. Match rules alone therefore don't keep it out, and the sender has
    // to be checked on receipt.
    signal.set_destination(facility_name);
    // PropertiesChanged carries the interface name, the changed properties and the names of
    // invalidated ones. The last list is empty but has to be there for the signature to match.
    signal << std::string("org.bluez.GattCharacteristic1")
           << std::map<std::string, dbus::Variant>{{"Value", dbus::Variant(Bytes{0x66, 0x66})}}
           << Strings{};
    forger.send(signal);
    // The call waits for the daemon's reply, and the daemon handles one connection's messages in
    // order, so the signal sent before it has been dealt with by then.
    forger.request_name("org.example.Forger");  // the daemon has routed the signal

    fake->notify(FakeBluez::notify_path(dev1), {0x01});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));
    // Goes on dispatching after the genuine value has arrived, so that a forged one delivered
    // later would still be counted.
    facility->pause(std::chrono::milliseconds(50));
    EXPECT_EQ(notifications, (std::vector<Notification>{{fake_notify_uuid, {0x01}}}));
}

TEST_F(FacilityTest, BlueZLeavingFailsTheWaitAndTheNextPassWorksWhenItIsBack) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    {
        auto link = open_link(dev1);
        fake->release_name();
        // Asks for 5 s but must end early with the failure: with a link open, BlueZ going away
        // means that its readings have stopped.
        EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::seconds(5)); }), lost_bluez);
        // The cycle drops the link: nothing to say to a BlueZ that is gone.
    }
    facility->pause(std::chrono::milliseconds(20));  // nothing open: a plain pause

    // While org.bluez has no owner, a pass fails at once.
    EXPECT_TRUE(failure_of([&] {
                    // Just the error name is compared, since the text after it is the daemon's own
                    // wording.
                    scan_collecting();
                }).starts_with("org.freedesktop.DBus.Error.NameHasNoOwner: "));

    restart_fake();
    // The same facility as before, not a new one, so it has to drop what it knew of the old BlueZ
    // and read the new one's objects.
    auto scan = scan_collecting();
    fake->advertise(dev1, -50);
    ASSERT_TRUE(eventually([&] { return advertisements.size() == 1; }));
    scan->stop();
    auto link = open_link(dev1);
    link->write(fake_char_uuid, Bytes{0x01});
    link->close();
    // The new fake's log holds nothing from before the restart, so three calls mean one of each
    // kind.
    EXPECT_EQ(only(fake->calls(), {"Connect", "WriteValue", "Disconnect"}).size(), 3u);
}

TEST_F(FacilityTest, BlueZLeavingDuringAnOperationFailsThatOperation) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto link = open_link(dev1);
    // The fake leaves the bus when the write reaches it, so the facility is waiting for an answer
    // that can't come. The failure has to name the loss of BlueZ and not a plain missing reply.
    fake->vanish_on("WriteValue");
    EXPECT_EQ(failure_of([&] { link->write(fake_char_uuid, Bytes{0x01}); }), lost_bluez);
    // Reported once: the cycle's following pauses do not fail again.
    link.reset();
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::milliseconds(20)); }), "<no failure>");
}

TEST_F(FacilityTest, DroppedBusConnectionFailsTheScanWaitAndTheNextPassReconnects) {
    auto scan = scan_collecting();
    daemon.kill();
    // The fake's connection died with the daemon, so the fake is dropped too before the wait is
    // checked.
    fake.reset();
    EXPECT_EQ(failure_of([&] { facility->wait_until([] { return false; }); }),
              "The connection to the system bus was lost");
    // Destroying a scan whose bus is gone must not throw, though there is no one left to send
    // StopDiscovery to.
    scan.reset();

    PrivateBus second;
    // The facility's lambda reads this member at its next connection, and restart_fake() uses it
    // as well, so both end up on the second bus.
    address = second.address();
    restart_fake();
    auto again = scan_collecting();
    fake->advertise(dev1, -50);
    EXPECT_TRUE(eventually([&] { return advertisements.size() == 1; }));
    // `second` is a local and is destroyed before the fixture's members. The scan and the fake use
    // its bus, so they are let go of here first.
    again.reset();
    fake.reset();  // before `second` goes
}

TEST_F(FacilityTest, UnreachableSystemBusIsAFailureAndTheNextPassTriesAgain) {
    testing::SystemBusAddress system_bus("unix:path=/nonexistent/gustwick-test-bus");
    // This one finds the system bus by itself and isn't given a connection, so the address has to
    // be replaced for the test.
    auto platform = make_platform_facility();
    const auto scan = [&] {
        platform->start_scan([](const DeviceHandle&, const AdvertisementData&) {})->stop();
    };
    // The rest of the text is the reason for the failed connection, which can differ between
    // systems.
    EXPECT_TRUE(failure_of(scan).starts_with("Cannot connect to the system bus: "));
    // Now points to the fixture's daemon, where the fake and its hci0 are waiting. The same
    // platform object is used again, so the first failure must not have stuck to it.
    system_bus.set(address);
    EXPECT_EQ(failure_of(scan), "<no failure>");
}

TEST_F(FacilityTest, CloseToleratesADeviceThatIsAlreadyGone) {
    struct Case {
        const char* name;
        // Runs while the link is open, to change what close() will find or how BlueZ will answer
        // it.
        std::function<void(FakeBluez&)> before_close;
        std::size_t disconnect_calls;
        // StopNotify is sent just for a StartNotify session, so the row that has it refused must
        // first force that kind of session.
        bool start_notify = false;  // a BlueZ without AcquireNotify
    };
    const Case cases[] = {
        // Connected false does not prove the link down (BlueZ may never have
        // signalled it up), and Disconnect of a device that is not connected
        // succeeds: it is asked for.
        {"device dropped the link", [](FakeBluez& f) { f.drop_link(dev1); }, 1},
        {"BlueZ says not connected",
         [](FakeBluez& f) {
             f.fail("Disconnect", "org.bluez.Error.NotConnected", "Not Connected");
         },
         1},
        {"device object gone", [](FakeBluez& f) { f.remove_device(dev1); }, 0},
        {"StopNotify refused",
         [](FakeBluez& f) {
             f.fail("StopNotify", "org.bluez.Error.Failed", "No notify session started");
         },
         1, true},
    };
    for (const auto& c : cases) {
        restart_fake();
        facility = make_facility();
        if (c.start_notify) {
            fake->fail("AcquireNotify", "org.freedesktop.DBus.Error.UnknownMethod",
                       "No such method");
        }
        auto link = open_link(dev1);
        c.before_close(*fake);
        // Lets the facility handle the signals from before_close, so that close() runs knowing
        // that the link or the device object is gone.
        facility->pause(std::chrono::milliseconds(20));
        EXPECT_EQ(failure_of([&] { link->close(); }), "<no failure>") << c.name;
        // A device whose object was removed gets no Disconnect, as there is nothing left to call
        // it on. A refused StopNotify must not keep Disconnect from being sent, since the link
        // would then stay up.
        EXPECT_EQ(only(fake->calls(), {"Disconnect"}).size(), c.disconnect_calls) << c.name;
    }
}

TEST_F(FacilityTest, CloseFailsOnAnUnexpectedDisconnectError) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto link = open_link(dev1);
    // Unlike NotConnected, which the test above shows to be tolerated, this error may mean that
    // the link is still up, so close() passes it on.
    fake->fail("Disconnect", "org.bluez.Error.Failed", "Operation failed");
    EXPECT_EQ(failure_of([&] { link->close(); }), "org.bluez.Error.Failed: Operation failed");
}

TEST_F(FacilityTest, DestroyingAnOpenScanOrLinkStopsOrClosesQuietly) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    // The scan is destroyed without stop(), so the StopDiscovery counted next comes from its
    // destructor.
    scan_collecting().reset();
    EXPECT_EQ(only(fake->calls(), {"StopDiscovery"}).size(), 1u);

    auto link = open_link(dev1);
    fake->fail("Disconnect", "org.bluez.Error.Failed", "Operation failed");
    // The same refusal makes close() throw, but an exception that leaves a destructor ends the
    // program by default, so here it has to be swallowed.
    EXPECT_NO_THROW(link.reset());
    EXPECT_EQ(only(fake->calls(), {"StopNotify", "Disconnect"}),
              (Strings{"Disconnect " + std::string(dev1)}));
    // The socket has to be closed even though Disconnect was refused, or the fake would still
    // count the session as acquired.
    EXPECT_FALSE(fake->notify_acquired(FakeBluez::notify_path(dev1)));

    // A StartNotify session is ended by StopNotify.
    fake->fail("AcquireNotify", "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    link = open_link(dev1);
    fake->fail("Disconnect", "org.bluez.Error.Failed", "Operation failed");
    EXPECT_NO_THROW(link.reset());
    // The log covers both links: the first left one Disconnect, the second StopNotify followed by
    // Disconnect. The session is ended before the link it runs over.
    EXPECT_EQ(
        only(fake->calls(), {"StopNotify", "Disconnect"}),
        (Strings{"Disconnect " + std::string(dev1), "StopNotify " + FakeBluez::notify_path(dev1),
                 "Disconnect " + std::string(dev1)}));
}

TEST_F(FacilityTest, SecondPassBehavesLikeTheFirst) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto pass = [&] {
        advertisements.clear();
        notifications.clear();
        // Marks the end of the log, so that the pass returns just its own calls; the log itself is
        // not cleared between passes.
        const auto before = fake->calls().size();
        auto scan = scan_collecting();
        fake->advertise(dev1, -50);
        EXPECT_TRUE(eventually([&] { return !advertisements.empty(); }));
        scan->stop();
        auto link = open_link(dev1);
        fake->notify(FakeBluez::notify_path(dev1), {0x05});
        EXPECT_TRUE(eventually([&] { return !notifications.empty(); }));
        link->write(fake_char_uuid, Bytes{0x01});
        link->close();
        // One copy is taken, so that both iterators below belong to the same vector even though
        // the fake's log may go on growing.
        const auto calls = fake->calls();
        return Strings(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    };
    // Not const, because its first entry is removed before the two passes are compared.
    Strings first = pass();
    const Strings second = pass();
    // The object tree is read once per connection to the bus, not per pass.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "GetManagedObjects /");
    first.erase(first.begin());
    // Apart from reading the object tree, both passes must make the same calls in the same order,
    // so nothing from the first pass may change the second.
    EXPECT_EQ(second, first);
    EXPECT_EQ(notifications, (std::vector<Notification>{{fake_notify_uuid, {0x05}}}));
}

TEST_F(FacilityTest, PauseDispatchesForItsWholeDuration) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto link = open_link(dev1);
    // Sent before the pause begins, so that there is something to dispatch early on. A pause that
    // returned after its first event would fall short of the 150 ms.
    fake->notify(FakeBluez::notify_path(dev1), {0x01});
    const auto start = Clock::now();
    facility->pause(std::chrono::milliseconds(150));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(notifications.size(), 1u);
}

TEST_F(FacilityTest, ExceptionFromTheCyclesCallbackComesOutOfTheWait) {
    // Throws a type that is not a BleFailure, to show that a defect in the callback is neither
    // swallowed by the dispatching nor turned into a Bluetooth failure.
    auto scan = facility->start_scan([](const DeviceHandle&, const AdvertisementData&) {
        throw std::logic_error("defect in the cycle");
    });
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    EXPECT_THROW(facility->wait_until([] { return false; }), std::logic_error);
}

TEST_F(FacilityTest, PlatformFacilityTouchesNothingUntilItsFirstOperation) {
    testing::SystemBusAddress system_bus(address);
    auto platform = make_platform_facility();
    // With no scan or link open, a pause has nothing to dispatch, so it must not open the bus
    // connection either.
    platform->pause(std::chrono::milliseconds(1));
    EXPECT_TRUE(fake->calls().empty());
    auto scan = platform->start_scan([](const DeviceHandle&, const AdvertisementData&) {});
    // The whole log is compared without a filter, so an extra call of any kind would fail this
    // check too.
    EXPECT_EQ(fake->calls(), (Strings{"GetManagedObjects /",
                                      "SetDiscoveryFilter /org/bluez/hci0 DuplicateData=b:true "
                                      "RSSI=n:-127 Transport=s:le",
                                      "StartDiscovery /org/bluez/hci0"}));
}

}  // namespace
}  // namespace gustwick::platform::bluez

namespace gustwick::platform::bluez {
namespace {

TEST_F(FacilityTest, KnownDeviceAdvertisingAgainAtAboutTheSameStrengthIsFound) {
    // Without an RSSI key in the filter BlueZ stays silent for a change under 8 dB.
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto scan = scan_collecting();
    // From -60 to -62 is a change of 2 dB, under that threshold, so the report depends on the RSSI
    // key in the filter.
    fake->advertise(dev1, -62);
    ASSERT_TRUE(eventually([&] { return !advertisements.empty(); }));
    EXPECT_EQ(advertisements[0], (Advertisement{"T410i 01", dev1, -62}));
}

TEST_F(FacilityTest, RetryAfterAnAbortWaitsOnlyUntilTheLinkIsDown) {
    auto timeouts = test_timeouts();
    // The other tests use 20 ms, which is too short to tell whether the delay was waited out. At
    // 30 s a retry that sits through it would miss the 10 s limit below.
    timeouts.connect_retry_delay = std::chrono::seconds(30);
    facility = make_facility(timeouts);
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    fake->fail("Connect", "org.bluez.Error.Failed", "le-connection-abort-by-local");
    const auto start = Clock::now();
    EXPECT_EQ(failure_of([&] { facility->connect({"T410i 01", dev1}); }), "<no failure>");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not the 30 s bound
    EXPECT_EQ(only(fake->calls(), {"Connect"}).size(), 2u);
}

TEST_F(FacilityTest, CharacteristicsExportedAfterServicesResolvedAreWaitedFor) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    // The services are reported as resolved while the characteristics are not there yet, so a
    // single lookup right after connecting would find nothing.
    fake->set_after_connect(AfterConnect::resolve_early);
    auto link = facility->connect({"T410i 01", dev1});
    // enable_notifications() blocks the test's thread, so the export has to come from another one.
    // Its 100 ms lie well within the 5 s limit for the services.
    std::thread exporter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fake->export_characteristics(dev1);
    });
    EXPECT_EQ(failure_of([&] { link->enable_notifications(fake_notify_uuid, [](auto, auto) {}); }),
              "<no failure>");
    exporter.join();
    // One call shows that the facility waited for the characteristic to appear and did not
    // subscribe repeatedly in the meantime.
    EXPECT_EQ(only(fake->calls(), {"AcquireNotify"}).size(), 1u);
}

TEST_F(FacilityTest, OnlyALeftOverInstrumentLinkIsReportedAndTakenOver) {
    struct Case {
        const char* name;
        FakeDevice device;
        bool reported;
    };
    const std::string le = "org.bluez.Bearer.LE1";
    const std::string bredr = "org.bluez.Bearer.BREDR1";
    // The device that should be reported. Each variant below starts as a copy and differs in one
    // respect, so a wrong result points to that respect.
    FakeDevice plain{dev1, "T410i 01", std::nullopt, true};
    FakeDevice held = plain;
    held.notified_elsewhere = true;
    FakeDevice acquired = plain;
    acquired.acquired_elsewhere = true;
    FakeDevice classic = plain;
    classic.bearers = {bredr};
    FakeDevice dual = plain;
    dual.bearers = {bredr, le};
    FakeDevice read_only = plain;
    read_only.write_flags = {"read"};
    const Case cases[] = {
        {"left over by an earlier run", plain, true},
        {"another program receives its notifications", held, false},
        {"another program acquired its notifications", acquired, false},
        {"a classic (BR/EDR) device", classic, false},
        {"a dual-mode device", dual, true},
        {"no writable command characteristic", read_only, false},
    };
    for (const Case& c : cases) {
        restart_fake();
        // restart_fake() adds a device that is not connected at this path, so it is removed before
        // the row's own takes its place.
        fake->remove_device(dev1);
        fake->add_device(c.device);
        facility = make_facility();
        advertisements.clear();
        auto scan = scan_collecting();
        // A row that expects no report needs a set time in which one could arrive. The same time
        // also shows a device that is reported twice.
        facility->pause(std::chrono::milliseconds(50));
        EXPECT_EQ(advertisements.size(), c.reported ? 1u : 0u) << c.name;
        scan->stop();
    }
}

TEST_F(FacilityTest, ALinkLetGoOfByAnotherProgramDuringTheScanIsReported) {
    FakeDevice held{dev1, "T410i 01", std::nullopt, true};
    held.notified_elsewhere = true;
    fake->add_device(held);
    auto scan = scan_collecting();
    facility->pause(std::chrono::milliseconds(50));
    EXPECT_TRUE(advertisements.empty());
    // The other program leaves the bus: BlueZ ends its notify session.
    fake->emit_properties_changed(FakeBluez::notify_path(dev1), "org.bluez.GattCharacteristic1",
                                  {{"Notifying", dbus::Variant(false)}});
    ASSERT_TRUE(eventually([&] { return !advertisements.empty(); }));
    EXPECT_EQ(advertisements[0].id, dev1);
}

TEST_F(FacilityTest, ALinkAnotherProgramHoldsIsUsedButNeverEnded) {
    FakeDevice held{dev1, "T410i 01", std::nullopt, true};
    held.notified_elsewhere = true;
    fake->add_device(held);
    auto link = facility->connect({"T410i 01", dev1});
    link->close();
    // Connect is not needed because the link is up, and Disconnect would cut off the other
    // program. Compare DeviceLeftConnectedIsReportedByTheScanAndTakenOver, where nobody else holds
    // the link and close() does end it.
    EXPECT_TRUE(only(fake->calls(), {"Connect", "Disconnect"}).empty());
}

TEST_F(FacilityTest, StartDiscoveryFailingStillReportsALeftOverLinkFirst) {
    fake->add_device({dev1, "T410i 01", std::nullopt, /*connected=*/true});
    // start_scan() itself must not throw for this refusal: the failure is kept back until a wait,
    // so that a device already connected can be reported first.
    fake->fail("StartDiscovery", "org.bluez.Error.NotReady", "Resource Not Ready");
    auto scan = scan_collecting();
    // The wait for it ends with the left-over link found.
    facility->wait_until([&] { return !advertisements.empty(); });
    EXPECT_EQ(advertisements[0].id, dev1);
    scan->stop();

    // Nothing that ends the wait: the failure comes after the report.
    advertisements.clear();
    fake->fail("StartDiscovery", "org.bluez.Error.NotReady", "Resource Not Ready");
    scan = scan_collecting();
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::milliseconds(50)); }),
              "org.bluez.Error.NotReady: Resource Not Ready");
    // The report was made before the failure was thrown, so it is there even though the pause
    // failed.
    EXPECT_EQ(advertisements.size(), 1u);
}

// InProgress from StartDiscovery is also how BlueZ answers a start the
// kernel refused (busy), whose session it drops as it answers: the adapter
// is then not discovering, and the scan starts a session again.
TEST_F(FacilityTest, StartDiscoveryInProgressWithoutDiscoveryRunningStartsAgain) {
    fake->fail("StartDiscovery", "org.bluez.Error.InProgress", "Operation already in progress");
    std::unique_ptr<Scan> scan;
    EXPECT_EQ(failure_of([&] { scan = scan_collecting(); }), "<no failure>");
    // The StopDiscovery between the two starts has to be there as well: the refused session is
    // given up before a new one is asked for. The whole list is compared, so a different order
    // would not pass.
    ASSERT_TRUE(eventually([&] {
        return only(fake->calls(), {"StartDiscovery", "StopDiscovery"}) ==
               (Strings{"StartDiscovery /org/bluez/hci0", "StopDiscovery /org/bluez/hci0",
                        "StartDiscovery /org/bluez/hci0"});
    }));
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    EXPECT_TRUE(eventually([&] { return !advertisements.empty(); }));
    // Once running, nothing more is asked of BlueZ.
    facility->pause(std::chrono::milliseconds(300));
    // The 300 ms are well above the 20 and 50 ms delays set in test_timeouts(), so a third start
    // would have shown by now.
    EXPECT_EQ(only(fake->calls(), {"StartDiscovery"}).size(), 2u);
}

TEST_F(FacilityTest, StartDiscoveryRefusedAgainAndAgainFailsTheScanWait) {
    fake->fail("StartDiscovery", "org.bluez.Error.InProgress", "Operation already in progress", 3);
    auto scan = scan_collecting();
    // The pause is longer than the retries should need and ends early with the error of the last
    // refusal, so three attempts are the limit.
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::seconds(3)); }),
              "org.bluez.Error.InProgress: Operation already in progress");
    EXPECT_EQ(only(fake->calls(), {"StartDiscovery"}).size(), 3u);
}

// Service Changed (or BlueZ's cache off): the acquired socket closes and the
// characteristic comes back as another object; notifications resume there.
TEST_F(FacilityTest, NotificationsResumeOnTheCharacteristicFoundAgainByUuid) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    auto link = open_link(dev1);
    const std::string moved = std::string(dev1) + "/service0001/char0009";
    fake->move_notify_characteristic(dev1, moved);
    // Waits for the session on the new object before sending, as a value sent earlier would have
    // no socket to go to.
    ASSERT_TRUE(eventually([&] { return fake->notify_acquired(moved); }));
    fake->notify(moved, {0x07});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));
    EXPECT_EQ(notifications, (std::vector<Notification>{{fake_notify_uuid, {0x07}}}));
    // The second acquisition comes from the facility itself; the user of the link did not
    // subscribe again.
    EXPECT_EQ(only(fake->calls(), {"AcquireNotify"}),
              (Strings{"AcquireNotify " + FakeBluez::notify_path(dev1), "AcquireNotify " + moved}));
}

// Another client that also has notifications on (a StartNotify session of
// its own) must not double the readings, whichever side subscribes first.
TEST_F(FacilityTest, AnotherSubscriberNeverDoublesTheNotifications) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    const std::string notify_path = FakeBluez::notify_path(dev1);
    // Sends two values in a row, such as 0x10 and 0x11, and expects them once each. An ASSERT in
    // here leaves just this lambda, so the test goes on with its next step.
    const auto expect_each_once = [&](std::uint8_t first, const char* order) {
        notifications.clear();
        fake->notify(notify_path, {first});
        fake->notify(notify_path, {static_cast<std::uint8_t>(first + 1)});
        ASSERT_TRUE(eventually([&] { return notifications.size() >= 2; })) << order;
        // After two values have arrived, a doubled one could still be on its way; the pause lets
        // it in before the exact list is compared.
        facility->pause(std::chrono::milliseconds(50));
        EXPECT_EQ(notifications, (std::vector<Notification>{
                                     {fake_notify_uuid, {first}},
                                     {fake_notify_uuid, {static_cast<std::uint8_t>(first + 1)}}}))
            << order;
    };

    // Ours first: the acquired session is ours alone, and BlueZ refuses
    // the other client's StartNotify while it lasts.
    {
        auto link = open_link(dev1);
        EXPECT_FALSE(fake->add_notify_session(notify_path));
        expect_each_once(0x10, "ours first");
        link->close();
    }
    EXPECT_EQ(only(fake->calls(), {"AcquireNotify", "StartNotify", "StopNotify"}),
              (Strings{"AcquireNotify " + notify_path}));

    // Theirs first: BlueZ refuses AcquireNotify (InProgress), and a session
    // of ours would make it send each notification twice; theirs is heard.
    auto link = facility->connect({"T410i 01", dev1});
    // Added after the link is open but before notifications are enabled, so that the facility's
    // AcquireNotify finds the other session in place.
    ASSERT_TRUE(fake->add_notify_session(notify_path));
    link->enable_notifications(fake_notify_uuid, [this](std::string_view uuid, ByteView value) {
        notifications.push_back({std::string(uuid), Bytes(value.begin(), value.end())});
    });
    expect_each_once(0x20, "theirs first");
    // The first entry is from the block above and the second is the refused attempt. StartNotify
    // must be missing, since it would add the session that causes the doubling.
    EXPECT_EQ(only(fake->calls(), {"AcquireNotify", "StartNotify"}),
              (Strings{"AcquireNotify " + notify_path, "AcquireNotify " + notify_path}));
    // Once theirs ends, a session of our own takes over.
    fake->stop_notify_elsewhere(notify_path);
    ASSERT_TRUE(eventually([&] { return fake->notify_acquired(notify_path); }));
    expect_each_once(0x30, "after theirs ended");
    // Two acquisitions from before and the one that took over make three, so there was no repeated
    // trying in between.
    EXPECT_EQ(only(fake->calls(), {"AcquireNotify", "StartNotify"}).size(), 3u);
}

TEST_F(FacilityTest, AcquireNotifyRefusedFallsBackToStartNotify) {
    struct Case {
        const char* name;
        std::function<void(FakeBluez&, const std::string&)> script;
        // Either the error text or "<no failure>", in the form that failure_of() returns.
        std::string failure;  // of enable_notifications
        Strings calls;        // AcquireNotify, StartNotify and StopNotify, up to close
    };
    const std::string path = FakeBluez::notify_path(dev1);
    const Case cases[] = {
        {"BlueZ before 5.46 (no such method)",
         [](FakeBluez& f, const std::string&) {
             f.fail("AcquireNotify", "org.freedesktop.DBus.Error.UnknownMethod",
                    "Unknown method AcquireNotify");
         },
         "<no failure>",
         {"AcquireNotify " + path, "StartNotify " + path, "StopNotify " + path}},
        {"not supported",
         [](FakeBluez& f, const std::string&) {
             f.fail("AcquireNotify", "org.bluez.Error.NotSupported", "Operation is not supported");
         },
         "<no failure>",
         {"AcquireNotify " + path, "StartNotify " + path, "StopNotify " + path}},
        // NotPermitted only ever means that another program acquired them,
        // which StartNotify is refused for too: a failure that says so.
        {"another program acquired it",
         [](FakeBluez& f, const std::string& p) { f.acquire_elsewhere(p); },
         "org.bluez.Error.NotPermitted: Notify acquired (another program holds the "
         "instrument's notifications)",
         {"AcquireNotify " + path}},
        {"a failure of its own",
         [](FakeBluez& f, const std::string&) {
             // An error that says nothing about support for the method must not lead to the
             // fallback: it is passed on and StartNotify is not tried.
             f.fail("AcquireNotify", "org.bluez.Error.Failed", "Not connected");
         },
         "org.bluez.Error.Failed: Not connected",
         {"AcquireNotify " + path}},
    };
    for (const auto& c : cases) {
        restart_fake();
        facility = make_facility();
        notifications.clear();
        auto link = facility->connect({"T410i 01", dev1});
        // Applied after connect(), so that it affects the enabling of notifications and not the
        // making of the link.
        c.script(*fake, path);
        const std::string failure = failure_of([&] {
            link->enable_notifications(
                fake_notify_uuid, [this](std::string_view uuid, ByteView value) {
                    notifications.push_back({std::string(uuid), Bytes(value.begin(), value.end())});
                });
        });
        EXPECT_EQ(failure, c.failure) << c.name;
        if (failure == "<no failure>") {
            // Shows that the fallback really delivers, and the pause after it that the value comes
            // once.
            fake->notify(path, {0x42});
            EXPECT_TRUE(eventually([&] { return !notifications.empty(); })) << c.name;
            facility->pause(std::chrono::milliseconds(30));
            EXPECT_EQ(notifications.size(), 1u) << c.name;
        }
        // Closed before the calls are compared, so that the StopNotify of the fallback rows is in
        // the log. The rows that failed have no session, and closing them must not send one.
        link->close();
        EXPECT_EQ(only(fake->calls(), {"AcquireNotify", "StartNotify", "StopNotify"}), c.calls)
            << c.name;
    }
}

TEST_F(FacilityTest, AcquiredSessionEndingIsADroppedLinkOrResumed) {
    fake->add_device({dev1, "T410i 01", std::int16_t{-60}});
    const std::string path = FakeBluez::notify_path(dev1);
    fake->set_mtu(247);

    // Another client's StopNotify ends any acquired session (BlueZ does
    // that whoever asks): the device is still connected, so it is resumed.
    auto link = open_link(dev1);
    fake->stop_notify_elsewhere(path);
    ASSERT_TRUE(eventually([&] {
        // Both conditions are needed: the first session could still count as acquired for a
        // moment, and the second call could be logged before its session is in place.
        return only(fake->calls(), {"AcquireNotify"}).size() == 2 && fake->notify_acquired(path);
    }));
    fake->notify(path, {0x01});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));

    // The link drops: BlueZ shuts the socket. Not a failure: the readings
    // stop, and the cycle closes the link.
    fake->drop_link(dev1);
    // Runs for 100 ms after the drop, in which the facility could wrongly try to resume. The list
    // below, with just two AcquireNotify calls, shows that it treats a lost link differently from
    // an ended session.
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::milliseconds(100)); }), "<no failure>");
    EXPECT_EQ(failure_of([&] { link->close(); }), "<no failure>");
    // Two sessions acquired, and Disconnect asked for all the same (BlueZ
    // answers success for a device that is no longer connected).
    EXPECT_EQ(only(fake->calls(), {"AcquireNotify", "StartNotify", "StopNotify", "Disconnect"}),
              (Strings{"AcquireNotify " + path, "AcquireNotify " + path,
                       std::string("Disconnect ") + dev1}));
    EXPECT_EQ(notifications, (std::vector<Notification>{{fake_notify_uuid, {0x01}}}));
}

}  // namespace
}  // namespace gustwick::platform::bluez
