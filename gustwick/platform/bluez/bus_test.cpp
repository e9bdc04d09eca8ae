// The Bus against a private dbus-daemon and the BlueZ simulator running in
// this process.
#include "gustwick/platform/bluez/bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/bluez/quirks.h"
#include "gustwick/platform/dbus/unix_fd.h"
#include "sim/in_process.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/other_program.h"
#include "tests/fakes/private_bus.h"

namespace gustwick::platform::bluez {

// What the Bus keeps to itself and only this test reads.
struct BusProbe {
    // Synchronised with the current owner of org.bluez.
    static bool is_synchronised(const Bus& bus) { return bus.is_open() && bus.synchronised_; }
    // The PropertiesChanged match rules in force on the connection now.
    static std::vector<std::string> properties_rules(const Bus& bus) {
        std::vector<std::string> rules;
        for (const auto& [entry, slot] : bus.followed_) rules.push_back(properties_rule(entry));
        return rules;
    }
};

namespace {

using sim::InProcessSimulator;
using testing::OtherProgram;
using testing::PrivateBus;

constexpr const char* hci0 = "/org/bluez/hci0";
constexpr const char* dev1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* dev2 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
constexpr const char* address2 = "AA:BB:CC:DD:EE:02";
constexpr auto patience = std::chrono::seconds(5);

std::string notify_path(const std::string& device) {
    return device + "/service000a/char000d";
}

// Records what it hears.
struct Recorder : BusListener {
    void properties_changed(const std::string& path, const std::string& interface,
                            const Properties& changed) override {
        for (const auto& [name, value] : changed) {
            heard.push_back(path + " " + interface + " " + name);
        }
        if (throw_on_change) throw std::runtime_error("listener defect");
    }
    void characteristic_value(const std::string& path,
                              std::span<const std::uint8_t> value) override {
        values.emplace_back(path, std::vector<std::uint8_t>(value.begin(), value.end()));
    }
    void bluez_lost(const std::string& reason) override { lost.push_back(reason); }
    std::vector<std::string> heard;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> values;
    std::vector<std::string> lost;
    bool throw_on_change = false;
};

// Sends signals from a connection that does not own org.bluez.
class Forger {
public:
    explicit Forger(const std::string& address)
        : connection_(dbus::Connection::at_address(address)) {}

    void properties_changed(const std::string& destination, const std::string& path,
                            const std::string& interface, const Properties& changed) {
        auto signal =
            connection_.new_signal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
        if (!destination.empty()) signal.set_destination(destination);
        signal << interface << changed << std::vector<std::string>{};
        connection_.send(signal);
        // A round trip through the bus daemon: once answered, the daemon has
        // routed the signal, before anything BlueZ sends afterwards.
        connection_.request_name("org.example.Forger" + std::to_string(++round_trips_));
    }

private:
    dbus::Connection connection_;
    int round_trips_ = 0;
};

class BusTest : public ::testing::Test {
protected:
    BusTest() : address(daemon.address()) { start_bluez(); }

    // The simulator with `scenario`, its devices known to BlueZ: another
    // program's discovery has seen them, and ended.
    void start_bluez(const std::string& scenario = one_device,
                     std::initializer_list<const char*> known = {dev1}) {
        simulator.reset();
        simulator = std::make_unique<InProcessSimulator>(address, scenario);
        OtherProgram scanner(address);
        if (known.size() > 0) {
            scanner.discover(*simulator, *known.begin());
            for (const char* device : known) {
                ASSERT_TRUE(simulator->wait_for_line("added " + std::string(device) +
                                                     " org.bluez.Device1"));
            }
            scanner.call(hci0, "org.bluez.Adapter1", "StopDiscovery");
        }
        // Discovery's end clears their RSSI: nothing more is said of them.
        for (const char* device : known) {
            EXPECT_TRUE(simulator->wait_for_line("changed " + std::string(device) +
                                                 " org.bluez.Device1 -RSSI"));
        }
        setup_calls = simulator->calls().size();
    }

    void emit_rssi(const std::string& path, std::int16_t rssi) {
        simulator->emit_properties_changed(path, std::string(device_interface),
                                           {{"RSSI", dbus::Variant(rssi)}});
    }

