// The BlueZ facility against a private dbus-daemon and the BlueZ simulator
// running in this process, driven as the device cycle drives it.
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

#include "gustwick/platform/bluez/quirks.h"
#include "gustwick/platform/platform_facility.h"
#include "sim/bluez_names.h"
#include "sim/in_process.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/other_program.h"
#include "tests/fakes/private_bus.h"

namespace gustwick::platform::bluez {
namespace {

using sim::InProcessSimulator;
using testing::OtherProgram;
using testing::PrivateBus;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

constexpr const char* hci0 = "/org/bluez/hci0";
constexpr const char* hci1 = "/org/bluez/hci1";
constexpr const char* dev1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* dev2 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
constexpr const char* address1 = "AA:BB:CC:DD:EE:01";
constexpr const char* address2 = "AA:BB:CC:DD:EE:02";
constexpr const char* char_uuid = sim::bluez::command_uuid;
constexpr const char* notify_uuid = sim::bluez::notify_uuid;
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

// The simulator's GATT objects of `device`.
std::string char_path(const std::string& device) {
    return device + "/service000a/char000b";
}
std::string notify_path(const std::string& device) {
    return device + "/service000a/char000d";
}

// The calls BlueZ received whose text starts with one of `methods`.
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

// What every facility test has: a private bus, the facility, and what it
// reported.
class FacilityFixture : public ::testing::Test {
protected:
    FacilityFixture() : address(daemon.address()) {}

    std::unique_ptr<Facility> make_facility(BluezTimeouts timeouts = test_timeouts()) {
        return std::make_unique<Facility>([this] { return dbus::Connection::at_address(address); },
                                          timeouts);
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

    bool advertised(const std::string& device) {
        return std::any_of(advertisements.begin(), advertisements.end(),
                           [&](const Advertisement& a) { return a.id == device; });
    }

    // Connects to `device` and enables NOTIFY notifications into `notifications`.
    std::unique_ptr<Link> open_link(const std::string& device) {
        auto link = facility->connect({std::nullopt, device});
        link->enable_notifications(notify_uuid, [this](std::string_view uuid, ByteView value) {
            notifications.push_back({std::string(uuid), Bytes(value.begin(), value.end())});
        });
        return link;
    }

    PrivateBus daemon;
    std::string address;
    std::vector<Advertisement> advertisements;
    std::vector<Notification> notifications;
    std::unique_ptr<Facility> facility = make_facility();
};

class FacilityTest : public FacilityFixture {
protected:
    // The simulator with `rules` (scenario lines) after the default ones.
    void start_bluez(const std::string& rules = {}) {
        simulator.reset();
        simulator = std::make_unique<InProcessSimulator>(address, default_scenario + rules);
    }

    // A scan until `device` was seen: BlueZ knows a device once it has
    // advertised during a discovery.
    void discover(const std::string& device) {
        auto scan = scan_collecting();
        ASSERT_TRUE(eventually([&] { return advertised(device); })) << device;
        scan->stop();
        advertisements.clear();
    }

    // Whether an acquired session on `characteristic` exists now.
    bool notify_acquired(const std::string& characteristic) {
        const std::string prefix =
            "changed " + characteristic + " org.bluez.GattCharacteristic1 NotifyAcquired=";
        bool acquired = false;
        for (const auto& line : simulator->log()) {
            if (line.starts_with(prefix)) acquired = line.substr(prefix.size()) == "true";
        }
        return acquired;
    }

    static inline const std::string default_scenario =
        "device AA:BB:CC:DD:EE:01 name \"T410i 01\" rssi -60\n"
        "connect-delay 0.01\n";

    std::unique_ptr<InProcessSimulator> simulator =
        std::make_unique<InProcessSimulator>(address, default_scenario);
};

bool near(std::optional<std::int16_t> rssi, int centre) {
    return rssi && std::abs(*rssi - centre) <= 5;
}

TEST_F(FacilityTest, ScanSetsTheFilterStartsDiscoveryAndReportsAdvertisements) {
    simulator->add_device("AA:BB:CC:DD:EE:02 noname rssi -80");
    auto scan = scan_collecting();
    EXPECT_EQ(only(simulator->calls(), {"SetDiscoveryFilter", "StartDiscovery"}),
              (Strings{"SetDiscoveryFilter /org/bluez/hci0 DuplicateData=true RSSI=-127 "
                       "Transport=le",
                       "StartDiscovery /org/bluez/hci0"}));

    // The first advertisement comes with InterfacesAdded, the later ones as
    // PropertiesChanged(RSSI): BlueZ signals every RSSI for a filter with RSSI.
    ASSERT_TRUE(eventually([&] {
        return std::count_if(advertisements.begin(), advertisements.end(),
                             [](const Advertisement& a) { return a.id == dev1; }) >= 2 &&
               advertised(dev2);
    }));
    for (const auto& a : advertisements) {
        if (a.id == dev1) {
            EXPECT_EQ(a.name, "T410i 01");
            EXPECT_TRUE(near(a.rssi, -60)) << a;
        } else {
            // A nameless device is reported without a name, never with its Alias.
            EXPECT_EQ(a.id, dev2);
            EXPECT_EQ(a.name, std::nullopt);
            EXPECT_TRUE(near(a.rssi, -80)) << a;
        }
    }

    scan->stop();
    EXPECT_EQ(only(simulator->calls(), {"StopDiscovery"}),
              Strings{"StopDiscovery /org/bluez/hci0"});
    const auto seen = advertisements.size();
    facility->pause(std::chrono::milliseconds(300));  // three advertising intervals
    EXPECT_EQ(advertisements.size(), seen);           // nothing after stop
}

TEST_F(FacilityTest, DeviceKnownFromAnEarlierScanIsFoundWhenItAdvertisesAgain) {
    start_bluez("device AA:BB:CC:DD:EE:02 name \"T410i 02\" interval 1\n");
    discover(dev2);
    ASSERT_TRUE(
        simulator->wait_for_line("changed " + std::string(dev2) + " org.bluez.Device1 -RSSI"));
    auto second = scan_collecting();                 // no InterfacesAdded this time
    facility->pause(std::chrono::milliseconds(50));  // its next advertisement is 0.5 s away
    EXPECT_FALSE(advertised(dev2));
    ASSERT_TRUE(eventually([&] { return advertised(dev2); }));
    const auto found = std::find_if(advertisements.begin(), advertisements.end(),
                                    [](const Advertisement& a) { return a.id == dev2; });
    EXPECT_EQ(found->name, "T410i 02");
    EXPECT_TRUE(near(found->rssi, -60));
}

// Without an RSSI key in the filter BlueZ stays silent for a change under
// 8 dB; the facility's filter has one, so a known device at about the same
// strength is signalled.
TEST_F(FacilityTest, KnownDeviceAdvertisingAgainAtAboutTheSameStrengthIsFound) {
    discover(dev1);
    auto scan = scan_collecting();
    ASSERT_TRUE(eventually([&] { return advertised(dev1); }));
    EXPECT_EQ(advertisements[0].name, "T410i 01");
    EXPECT_TRUE(near(advertisements[0].rssi, -60));
}

// The adapter powered off under a running scan: Discovering goes false, and
// BlueZ refuses the restart.
TEST_F(FacilityTest, RestartRefusedByBlueZFailsTheScanWait) {
    auto scan = scan_collecting();
    simulator->set_powered(false);
    EXPECT_EQ(failure_of([&] { facility->wait_until([] { return false; }); }),
              "org.bluez.Error.NotReady: Resource Not Ready");
}

TEST_F(FacilityTest, LinkNotifiesWritesAndClosesInBlueZsOrder) {
    start_bluez("device AA:BB:CC:DD:EE:02 name \"T410i 02\"\n");
    discover(dev1);
    discover(dev2);
    auto link = open_link(dev1);

    simulator->notify(address1, {0x01, 0x02});
    simulator->notify(address1, {0x03});
    ASSERT_TRUE(eventually([&] { return notifications.size() == 2; }));
    EXPECT_EQ(notifications,
              (std::vector<Notification>{{notify_uuid, {0x01, 0x02}}, {notify_uuid, {0x03}}}));

    const Bytes frame1{0xaa, 0x01}, frame2{0xaa, 0x02};
    link->write(char_uuid, frame1);
    link->write(char_uuid, frame2);
    link->close();
    // The acquired session ends with its socket: no StopNotify.
    EXPECT_EQ(only(simulator->calls(), {"Connect", "AcquireNotify", "StartNotify", "WriteValue",
                                        "StopNotify", "Disconnect"}),
              (Strings{"Connect " + std::string(dev1), "AcquireNotify " + notify_path(dev1),
                       "WriteValue " + char_path(dev1) + " aa01 type=request",
                       "WriteValue " + char_path(dev1) + " aa02 type=request",
                       "Disconnect " + std::string(dev1)}));

    // Nothing of this link reaches anyone after close.
    auto next = open_link(dev2);
    notifications.clear();
    simulator->emit_properties_changed(notify_path(dev1), "org.bluez.GattCharacteristic1",
                                       {{"Value", dbus::Variant(Bytes{0xee})}});
    simulator->notify(address2, {0x07});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));
    EXPECT_EQ(notifications, (std::vector<Notification>{{notify_uuid, {0x07}}}));
}

TEST_F(FacilityTest, ConnectFailuresAreReportedWithTheirCause) {
    struct Case {
        const char* name;
        std::string rules;  // scenario lines
        std::string failure;
        std::size_t connect_calls;
        std::size_t disconnect_calls;
        bool runs_out_a_limit = false;
        // Done once the simulator has this line, while Connect is under way.
        std::string on_line = {};
        std::function<void(InProcessSimulator&)> then = {};
    };
    const std::string connected =
        "changed " + std::string(dev1) + " org.bluez.Device1 Connected=true";
    const Case cases[] = {
        {"BlueZ refuses", "fail Connect org.bluez.Error.Failed \"Input/output error\" times 1",
         "org.bluez.Error.Failed: Input/output error", 1, 0},
        {"aborted once, then connected",
         "fail Connect org.bluez.Error.Failed le-connection-abort-by-local times 1", "<no failure>",
         2, 1},
        {"aborted as BlueZ 5.53 to 5.61 say it, then connected",
         "fail Connect org.bluez.Error.Failed \"Software caused connection abort\" times 1",
         "<no failure>", 2, 1},
        // The link dropped, or a Disconnect came, while Connect waited.
        {"cancelled once, then connected",
         "fail Connect org.bluez.Error.Failed br-connection-canceled times 1", "<no failure>", 2,
         1},
        // Another attempt is pending (a killed run's): waited out.
        {"another attempt pending, then connected",
         "fail Connect org.bluez.Error.InProgress \"In Progress\" times 2", "<no failure>", 3, 1},
        {"kernel still holds an earlier attempt (BlueZ 5.66), then connected",
         "fail Connect org.bluez.Error.Failed \"Operation already in progress\" times 1",
         "<no failure>", 2, 1},
        {"aborted every time",
         "fail Connect org.bluez.Error.Failed le-connection-abort-by-local times 3",
         "org.bluez.Error.Failed: le-connection-abort-by-local", 3, 0},
        {"no answer: the attempt is cancelled", "hang Connect times 1",
         "org.freedesktop.DBus.Error.NoReply: Connect did not answer within 0.5 s", 1, 1, true},
        // Disconnect is asked for all the same: a link we opened may be up
        // even when Connected says otherwise.
        {"link lost while resolving", "services-delay 30",
         std::string("Device ") + dev1 + " disconnected before its services were resolved", 1, 1,
         false, connected, [](InProcessSimulator& s) { s.drop_link(address1); }},
        {"services never resolved", "services-delay 30",
         std::string("Timed out waiting for the services of ") + dev1, 1, 1, true},
    };
    for (const auto& c : cases) {
        start_bluez(c.rules + "\n");
        facility = make_facility(c.runs_out_a_limit ? timeout_row_limits() : test_timeouts());
        discover(dev1);
        std::thread during;
        if (c.then) {
            during = std::thread([&] {
                if (simulator->wait_for_line(c.on_line)) c.then(*simulator);
            });
        }
        EXPECT_EQ(failure_of([&] {
                      facility->connect({"T410i 01", dev1})->close();
                  }),
                  c.failure)
            << c.name;
        if (during.joinable()) during.join();
        EXPECT_EQ(only(simulator->calls(), {"Connect"}).size(), c.connect_calls) << c.name;
        EXPECT_EQ(only(simulator->calls(), {"Disconnect"}).size(), c.disconnect_calls) << c.name;
    }
}

// The link follows the connect table row by row: each row's answer is
// retried and the link comes up; the same name with another message is
// no row's, and is reported after one attempt.
TEST_F(FacilityTest, ConnectFollowsTheConnectTable) {
    for (const auto& row : quirks::connect_table) {
        const std::string name(row.error.name);
        for (const std::string& message :
             {std::string(row.error.message), std::string(row.error.message) + " (other)"}) {
            const bool in_table = message == row.error.message;
            start_bluez("fail Connect " + name + " \"" + message + "\" times 1\n");
            facility = make_facility();
            discover(dev1);
            EXPECT_EQ(failure_of([&] {
                          facility->connect({"T410i 01", dev1})->close();
                      }),
                      in_table ? "<no failure>" : name + ": " + message)
                << message;
            EXPECT_EQ(only(simulator->calls(), {"Connect"}).size(), in_table ? 2u : 1u) << message;
        }
    }
}

// BlueZ signals Connected false before it removes a connected device, and
// the facility fails on that first; only where Connected was never
// signalled (BlueZ 5.66 and 5.82 on some controllers) does the removal come
// alone.
TEST_F(FacilityTest, DeviceObjectRemovedWhileResolvingFailsAtOnce) {
    start_bluez("services-delay 60\nconnected-signal off\n");
    auto timeouts = test_timeouts();
    timeouts.services_resolved = std::chrono::seconds(30);
    facility = make_facility(timeouts);
    discover(dev1);
    std::thread remover([this] {
        if (simulator->wait_for_line("reply Connect " + std::string(dev1)))
            simulator->remove_device(address1);
    });
    const auto start = Clock::now();
    EXPECT_EQ(failure_of([&] {
                  facility->connect({"T410i 01", dev1});
              }),
              std::string("Device ") + dev1 + " was removed while connecting");
    remover.join();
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

TEST_F(FacilityTest, MissingCharacteristicIsAFailureNamingTheUuid) {
    facility = make_facility(timeout_row_limits());  // each lookup waits out the services limit
    discover(dev1);
    auto link = facility->connect({"T410i 01", dev1});
    const std::string missing = "0000abcd-0000-1000-8000-00805f9b34fb";
    const std::string expected = "Characteristic " + missing + " not found on " + dev1;
    EXPECT_EQ(failure_of([&] { link->enable_notifications(missing, [](auto, auto) {}); }),
              expected);
    EXPECT_EQ(failure_of([&] { link->write(missing, Bytes{1}); }), expected);
    // UUIDs compare without regard to case.
    std::string upper(char_uuid);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(failure_of([&] { link->write(upper, Bytes{1}); }), "<no failure>");
}

TEST_F(FacilityTest, ForgedValueSentDirectlyToTheFacilityIsIgnored) {
    discover(dev1);
    auto link = open_link(dev1);
    const std::string facility_name = simulator->last_caller();  // AcquireNotify's sender
    ASSERT_FALSE(facility_name.empty());

    auto forger = dbus::Connection::at_address(address);
    auto signal = forger.new_signal(notify_path(dev1), "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged");
    signal.set_destination(facility_name);
    signal << std::string("org.bluez.GattCharacteristic1")
           << std::map<std::string, dbus::Variant>{{"Value", dbus::Variant(Bytes{0x66, 0x66})}}
           << Strings{};
    forger.send(signal);
    forger.request_name("org.example.Forger");  // the daemon has routed the signal

    simulator->notify(address1, {0x01});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));
    facility->pause(std::chrono::milliseconds(50));
    EXPECT_EQ(notifications, (std::vector<Notification>{{notify_uuid, {0x01}}}));
}