    bool eventually(const std::function<bool()>& done) {
        return bus.dispatch_until(done, Clock::now() + patience);
    }

    static inline const std::string one_device = "device AA:BB:CC:DD:EE:01 name \"T410i 01\"\n";

    PrivateBus daemon;
    std::string address;
    std::unique_ptr<InProcessSimulator> simulator;
    std::size_t setup_calls = 0;
    Bus bus{[this] { return dbus::Connection::at_address(address); }, std::chrono::seconds(2)};
    Recorder recorder;
    Bus::Subscription subscription = bus.subscribe(recorder);
};

TEST_F(BusTest, ReadsTheTreeOnceThenKeepsItCurrentFromSignals) {
    bus.ensure_ready();
    EXPECT_TRUE(BusProbe::is_synchronised(bus));
    EXPECT_EQ(bus.objects().get<std::string>(dev1, device_interface, "Name"), "T410i 01");
    EXPECT_EQ(bus.objects().get<bool>(hci0, adapter_interface, "Powered"), true);

    // A device BlueZ learns of while another program discovers.
    OtherProgram scanner(address);
    simulator->add_device(std::string(address2) + " noname rssi -70");
    scanner.discover(*simulator, dev2);
    ASSERT_TRUE(eventually([&] { return bus.objects().has(dev2, device_interface); }));
    emit_rssi(dev1, -30);
    ASSERT_TRUE(eventually(
        [&] { return bus.objects().get<std::int16_t>(dev1, device_interface, "RSSI") == -30; }));
    simulator->remove_device(address2);
    ASSERT_TRUE(eventually([&] { return !bus.objects().has(dev2, device_interface); }));

    // One GetManagedObjects: the rest came from signals.
    bus.ensure_ready();
    EXPECT_EQ(simulator->calls(scanner.name()).size() - setup_calls, 1u);
    EXPECT_EQ(simulator->calls(scanner.name()).at(setup_calls), "GetManagedObjects /");
}

TEST_F(BusTest, BelievesSignalsOnlyFromTheCurrentOwnerOfOrgBluez) {
    bus.ensure_ready();
    ASSERT_FALSE(simulator->last_caller().empty());  // the Bus, by its GetManagedObjects
    Forger forger(address);
    const Properties forged{{"RSSI", dbus::Variant(std::int16_t{-1})}};
    forger.properties_changed(simulator->last_caller(), dev1, std::string(device_interface),
                              forged);
    forger.properties_changed("", dev1, std::string(device_interface), forged);  // broadcast

    emit_rssi(dev1, -42);  // the owner's, sent after the forged ones
    ASSERT_TRUE(eventually(
        [&] { return bus.objects().get<std::int16_t>(dev1, device_interface, "RSSI") == -42; }));
    EXPECT_EQ(recorder.heard,
              std::vector<std::string>{std::string(dev1) + " org.bluez.Device1 RSSI"});
}

// A characteristic's Value of bytes is handed over in place and kept out of
// the cache; everything else in the same signal, or a Value of another type
// or on another interface, goes the general way.
TEST_F(BusTest, CharacteristicValueIsHeardAsBytesAndTheRestAsProperties) {
    const std::string characteristic = notify_path(dev1);
    const std::string gatt(characteristic_interface);
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string interface;
        Properties changed;
        std::vector<Bytes> values;
        std::vector<std::string> heard;
    };
    // The string Value comes first: the byte Values after it must not replace
    // it in the cache.
    const std::vector<Case> cases = {
        {gatt,
         {{"Value", dbus::Variant(std::string("7"))}},
         {},
         {characteristic + " " + gatt + " Value"}},
        {gatt, {{"Value", dbus::Variant(Bytes{1, 2, 3})}}, {{1, 2, 3}}, {}},
        {gatt, {{"Value", dbus::Variant(Bytes{})}}, {{}}, {}},
        {gatt,
         {{"Value", dbus::Variant(Bytes{7})}, {"Notifying", dbus::Variant(true)}},
         {{7}},
         {characteristic + " " + gatt + " Notifying"}},
        {std::string(device_interface),
         {{"Value", dbus::Variant(Bytes{7})}},
         {},
         {characteristic + " org.bluez.Device1 Value"}},
    };
    bus.ensure_ready();
    Device1(bus, dev1).connect(patience);  // BlueZ exports the services
    ASSERT_TRUE(
        eventually([&] { return bus.objects().has(characteristic, characteristic_interface); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interface + " with " + std::to_string(c.changed.size()) + " properties");
        recorder.heard.clear();
        recorder.values.clear();
        simulator->emit_properties_changed(characteristic, c.interface, c.changed);
        emit_rssi(dev1, -42);  // a marker: once heard, the signal before it was too
        ASSERT_TRUE(eventually([&] {
            return std::find(recorder.heard.begin(), recorder.heard.end(),
                             std::string(dev1) + " org.bluez.Device1 RSSI") != recorder.heard.end();
        }));
        // Only what was said about the characteristic (the connection's own
        // changes may still be arriving).
        std::erase_if(recorder.heard,
                      [&](const std::string& line) { return !line.starts_with(characteristic); });
        std::vector<Bytes> values;
        for (const auto& [path, bytes] : recorder.values) {
            EXPECT_EQ(path, characteristic);
            values.push_back(bytes);
        }
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(recorder.heard, c.heard);
    }
    EXPECT_EQ(bus.objects().get<std::string>(characteristic, characteristic_interface, "Value"),
              "7");
    EXPECT_EQ(bus.objects().get<bool>(characteristic, characteristic_interface, "Notifying"), true);
}

TEST_F(BusTest, FailedCallsCarryTheDBusErrorNameAndMessage) {
    struct Case {
        const char* error_name;
        const char* message;
    };
    const Case cases[] = {
        {"org.bluez.Error.NotReady", "Resource Not Ready"},
        {"org.bluez.Error.Failed", "le-connection-abort-by-local"},
        {"org.bluez.Error.InProgress", ""},
    };
    for (const auto& c : cases) {
        // The first StartDiscovery is the other program's.
        start_bluez(one_device + "fail StartDiscovery " + c.error_name + " \"" + c.message +
                    "\" at 2\n");
        bus.ensure_ready();
        try {
            Adapter1(bus, hci0).start_discovery(std::chrono::seconds(2));
            ADD_FAILURE() << c.error_name << " not reported";
        } catch (const BleFailure& failure) {
            EXPECT_EQ(std::string(failure.what()), std::string(c.error_name) + ": " + c.message);
        }
    }
}

TEST_F(BusTest, TimedOutCallFailsAndSignalsKeepComingWhileItWaits) {
    start_bluez(one_device + "hang StartDiscovery at 2\n");
    bus.ensure_ready();
    // While the call waits, BlueZ signals; the bus still dispatches it.
    std::thread advertiser([this] {
        if (simulator->wait_for_line("hang StartDiscovery /org/bluez/hci0")) emit_rssi(dev1, -33);
    });
    test_support::LogCapture log;
    try {
        Adapter1(bus, hci0).start_discovery(std::chrono::milliseconds(500));
        ADD_FAILURE() << "no timeout";
    } catch (const BleFailure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "org.freedesktop.DBus.Error.NoReply: StartDiscovery did not answer within 0.5 s");
    }
    // sd-bus's own made-up reply is what ended it, and the log names its row.
    EXPECT_NE(log.text().find("StartDiscovery taken as unanswered (" +
                              std::string(quirks::sd_bus_timeout_row().releases)),
              std::string::npos);
    advertiser.join();
    EXPECT_EQ(bus.objects().get<std::int16_t>(dev1, device_interface, "RSSI"), -33);
}

TEST_F(BusTest, OwnerLeavingFailsTheCallUnderWayClearsTheCacheAndComesBack) {
    start_bluez(one_device + "hang StartDiscovery at 2\n");
    bus.ensure_ready();
    const auto generation = bus.generation();
    // bluetoothd goes while the call waits.
    std::thread vanish([this] {
        if (simulator->wait_for_line("hang StartDiscovery /org/bluez/hci0")) simulator.reset();
    });
    try {
        Adapter1(bus, hci0).start_discovery(std::chrono::seconds(5));
        ADD_FAILURE() << "no failure";
    } catch (const BleFailure& failure) {
        EXPECT_EQ(std::string(failure.what()), "BlueZ (org.bluez) left the system bus");
    }
    vanish.join();
    EXPECT_NE(bus.generation(), generation);
    EXPECT_EQ(bus.objects().size(), 0u);
    EXPECT_EQ(recorder.lost, std::vector<std::string>{"BlueZ (org.bluez) left the system bus"});

    // Nobody owns org.bluez: the next attempt says so.
    try {
        bus.ensure_ready();
        ADD_FAILURE() << "no failure";
    } catch (const BleFailure& failure) {
        EXPECT_TRUE(
            std::string(failure.what()).starts_with("org.freedesktop.DBus.Error.NameHasNoOwner: "))
            << failure.what();
    }

    // bluetoothd is back (another unique name): the same Bus works again.
    start_bluez("", {});
    bus.ensure_ready();
    EXPECT_TRUE(bus.objects().has(hci0, adapter_interface));
    emit_rssi(hci0, 1);  // not a device: only proves signals are believed again
    ASSERT_TRUE(eventually([&] { return !recorder.heard.empty(); }));
}

TEST_F(BusTest, SystemBusThatCannotBeOpenedFailsClearlyAndTheNextAttemptTriesAgain) {
    testing::SystemBusAddress system_bus("unix:path=/nonexistent/gustwick-test-bus");
    Bus system;  // the system bus, as DBUS_SYSTEM_BUS_ADDRESS names it
    try {
        system.ensure_ready();
        ADD_FAILURE() << "no failure";
    } catch (const BleFailure& failure) {
        const std::string text = failure.what();
        EXPECT_TRUE(text.starts_with("Cannot connect to the system bus: ")) << text;
        // sd-bus's error first, then the address that was tried.
        EXPECT_TRUE(
            text.ends_with(": No such file or directory at "
                           "unix:path=/nonexistent/gustwick-test-bus"))
            << text;
    }
    EXPECT_FALSE(system.is_open());
    system_bus.set(address);
    system.ensure_ready();
    EXPECT_TRUE(BusProbe::is_synchronised(system));
    EXPECT_TRUE(system.objects().has(dev1, device_interface));
}

TEST_F(BusTest, DroppedConnectionIsNoticedAndTheNextAttemptReconnects) {
    bus.ensure_ready();
    daemon.kill();
    simulator.reset();
    ASSERT_TRUE(eventually([&] { return !recorder.lost.empty(); }));
    EXPECT_EQ(recorder.lost, std::vector<std::string>{"The connection to the system bus was lost"});
    EXPECT_FALSE(bus.is_open());
    EXPECT_EQ(bus.objects().size(), 0u);

    PrivateBus second;
    address = second.address();
    simulator = std::make_unique<InProcessSimulator>(address, "adapter off\n");
    bus.ensure_ready();
    EXPECT_EQ(bus.objects().get<bool>(hci0, adapter_interface, "Powered"), false);
    simulator.reset();  // before `second` goes
}

TEST_F(BusTest, ListenerExceptionComesOutOfTheDispatchNotIntoSdBus) {
    bus.ensure_ready();
    recorder.throw_on_change = true;
    emit_rssi(dev1, -20);
    EXPECT_THROW(eventually([] { return false; }), std::runtime_error);
    // The bus goes on working.
    recorder.throw_on_change = false;
    emit_rssi(dev1, -21);
    EXPECT_TRUE(eventually(
        [&] { return bus.objects().get<std::int16_t>(dev1, device_interface, "RSSI") == -21; }));
}

// Records the path of every PropertiesChanged that reaches a connection at
// all: an sd-bus filter sees each message before any match rule's handler.
struct Delivered {
    static int record(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
        if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Properties",
                                     "PropertiesChanged") > 0) {
            static_cast<Delivered*>(self)->paths.emplace_back(sd_bus_message_get_path(message));
        }
        return 0;
    }
    std::vector<std::string> paths;
};

// A focus on one device: the bus daemon no longer sends us what another
// device's characteristics say, notifications included; the focused
// device's notifications arrive once, also across the change of rules;
// devices and the adapter stay heard. Once the focus ends, the next
// ensure_ready() follows everything again, without reading the tree again.
TEST_F(BusTest, FocusOnADeviceKeepsOtherDevicesSignalsFromBeingDeliveredAtAll) {
    Delivered delivered;
    Bus focused{
        [&] {
            auto connection = dbus::Connection::at_address(address);
            if (sd_bus_add_filter(connection.raw(), nullptr, &Delivered::record, &delivered) < 0) {
                throw std::runtime_error("sd_bus_add_filter failed");
            }
            return connection;
        },
        std::chrono::seconds(2)};
    Recorder heard;
    const Bus::Subscription listening = focused.subscribe(heard);
    const auto settle = [&](std::int16_t marker) {
        emit_rssi(dev1, marker);  // once heard, everything before it was too
        return focused.dispatch_until(
            [&] {
                return focused.objects().get<std::int16_t>(dev1, device_interface, "RSSI") ==
                       marker;
            },
            Clock::now() + patience);
    };
    const std::string char1 = notify_path(dev1);
    const std::string char2 = notify_path(dev2);
    // A notification as BlueZ sends it for a StartNotify session.
    const auto notify = [&](const std::string& characteristic, std::vector<std::uint8_t> value) {
        simulator->emit_properties_changed(characteristic, std::string(characteristic_interface),
                                           {{"Value", dbus::Variant(std::move(value))}});
    };
    const std::string all =
        "type='signal',sender='org.bluez',path_namespace='/org/bluez',"
        "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
    start_bluez(one_device + "device AA:BB:CC:DD:EE:02 name \"T410i 02\"\n", {dev1, dev2});
    focused.ensure_ready();
    EXPECT_EQ(BusProbe::properties_rules(focused), std::vector<std::string>{all});
    Device1(focused, dev1).connect(patience);
    Device1(focused, dev2).connect(patience);
    ASSERT_TRUE(focused.dispatch_until(
        [&] {
            return focused.objects().has(char1, characteristic_interface) &&
                   focused.objects().has(char2, characteristic_interface);
        },
        Clock::now() + patience));
    ASSERT_TRUE(settle(-41));
    delivered.paths.clear();
    heard.values.clear();
    {
        notify(char1, {9});  // on its way while the rules change
        const Bus::Focus focus = focused.focus_on(dev1);
        const std::string namespace_rule = "type='signal',sender='org.bluez',path_namespace='";
        const std::string properties =
            "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='";
        EXPECT_EQ(BusProbe::properties_rules(focused),
                  (std::vector<std::string>{
                      namespace_rule + dev1 + properties + "org.bluez.GattCharacteristic1'",
                      namespace_rule + "/org/bluez" + properties + "org.bluez.Device1'",
                      namespace_rule + "/org/bluez" + properties + "org.bluez.Adapter1'"}));
        // A round trip: the daemon has taken the old rule away before BlueZ goes on.
        focused.call(hci0, "org.freedesktop.DBus.Peer", "Ping", nullptr, patience);
        notify(char2, {2});
        simulator->emit_properties_changed(char2, std::string(characteristic_interface),
                                           {{"Notifying", dbus::Variant(true)}});
        emit_rssi(dev2, -30);  // an advertisement
        simulator->emit_properties_changed(hci0, std::string(adapter_interface),
                                           {{"Discovering", dbus::Variant(true)}});
        notify(char1, {1});
        ASSERT_TRUE(settle(-42));
        EXPECT_EQ(delivered.paths, (std::vector<std::string>{char1, dev2, hci0, char1, dev1}));
        using Value = std::pair<std::string, std::vector<std::uint8_t>>;
        EXPECT_EQ(heard.values, (std::vector<Value>{{char1, {9}}, {char1, {1}}}));
        EXPECT_EQ(focused.objects().get<std::int16_t>(dev2, device_interface, "RSSI"), -30);
        EXPECT_EQ(focused.objects().get<bool>(hci0, adapter_interface, "Discovering"), true);
        EXPECT_NE(focused.objects().get<bool>(char2, characteristic_interface, "Notifying"), true);
    }
    // Still narrow until the next ensure_ready(), which widens.
    EXPECT_EQ(BusProbe::properties_rules(focused).size(), 3u);
    const auto reads = [&] {
        const auto calls = simulator->calls();
        return std::count(calls.begin(), calls.end(), "GetManagedObjects /");
    };
    const auto reads_before = reads();
    focused.ensure_ready();
    EXPECT_EQ(BusProbe::properties_rules(focused), std::vector<std::string>{all});
    EXPECT_EQ(reads(), reads_before);
    heard.values.clear();
    notify(char2, {3});
    ASSERT_TRUE(settle(-43));
    EXPECT_EQ(heard.values.size(), 1u);
}