TEST_F(FacilityTest, BlueZLeavingFailsTheWaitAndTheNextPassWorksWhenItIsBack) {
    discover(dev1);
    {
        auto link = open_link(dev1);
        simulator.reset();  // org.bluez loses its owner
        EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::seconds(5)); }), lost_bluez);
        // The cycle drops the link: nothing to say to a BlueZ that is gone.
    }
    facility->pause(std::chrono::milliseconds(20));  // nothing open: a plain pause

    // While org.bluez has no owner, a pass fails at once.
    EXPECT_TRUE(failure_of([&] {
                    scan_collecting();
                }).starts_with("org.freedesktop.DBus.Error.NameHasNoOwner: "));

    start_bluez();
    discover(dev1);
    auto link = open_link(dev1);
    link->write(char_uuid, Bytes{0x01});
    link->close();
    EXPECT_EQ(only(simulator->calls(), {"Connect", "WriteValue", "Disconnect"}).size(), 3u);
}

TEST_F(FacilityTest, BlueZLeavingDuringAnOperationFailsThatOperation) {
    start_bluez("hang WriteValue times 1\n");
    discover(dev1);
    auto link = open_link(dev1);
    std::thread vanish([this] {
        if (simulator->wait_for_line("hang WriteValue " + char_path(dev1))) simulator.reset();
    });
    EXPECT_EQ(failure_of([&] { link->write(char_uuid, Bytes{0x01}); }), lost_bluez);
    vanish.join();
    // Reported once: the cycle's following pauses do not fail again.
    link.reset();
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::milliseconds(20)); }), "<no failure>");
}

TEST_F(FacilityTest, DroppedBusConnectionFailsTheScanWaitAndTheNextPassReconnects) {
    auto scan = scan_collecting();
    daemon.kill();
    simulator.reset();
    EXPECT_EQ(failure_of([&] { facility->wait_until([] { return false; }); }),
              "The connection to the system bus was lost");
    scan.reset();

    PrivateBus second;
    address = second.address();
    start_bluez();
    auto again = scan_collecting();
    EXPECT_TRUE(eventually([&] { return advertised(dev1); }));
    again.reset();
    simulator.reset();  // before `second` goes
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
        std::string rules;
        std::function<void(InProcessSimulator&)> before_close;
        std::size_t disconnect_calls;
    };
    const Case cases[] = {
        // Connected false does not prove the link down (BlueZ may never have
        // signalled it up), and Disconnect of a device that is not connected
        // succeeds: it is asked for.
        {"device dropped the link", "", [](InProcessSimulator& s) { s.drop_link(address1); }, 1},
        {"BlueZ says not connected",
         "fail Disconnect org.bluez.Error.NotConnected \"Not Connected\" times 1",
         [](InProcessSimulator&) {}, 1},
        {"device object gone", "", [](InProcessSimulator& s) { s.remove_device(address1); }, 0},
        // A BlueZ without AcquireNotify.
        {"StopNotify refused",
         "fail AcquireNotify org.freedesktop.DBus.Error.UnknownMethod \"No such method\"\n"
         "fail StopNotify org.bluez.Error.Failed \"No notify session started\"",
         [](InProcessSimulator&) {}, 1},
    };
    for (const auto& c : cases) {
        start_bluez(c.rules + "\n");
        facility = make_facility();
        discover(dev1);
        auto link = open_link(dev1);
        c.before_close(*simulator);
        facility->pause(std::chrono::milliseconds(20));
        EXPECT_EQ(failure_of([&] { link->close(); }), "<no failure>") << c.name;
        EXPECT_EQ(only(simulator->calls(), {"Disconnect"}).size(), c.disconnect_calls) << c.name;
    }
}

TEST_F(FacilityTest, CloseFailsOnAnUnexpectedDisconnectError) {
    start_bluez("fail Disconnect org.bluez.Error.Failed \"Operation failed\"\n");
    discover(dev1);
    auto link = open_link(dev1);
    EXPECT_EQ(failure_of([&] { link->close(); }), "org.bluez.Error.Failed: Operation failed");
}

TEST_F(FacilityTest, DestroyingAnOpenScanOrLinkStopsOrClosesQuietly) {
    start_bluez(
        "fail Disconnect org.bluez.Error.Failed \"Operation failed\"\n"
        "fail AcquireNotify org.freedesktop.DBus.Error.UnknownMethod \"Unknown method\" at 2\n");
    scan_collecting().reset();
    EXPECT_EQ(only(simulator->calls(), {"StopDiscovery"}).size(), 1u);

    discover(dev1);
    auto link = open_link(dev1);
    EXPECT_NO_THROW(link.reset());
    EXPECT_EQ(only(simulator->calls(), {"StopNotify", "Disconnect"}),
              (Strings{"Disconnect " + std::string(dev1)}));
    ASSERT_TRUE(simulator->wait_for_line("changed " + notify_path(dev1) +
                                         " org.bluez.GattCharacteristic1 NotifyAcquired=false"));
    EXPECT_FALSE(notify_acquired(notify_path(dev1)));

    // A StartNotify session is ended by StopNotify.
    link = open_link(dev1);
    EXPECT_NO_THROW(link.reset());
    EXPECT_EQ(only(simulator->calls(), {"StopNotify", "Disconnect"}),
              (Strings{"Disconnect " + std::string(dev1), "StopNotify " + notify_path(dev1),
                       "Disconnect " + std::string(dev1)}));
}