TEST_F(BusTest, WithoutAConnectionDispatchOnlyWaits) {
    const auto start = Clock::now();
    EXPECT_FALSE(bus.dispatch_until([] { return false; }, start + std::chrono::milliseconds(50)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_FALSE(bus.is_open());  // waiting does not open the bus
}

// Deferred tasks run in dispatch_until(), and never inside a call: neither
// in one made from the test nor in one that a task makes, though both
// dispatch the bus while they wait and a task falls due meanwhile.
TEST_F(BusTest, DeferredTasksRunInTheWaitsAndNeverInsideACall) {
    start_bluez(one_device + "delay StartDiscovery 0.1 after 1\n");
    bus.ensure_ready();
    std::vector<std::string> ran;
    // Answered after 0.1 s (the second time with InProgress).
    const auto slow_start = [this] {
        try {
            Adapter1(bus, hci0).start_discovery(patience);
        } catch (const BleFailure&) {
        }
    };
    Bus::Deferral timed;
    const Bus::Deferral calling = bus.defer([&] {
        ran.push_back("calling");
        timed = bus.defer([&] { ran.push_back("timed"); },
                          Clock::now() + std::chrono::milliseconds(20));
        slow_start();
        ran.push_back("called");
    });
    slow_start();
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(eventually([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"calling", "called", "timed"}));
}

// A watched descriptor is served by the same waits that dispatch the bus,
// also while the bus keeps delivering; a handler's exception comes out of
// the wait; a watch that ends is no longer served.
TEST_F(BusTest, WatchedDescriptorIsServedByTheBusWaits) {
    bus.ensure_ready();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    dbus::UnixFd ours(fds[0]), theirs(fds[1]);
    std::vector<std::uint8_t> received;
    bool hung_up = false;
    bool throw_once = false;
    Bus::FdWatch watch = bus.watch_fd(ours.get(), [&](short revents) {
        std::uint8_t byte = 0;
        const auto n = ::recv(ours.get(), &byte, 1, MSG_DONTWAIT);
        if (n == 1) received.push_back(byte);
        if (n == 0 && (revents & POLLHUP)) hung_up = true;
        if (std::exchange(throw_once, false)) throw std::runtime_error("handler defect");
    });

    const std::uint8_t first = 1;
    ASSERT_EQ(::send(theirs.get(), &first, 1, 0), 1);
    EXPECT_TRUE(eventually([&] { return received.size() == 1; }));

    // Signals and a datagram both arrive; the wait takes in both.
    simulator->run([](sim::SimControl&, dbus::Connection& bluez) {
        for (int i = 0; i < 200; ++i) {
            auto signal =
                bluez.new_signal(dev1, "org.freedesktop.DBus.Properties", "PropertiesChanged");
            signal << std::string(device_interface)
                   << Properties{{"RSSI", dbus::Variant(static_cast<std::int16_t>(-30 - i % 2))}}
                   << std::vector<std::string>{};
            bluez.send(signal);
        }
    });
    const std::uint8_t second = 2;
    ASSERT_EQ(::send(theirs.get(), &second, 1, 0), 1);
    EXPECT_TRUE(eventually([&] { return received.size() == 2; }));

    throw_once = true;
    const std::uint8_t third = 3;
    ASSERT_EQ(::send(theirs.get(), &third, 1, 0), 1);
    EXPECT_THROW(eventually([] { return false; }), std::runtime_error);
    EXPECT_EQ(received, (std::vector<std::uint8_t>{1, 2, 3}));

    theirs.reset();
    EXPECT_TRUE(eventually([&] { return hung_up; }));

    watch.reset();
    received.clear();
    hung_up = false;
    EXPECT_FALSE(
        bus.dispatch_until([&] { return hung_up; }, Clock::now() + std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace gustwick::platform::bluez