TEST_F(FacilityTest, SecondPassBehavesLikeTheFirst) {
    auto pass = [&] {
        advertisements.clear();
        notifications.clear();
        const auto before = simulator->calls().size();
        auto scan = scan_collecting();
        EXPECT_TRUE(eventually([&] { return advertised(dev1); }));
        scan->stop();
        auto link = open_link(dev1);
        simulator->notify(address1, {0x05});
        EXPECT_TRUE(eventually([&] { return !notifications.empty(); }));
        link->write(char_uuid, Bytes{0x01});
        link->close();
        const auto calls = simulator->calls();
        return Strings(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    };
    Strings first = pass();
    const Strings second = pass();
    // The object tree is read once per connection to the bus, not per pass.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "GetManagedObjects /");
    first.erase(first.begin());
    EXPECT_EQ(second, first);
    EXPECT_EQ(notifications, (std::vector<Notification>{{notify_uuid, {0x05}}}));
}

TEST_F(FacilityTest, PauseDispatchesForItsWholeDuration) {
    discover(dev1);
    auto link = open_link(dev1);
    simulator->notify(address1, {0x01});
    const auto start = Clock::now();
    facility->pause(std::chrono::milliseconds(150));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(notifications.size(), 1u);
}

TEST_F(FacilityTest, ExceptionFromTheCyclesCallbackComesOutOfTheWait) {
    auto scan = facility->start_scan([](const DeviceHandle&, const AdvertisementData&) {
        throw std::logic_error("defect in the cycle");
    });
    EXPECT_THROW(facility->wait_until([] { return false; }), std::logic_error);
}

TEST_F(FacilityTest, PlatformFacilityTouchesNothingUntilItsFirstOperation) {
    testing::SystemBusAddress system_bus(address);
    auto platform = make_platform_facility();
    platform->pause(std::chrono::milliseconds(1));
    EXPECT_TRUE(simulator->calls().empty());
    auto scan = platform->start_scan([](const DeviceHandle&, const AdvertisementData&) {});
    EXPECT_EQ(simulator->calls(), (Strings{"GetManagedObjects /",
                                           "SetDiscoveryFilter /org/bluez/hci0 DuplicateData=true "
                                           "RSSI=-127 Transport=le",
                                           "StartDiscovery /org/bluez/hci0"}));
}

// An abort after the link came up: the retry waits for Connected false,
// not the retry delay.
TEST_F(FacilityTest, RetryAfterAnAbortWaitsOnlyUntilTheLinkIsDown) {
    start_bluez("abort Connect times 1\n");
    auto timeouts = test_timeouts();
    timeouts.connect_retry_delay = std::chrono::seconds(30);
    facility = make_facility(timeouts);
    discover(dev1);
    const auto start = Clock::now();
    EXPECT_EQ(failure_of([&] { facility->connect({"T410i 01", dev1}); }), "<no failure>");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not the 30 s bound
    EXPECT_EQ(only(simulator->calls(), {"Connect"}).size(), 2u);
}

// Where a quirk applies, the log names its row: what BlueZ does there, and
// in which releases.
TEST_F(FacilityTest, TheLogNamesTheRowOfAQuirkMet) {
    struct Case {
        const char* rules;
        std::string row;  // as logged
    };
    const Case cases[] = {
        {"abort Connect times 1\n", quirks::log_text(quirks::connect_table[0].error)},
        {"gatt-export-delay 0.1\n", quirks::log_text(quirks::late_characteristics_row())},
    };
    for (const Case& c : cases) {
        start_bluez(c.rules);
        facility = make_facility();
        discover(dev1);
        test_support::LogCapture log;
        EXPECT_EQ(failure_of([&] { open_link(dev1)->close(); }), "<no failure>") << c.rules;
        const std::string text = log.text();
        EXPECT_NE(text.find(c.row), std::string::npos) << c.rules << text;
    }
}

// bluetoothd can crash on a client that leaves with its acquired socket
// open (quirks::open_socket_crash_row): the release ends that session
// before it asks for Disconnect.
TEST_F(FacilityTest, ReleaseEndsTheAcquiredSessionBeforeDisconnect) {
    discover(dev1);
    auto link = open_link(dev1);
    ASSERT_TRUE(notify_acquired(notify_path(dev1)));
    link->close();
    const auto log = simulator->log();
    const auto released = std::find(
        log.begin(), log.end(),
        "changed " + notify_path(dev1) + " org.bluez.GattCharacteristic1 NotifyAcquired=false");
    const auto disconnect = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("call Disconnect ");
    });
    ASSERT_NE(disconnect, log.end());
    EXPECT_LT(released, disconnect) << "the acquired session ended after Disconnect was asked for";
}

TEST_F(FacilityTest, CharacteristicsExportedAfterServicesResolvedAreWaitedFor) {
    start_bluez("gatt-export-delay 0.1\n");
    discover(dev1);
    auto link = facility->connect({"T410i 01", dev1});
    EXPECT_EQ(failure_of([&] { link->enable_notifications(notify_uuid, [](auto, auto) {}); }),
              "<no failure>");
    EXPECT_EQ(only(simulator->calls(), {"AcquireNotify"}).size(), 1u);
}

// A link left over: another program connected the instrument and left the
// bus; BlueZ keeps the link and ends only that program's sessions.
TEST_F(FacilityTest, DeviceLeftConnectedIsReportedByTheScanAndTakenOver) {
    {
        OtherProgram earlier(address);
        earlier.connect(*simulator, dev1);
    }
    {
        auto scan = scan_collecting();
        ASSERT_TRUE(eventually([&] { return !advertisements.empty(); }));
        EXPECT_EQ(advertisements[0], (Advertisement{"T410i 01", dev1, std::nullopt}));
        scan->stop();
    }
    const auto connects = only(simulator->calls(), {"Connect"}).size();  // the earlier program's
    auto link = open_link(dev1);
    EXPECT_EQ(only(simulator->calls(), {"Connect"}).size(), connects);
    simulator->notify(address1, {0x09});
    EXPECT_TRUE(eventually([&] { return notifications.size() == 1; }));
    link->close();
    EXPECT_EQ(only(simulator->calls(), {"Disconnect"}).size(), 1u);
}

TEST_F(FacilityTest, ALinkLetGoOfByAnotherProgramDuringTheScanIsReported) {
    auto other = std::make_unique<OtherProgram>(address);
    other->connect(*simulator, dev1);
    ASSERT_EQ(other->call(notify_path(dev1), "org.bluez.GattCharacteristic1", "StartNotify"), "ok");
    auto scan = scan_collecting();
    facility->pause(std::chrono::milliseconds(50));
    EXPECT_FALSE(advertised(dev1));  // a connected device does not advertise
    // The other program leaves the bus: BlueZ ends its notify session.
    other.reset();
    ASSERT_TRUE(eventually([&] { return advertised(dev1); }));
    EXPECT_EQ(advertisements[0].id, dev1);
}

TEST_F(FacilityTest, ALinkAnotherProgramHoldsIsUsedButNeverEnded) {
    OtherProgram other(address);
    other.connect(*simulator, dev1);
    ASSERT_EQ(other.call(notify_path(dev1), "org.bluez.GattCharacteristic1", "StartNotify"), "ok");
    auto link = facility->connect({"T410i 01", dev1});
    link->close();
    EXPECT_TRUE(only(simulator->calls(other.name()), {"Connect", "Disconnect"}).empty());
}

TEST_F(FacilityTest, StartDiscoveryFailingStillReportsALeftOverLinkFirst) {
    // The earlier program's StartDiscovery is the first.
    start_bluez("fail StartDiscovery org.bluez.Error.NotReady \"Resource Not Ready\" after 1\n");
    {
        OtherProgram earlier(address);
        earlier.discover(*simulator, dev1);
        ASSERT_EQ(earlier.call(dev1, "org.bluez.Device1", "Connect"), "ok");
    }
    auto scan = scan_collecting();
    // The wait for it ends with the left-over link found.
    facility->wait_until([&] { return !advertisements.empty(); });
    EXPECT_EQ(advertisements[0].id, dev1);
    scan->stop();

    // Nothing that ends the wait: the failure comes after the report.
    advertisements.clear();
    scan = scan_collecting();
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::milliseconds(50)); }),
              "org.bluez.Error.NotReady: Resource Not Ready");
    EXPECT_EQ(advertisements.size(), 1u);
}

// InProgress from StartDiscovery is also how BlueZ answers a start the
// kernel refused (busy), whose session it drops as it answers: the adapter
// is then not discovering, and the scan starts a session again.
TEST_F(FacilityTest, StartDiscoveryInProgressWithoutDiscoveryRunningStartsAgain) {
    start_bluez(
        "fail StartDiscovery org.bluez.Error.InProgress \"Operation already in progress\" "
        "times 1\n");
    std::unique_ptr<Scan> scan;
    EXPECT_EQ(failure_of([&] { scan = scan_collecting(); }), "<no failure>");
    ASSERT_TRUE(eventually([&] {
        return only(simulator->calls(), {"StartDiscovery", "StopDiscovery"}) ==
               (Strings{"StartDiscovery /org/bluez/hci0", "StopDiscovery /org/bluez/hci0",
                        "StartDiscovery /org/bluez/hci0"});
    }));
    EXPECT_TRUE(eventually([&] { return advertised(dev1); }));
    // Once running, nothing more is asked of BlueZ.
    facility->pause(std::chrono::milliseconds(300));
    EXPECT_EQ(only(simulator->calls(), {"StartDiscovery"}).size(), 2u);
}

TEST_F(FacilityTest, StartDiscoveryRefusedAgainAndAgainFailsTheScanWait) {
    start_bluez(
        "fail StartDiscovery org.bluez.Error.InProgress \"Operation already in progress\" "
        "times 3\n");
    auto scan = scan_collecting();
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::seconds(3)); }),
              "org.bluez.Error.InProgress: Operation already in progress");
    EXPECT_EQ(only(simulator->calls(), {"StartDiscovery"}).size(), 3u);
}

// Another client that also has notifications on (a StartNotify session of
// its own) must not double the readings, whichever side subscribes first.
TEST_F(FacilityTest, AnotherSubscriberNeverDoublesTheNotifications) {
    discover(dev1);
    const std::string path = notify_path(dev1);
    const auto expect_each_once = [&](std::uint8_t first, const char* order) {
        notifications.clear();
        simulator->notify(address1, {first});
        simulator->notify(address1, {static_cast<std::uint8_t>(first + 1)});
        ASSERT_TRUE(eventually([&] { return notifications.size() >= 2; })) << order;
        facility->pause(std::chrono::milliseconds(50));
        EXPECT_EQ(notifications, (std::vector<Notification>{
                                     {notify_uuid, {first}},
                                     {notify_uuid, {static_cast<std::uint8_t>(first + 1)}}}))
            << order;
    };
    OtherProgram other(address);

    // Ours first: the acquired session is ours alone, and BlueZ refuses
    // the other client's StartNotify while it lasts.
    {
        auto link = open_link(dev1);
        EXPECT_EQ(other.call(path, "org.bluez.GattCharacteristic1", "StartNotify"),
                  "org.bluez.Error.NotPermitted: Notify acquired");
        expect_each_once(0x10, "ours first");
        link->close();
    }
    EXPECT_EQ(only(simulator->calls(other.name()), {"AcquireNotify", "StartNotify", "StopNotify"}),
              (Strings{"AcquireNotify " + path}));

    // Theirs first: BlueZ refuses AcquireNotify (InProgress), and a session
    // of ours would make it send each notification twice; theirs is heard.
    auto link = facility->connect({"T410i 01", dev1});
    ASSERT_EQ(other.call(path, "org.bluez.GattCharacteristic1", "StartNotify"), "ok");
    link->enable_notifications(notify_uuid, [this](std::string_view uuid, ByteView value) {
        notifications.push_back({std::string(uuid), Bytes(value.begin(), value.end())});
    });
    expect_each_once(0x20, "theirs first");
    EXPECT_EQ(only(simulator->calls(other.name()), {"AcquireNotify", "StartNotify"}),
              (Strings{"AcquireNotify " + path, "AcquireNotify " + path}));
    // Once theirs ends, a session of our own takes over.
    ASSERT_EQ(other.call(path, "org.bluez.GattCharacteristic1", "StopNotify"), "ok");
    ASSERT_TRUE(eventually([&] { return notify_acquired(path); }));
    expect_each_once(0x30, "after theirs ended");
    EXPECT_EQ(only(simulator->calls(other.name()), {"AcquireNotify", "StartNotify"}).size(), 3u);
}

TEST_F(FacilityTest, AcquireNotifyRefusedFallsBackToStartNotify) {
    struct Case {
        const char* name;
        std::string rules;
        bool acquired_elsewhere;
        std::string failure;  // of enable_notifications
        Strings calls;        // AcquireNotify, StartNotify and StopNotify, up to close
    };
    const std::string path = notify_path(dev1);
    const Case cases[] = {
        {"BlueZ before 5.46 (no such method)",
         "fail AcquireNotify org.freedesktop.DBus.Error.UnknownMethod "
         "\"Unknown method AcquireNotify\"",
         false,
         "<no failure>",
         {"AcquireNotify " + path, "StartNotify " + path, "StopNotify " + path}},
        {"not supported",
         "fail AcquireNotify org.bluez.Error.NotSupported \"Operation is not supported\"",
         false,
         "<no failure>",
         {"AcquireNotify " + path, "StartNotify " + path, "StopNotify " + path}},
        // NotPermitted only ever means that another program acquired them,
        // which StartNotify is refused for too: a failure that says so.
        {"another program acquired it",
         "",
         true,
         "org.bluez.Error.NotPermitted: Notify acquired (another program holds the "
         "instrument's notifications)",
         {"AcquireNotify " + path}},
        {"a failure of its own",
         "fail AcquireNotify org.bluez.Error.Failed \"Not connected\"",
         false,
         "org.bluez.Error.Failed: Not connected",
         {"AcquireNotify " + path}},
    };
    for (const auto& c : cases) {
        start_bluez(c.rules + "\n");
        facility = make_facility();
        notifications.clear();
        discover(dev1);
        auto link = facility->connect({"T410i 01", dev1});
        OtherProgram other(address);
        if (c.acquired_elsewhere) {
            ASSERT_EQ(other.call(path, "org.bluez.GattCharacteristic1", "AcquireNotify"), "ok");
        }
        const std::string failure = failure_of([&] {
            link->enable_notifications(notify_uuid, [this](std::string_view uuid, ByteView value) {
                notifications.push_back({std::string(uuid), Bytes(value.begin(), value.end())});
            });
        });
        EXPECT_EQ(failure, c.failure) << c.name;
        if (failure == "<no failure>") {
            simulator->notify(address1, {0x42});
            EXPECT_TRUE(eventually([&] { return !notifications.empty(); })) << c.name;
            facility->pause(std::chrono::milliseconds(30));
            EXPECT_EQ(notifications.size(), 1u) << c.name;
        }
        link->close();
        EXPECT_EQ(
            only(simulator->calls(other.name()), {"AcquireNotify", "StartNotify", "StopNotify"}),
            c.calls)
            << c.name;
    }
}

TEST_F(FacilityTest, AcquiredSessionEndingIsADroppedLinkOrResumed) {
    start_bluez("mtu 247\n");
    discover(dev1);
    const std::string path = notify_path(dev1);

    // Another client's StopNotify ends any acquired session (BlueZ does
    // that whoever asks): the device is still connected, so it is resumed.
    auto link = open_link(dev1);
    OtherProgram other(address);
    other.call(path, "org.bluez.GattCharacteristic1", "StopNotify");
    ASSERT_TRUE(eventually([&] {
        return only(simulator->calls(), {"AcquireNotify"}).size() == 2 && notify_acquired(path);
    }));
    simulator->notify(address1, {0x01});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));

    // The link drops: BlueZ shuts the socket. Not a failure: the readings
    // stop, and the cycle closes the link.
    simulator->drop_link(address1);
    EXPECT_EQ(failure_of([&] { facility->pause(std::chrono::milliseconds(100)); }), "<no failure>");
    EXPECT_EQ(failure_of([&] { link->close(); }), "<no failure>");
    // Two sessions acquired, and Disconnect asked for all the same (BlueZ
    // answers success for a device that is no longer connected). BlueZ
    // shuts the socket as it signals Connected false, and the socket's
    // hang-up may come first: then one more AcquireNotify is tried, which
    // BlueZ refuses as the link is down.
    Strings calls = only(simulator->calls(other.name()),
                         {"AcquireNotify", "StartNotify", "StopNotify", "Disconnect"});
    if (calls.size() == 4) {
        EXPECT_EQ(calls[2], "AcquireNotify " + path);
        EXPECT_TRUE(simulator->wait_for_line("error AcquireNotify " + path +
                                             " org.bluez.Error.Failed \"Not connected\""));
        calls.erase(calls.begin() + 2);
    }
    EXPECT_EQ(calls, (Strings{"AcquireNotify " + path, "AcquireNotify " + path,
                              std::string("Disconnect ") + dev1}));
    EXPECT_EQ(notifications, (std::vector<Notification>{{notify_uuid, {0x01}}}));
}

TEST_F(FacilityTest, OnlyAdvertisingDataOfDevicesOnTheScanningAdapterCounts) {
    // hci0's controller reports no RSSI and the facility's filter has an RSSI
    // key, so the kernel drops dev1's own advertisements: the signals sent
    // below are the only ones. Another program's discovery (without a
    // filter) made dev1 known first.
    const std::string other_device = std::string(hci1) + "/dev_AA_BB_CC_DD_EE_09";
    start_bluez(
        "adapter no-rssi\nadapter hci1 powered\n"
        "device AA:BB:CC:DD:EE:09 name \"T410i other\" on hci1\n");
    OtherProgram other(address);
    other.discover(*simulator, dev1);
    ASSERT_EQ(other.call(hci0, "org.bluez.Adapter1", "StopDiscovery"), "ok");
    ASSERT_EQ(other.call(hci1, "org.bluez.Adapter1", "StartDiscovery"), "ok");
    ASSERT_TRUE(simulator->wait_for_line("added " + other_device + " org.bluez.Device1"));
    auto scan = scan_collecting();
    struct Case {
        std::string path;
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
        {other_device, "RSSI", dbus::Variant(std::int16_t{-61}), false},
    };
    std::int16_t marker = -100;
    for (const auto& c : cases) {
        advertisements.clear();
        simulator->emit_properties_changed(c.path, "org.bluez.Device1", {{c.property, c.value}});
        // An advertisement that always counts, with an RSSI seen only here.
        simulator->emit_properties_changed(dev1, "org.bluez.Device1",
                                           {{"RSSI", dbus::Variant(--marker)}});
        ASSERT_TRUE(eventually([&] {
            return !advertisements.empty() && advertisements.back().rssi == marker;
        })) << c.property;
        EXPECT_EQ(advertisements.size(), c.counts ? 2u : 1u) << c.path << " " << c.property;
    }
}

// Discovery that stops without a StopDiscovery of ours. When the kernel
// ends the scan, BlueZ (discovering_callback, src/adapter.c) keeps
// Discovering true and our session and starts the scan again itself, so a
// client sees nothing and must not start it again; Discovering goes false
// with our session still wanted only when BlueZ dropped every session, as
// when the controller powers off and on (adapter_stop): then the scan is
// started again.
TEST_F(FacilityTest, DiscoveryThatStopsByItselfIsStartedAgain) {
    auto scan = scan_collecting();
    ASSERT_TRUE(eventually([&] { return advertised(dev1); }));

    simulator->end_discovery();
    ASSERT_TRUE(simulator->wait_for_line("event discovery-restarted /org/bluez/hci0"));
    advertisements.clear();
    ASSERT_TRUE(eventually([&] { return advertised(dev1); }));  // it keeps scanning
    EXPECT_EQ(only(simulator->calls(), {"StartDiscovery"}).size(), 1u);
    EXPECT_EQ(only(simulator->calls(), {"SetDiscoveryFilter"}).size(), 1u);

    simulator->run([](sim::SimControl& control, dbus::Connection&) {
        control.set_powered(false);
        control.set_powered(true);
    });
    ASSERT_TRUE(
        eventually([&] { return only(simulator->calls(), {"StartDiscovery"}).size() == 2; }));
    EXPECT_EQ(only(simulator->calls(), {"SetDiscoveryFilter"}).size(), 2u);
    advertisements.clear();
    EXPECT_TRUE(eventually([&] { return advertised(dev1); }));  // and scans again
}

TEST(FacilityAdapterTest, ScansOnTheFirstPoweredAdapterHci0First) {
    struct Case {
        const char* name;
        const char* adapters;  // scenario lines
        const char* scanning;  // or the failure
    };
    const Case cases[] = {
        {"none", "adapter absent\n", "No Bluetooth adapter found"},
        {"hci0 off", "adapter off\n", "Bluetooth adapter hci0 is powered off"},
        {"all off", "adapter hci1 off\nadapter off\n", "Bluetooth adapter hci0 is powered off"},
        {"hci0 off, hci1 on", "adapter off\nadapter hci1 powered\n", hci1},
        {"both on", "adapter hci1 powered\nadapter hci0 powered\n", hci0},
        {"hci0 absent", "adapter absent\nadapter hci2 powered\nadapter hci1 powered\n", hci1},
    };
    for (const auto& c : cases) {
        PrivateBus daemon;
        InProcessSimulator simulator(daemon.address(), c.adapters);
        Facility facility([&] { return dbus::Connection::at_address(daemon.address()); },
                          test_timeouts());
        std::string outcome;
        try {
            auto scan = facility.start_scan([](const DeviceHandle&, const AdvertisementData&) {});
            const auto started = only(simulator.calls(), {"StartDiscovery"});
            outcome = started.empty() ? "<not started>" : started[0].substr(15);
        } catch (const BleFailure& failure) {
            outcome = failure.what();
        }
        EXPECT_EQ(outcome, c.scanning) << c.name;
    }
}

TEST_F(FacilityTest, WriteTypeFollowsTheCharacteristicsFlags) {
    struct Case {
        const char* flags;  // of the command characteristic
        const char* type;
    };
    const Case cases[] = {
        {"write", "request"},
        {"write-without-response", "command"},
        {"write-without-response,write", "request"},
        {"read", "request"},
    };
    const auto address_of = [](std::size_t n) { return "AA:BB:CC:DD:EE:1" + std::to_string(n); };
    std::string rules;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        rules += "device " + address_of(n) + " name T410i command-flags " + cases[n].flags + "\n";
    }
    start_bluez(rules);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        const std::string device = sim::bluez::device_path(address_of(n));
        discover(device);
        auto link = facility->connect({"T410i", device});
        link->write(char_uuid, Bytes{0x01});
        link->close();
        const auto writes = only(simulator->calls(), {"WriteValue"});
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), "WriteValue " + char_path(device) + " 01 type=" + c.type)
            << c.flags;
    }
}

TEST_F(FacilityTest, OnlyALeftOverInstrumentLinkIsReportedAndTakenOver) {
    enum class Other { leaves, holds_notify, acquires_notify };
    struct Case {
        const char* name;
        std::string device_options;  // of dev1's device line
        Other other;
        bool reported;
    };
    const Case cases[] = {
        {"left over by an earlier run", "", Other::leaves, true},
        {"another program receives its notifications", "", Other::holds_notify, false},
        {"another program acquired its notifications", "", Other::acquires_notify, false},
        {"a classic (BR/EDR) device", "bearers bredr", Other::leaves, false},
        {"a dual-mode device", "bearers dual", Other::leaves, true},
        {"no writable command characteristic", "command-flags read", Other::leaves, false},
    };
    for (const Case& c : cases) {
        simulator.reset();
        simulator = std::make_unique<InProcessSimulator>(
            address, "device AA:BB:CC:DD:EE:01 name \"T410i 01\" " + c.device_options +
                         "\nconnect-delay 0.01\n");
        facility = make_facility();
        auto other = std::make_unique<OtherProgram>(address);
        other->connect(*simulator, dev1);
        ASSERT_TRUE(simulator->wait_for_line("changed " + std::string(dev1) +
                                             " org.bluez.Device1 ServicesResolved=true"))
            << c.name;
        switch (c.other) {
            case Other::leaves:
                other.reset();
                break;
            case Other::holds_notify:
                ASSERT_EQ(
                    other->call(notify_path(dev1), "org.bluez.GattCharacteristic1", "StartNotify"),
                    "ok");
                break;
            case Other::acquires_notify:
                ASSERT_EQ(other->call(notify_path(dev1), "org.bluez.GattCharacteristic1",
                                      "AcquireNotify"),
                          "ok");
                break;
        }
        advertisements.clear();
        auto scan = scan_collecting();
        facility->pause(std::chrono::milliseconds(50));
        EXPECT_EQ(advertisements.size(), c.reported ? 1u : 0u) << c.name;
        scan->stop();
    }
}

// Service Changed (or BlueZ's cache off): the acquired socket closes and the
// characteristic comes back as another object; notifications resume there.
TEST_F(FacilityTest, NotificationsResumeOnTheCharacteristicFoundAgainByUuid) {
    discover(dev1);
    auto link = open_link(dev1);
    const std::string moved = std::string(dev1) + "/service001a/char001d";
    simulator->change_service(address1);
    ASSERT_TRUE(eventually([&] { return notify_acquired(moved); }));
    simulator->notify(address1, {0x07});
    ASSERT_TRUE(eventually([&] { return !notifications.empty(); }));
    EXPECT_EQ(notifications, (std::vector<Notification>{{notify_uuid, {0x07}}}));
    EXPECT_EQ(only(simulator->calls(), {"AcquireNotify"}),
              (Strings{"AcquireNotify " + notify_path(dev1), "AcquireNotify " + moved}));
}

}  // namespace
}  // namespace gustwick::platform::bluez
