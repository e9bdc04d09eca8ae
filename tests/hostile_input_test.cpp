// Hostile and malformed input: the real gustwick binary on a private bus
// where the BlueZ simulator runs inside this test, which sends from its
// connection whatever a broken or malicious BlueZ could, and where a second
// peer that does not own org.bluez forges BlueZ's signals, broadcast and
// addressed to gustwick directly.
//
// Whatever arrives, gustwick must keep running, print only protocol
// messages, one per line, and nothing on standard error; forged signals must
// change nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <tuple>

#include "gustwick/platform/dbus/connection.h"
#include "sim/bluez_names.h"
#include "sim/dbus/object.h"
#include "sim/in_process.h"
#include "sim/readings.h"
#include "tests/harness/rig.h"

namespace gustwick::e2e {
namespace {

namespace dbus = platform::dbus;

using Bytes = std::vector<std::uint8_t>;
using dbus::ObjectPath;
using dbus::Variant;
using PropertyMap = std::map<std::string, Variant>;
using InterfaceMap = std::map<std::string, PropertyMap>;

using sim::bluez::adapter_interface;
using sim::bluez::adapter_path;
using sim::bluez::characteristic_interface;
using sim::bluez::command_uuid;
using sim::bluez::device_interface;
using sim::bluez::notify_uuid;
using sim::bluez::properties_interface;
using sim::bluez::service_interface;
using sim::bluez::service_uuid;
constexpr const char* object_manager_interface = "org.freedesktop.DBus.ObjectManager";

// The number becomes two upper-case hex digits: 0x2A gives a path ending in EE_2A. A different
// number is a different device under the same adapter, which keeps the cases of one test apart.
std::string device_path(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_%02X", n);
    return text;
}

// A velocity reading as one notification, as the instrument sends it.
Bytes velocity_payload(float value) {
    return sim::reading_payload(sim::Quantity::velocity, value);
}

// Sends signals of any shape from one bus connection, from any path, to
// everybody or to one peer.
class Emitter {
public:
    // Hands the connection to what it is given, on the thread that may use it.
    using OnConnection = std::function<void(const std::function<void(dbus::Connection&)>&)>;

    explicit Emitter(dbus::Connection& connection)
        : on_connection_([&connection](const auto& send) { send(connection); }) {}
    explicit Emitter(OnConnection on_connection) : on_connection_(std::move(on_connection)) {}

    void emit(const std::string& path, const std::string& interface, const std::string& member,
              const std::function<void(dbus::Message&)>& body,
              const std::string& destination = {}) {
        on_connection_([&](dbus::Connection& connection) {
            dbus::Message signal = connection.new_signal(path, interface, member);
            if (body) body(signal);
            if (!destination.empty()) {
                dbus::checked(sd_bus_message_set_destination(signal.raw(), destination.c_str()),
                              "Addressing a signal");
            }
            connection.send(signal);
        });
        ++sent_;
    }

    void interfaces_added(const std::string& path, const InterfaceMap& interfaces,
                          const std::string& destination = {}) {
        // The sender's path is "/", where the object manager lives. The object concerned is named
        // by the first argument, so a test can announce any path without exporting anything there.
        emit(
            "/", object_manager_interface, "InterfacesAdded",
            [&](dbus::Message& s) { s << ObjectPath(path) << interfaces; }, destination);
    }
    void interfaces_removed(const std::string& path, const std::vector<std::string>& interfaces,
                            const std::string& destination = {}) {
        emit(
            "/", object_manager_interface, "InterfacesRemoved",
            [&](dbus::Message& s) { s << ObjectPath(path) << interfaces; }, destination);
    }
    void properties_changed(const std::string& path, const std::string& interface,
                            const PropertyMap& changed,
                            const std::vector<std::string>& invalidated = {},
                            const std::string& destination = {}) {
        // In contrast to the object manager's signals, this one comes from the path of the changed
        // object itself, and the body begins with the interface whose properties changed.
        emit(
            path, properties_interface, "PropertiesChanged",
            [&](dbus::Message& s) { s << interface << changed << invalidated; }, destination);
    }
    void notify(const std::string& characteristic, const Bytes& value,
                const std::string& destination = {}) {
        // BlueZ delivers a GATT notification as a change of the characteristic's Value, so one
        // byte array in a variant is one notification.
        properties_changed(characteristic, characteristic_interface, {{"Value", Variant(value)}},
                           {}, destination);
    }

    // Signals sent so far.
    int sent() const { return sent_; }

private:
    OnConnection on_connection_;
    int sent_ = 0;
};

// An instrument in the simulator's radio range.
struct Instrument {
    std::string address;
    std::string path;

    std::string command_path() const { return path + "/service000a/char000b"; }
    std::string notify_path() const { return path + "/service000a/char000d"; }
};

// The BlueZ simulator in this process, as this test drives it: it sends
// whatever a broken or malicious BlueZ could from org.bluez's connection.
// BlueZ without AcquireNotify (before 5.46), so that notifications are the
// Value signals this test sends; the instrument sends its first reading
// (temperature 1.0) once the start sequence is complete, and no other in a
// test's time.
class HostileBluez {
public:
    explicit HostileBluez(const std::string& address) : address_(address) { start(std::nullopt); }

    // BlueZ again, refusing every Connect with `text` (org.bluez.Error.Failed).
    void fail_connect(const std::string& text) { start(text); }

    Emitter& emitter() { return emitter_; }
    std::string unique_name() {
        std::string name;
        simulator_->run([&](sim::SimControl&, dbus::Connection& bus) { name = bus.unique_name(); });
        return name;
    }
    // gustwick's unique name, once it has started a discovery.
    std::string client() const { return simulator_->last_caller("StartDiscovery"); }
    bool discovering() const {
        const std::string prefix =
            std::string("changed ") + adapter_path + " " + adapter_interface + " Discovering=";
        bool on = false;
        for (const auto& line : simulator_->log()) {
            if (line.starts_with(prefix)) on = line.substr(prefix.size()) == "true";
        }
        return on;
    }

    // An object that GetManagedObjects reports with properties of whatever
    // type `define` declares.
    void add_static_object(const std::string& path,
                           std::function<void(sim::dbus::Object&)> define) {
        simulator_->add_object(path, std::move(define));
    }

    // An instrument enters radio range; it is found by its advertisements,
    // one a second (the first half a second after a discovery starts), so
    // that a new pass does not find it again within a test's checks.
    Instrument add_instrument(int n, const std::string& name) {
        const Instrument instrument{sim_address(n), device_path(n)};
        simulator_->add_device(instrument.address + " noname interval 1");
        simulator_->run([&](sim::SimControl& control, dbus::Connection&) {
            control.set_name(instrument.address, name);
        });
        return instrument;
    }

    // The instrument leaves radio range (a link to it drops).
    void remove_instrument(const Instrument& instrument) {
        simulator_->remove_device(instrument.address);
    }

    // The writes the instrument received.
    int writes(const Instrument& instrument) const {
        const auto calls = simulator_->calls();
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& call) {
            return call.starts_with("WriteValue " + instrument.command_path() + " ");
        }));
    }

    void serve(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

    // Waits until `done()` or `timeout`; returns done()'s last value.
    bool serve_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Waits until `peer` has taken in everything sent to it so far: its
    // library answers Peer.Ping only once it has read what came before.
    void catch_up(const std::string& peer) {
        simulator_->run([&](sim::SimControl&, dbus::Connection& bus) {
            dbus::Message ping =
                bus.new_method_call(peer, "/", "org.freedesktop.DBus.Peer", "Ping");
            bus.call(ping, 10s);
        });
    }

private:
    static std::string sim_address(int n) {
        char text[32];
        std::snprintf(text, sizeof text, "AA:BB:CC:DD:EE:%02X", n);
        return text;
    }

    void start(const std::optional<std::string>& connect_error) {
        simulator_.reset();
        sim::Scenario scenario = sim::parse_scenario(
            "connect-delay 0.01\n"
            "stream rate 0.001 seq\n"
            "fail AcquireNotify org.freedesktop.DBus.Error.UnknownMethod \"Unknown method\"\n");
        if (connect_error) {
            sim::CallRule rule;
            rule.method = "Connect";
            rule.error_name = "org.bluez.Error.Failed";
            rule.error_text = *connect_error;
            scenario.rules.push_back(rule);
        }
        simulator_ = std::make_unique<sim::InProcessSimulator>(address_, std::move(scenario));
    }

    std::string address_;
    std::unique_ptr<sim::InProcessSimulator> simulator_;
    Emitter emitter_{[this](const auto& send) {
        simulator_->run([&](sim::SimControl&, dbus::Connection& bus) { send(bus); });
    }};
};

class HostileInput : public ::testing::Test {
protected:
    TempDir dir;
    PrivateBus bus{"unix:path=" + dir.path() + "/bus"};
    HostileBluez bluez{bus.address()};
    std::optional<Process> gustwick;
    // What this test tried, for the report.
    std::map<std::string, int> tried;

    void start_gustwick(std::vector<std::string> args = {"host-1"}) {
        args.insert(args.begin(), GUSTWICK_BINARY);
        gustwick.emplace(
            target_command(args),
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, true,
            dir.path() + "/gustwick.err");
    }

    Lines lines() { return gustwick->lines(); }

    // Serves BlueZ's side until gustwick has printed `n` lines starting with `prefix`.
    void serve_until_lines(const std::string& prefix, int n,
                           std::chrono::milliseconds timeout = 15s) {
        // The count covers the whole run and not only new lines: after six lines with a prefix,
        // the next six are awaited with n = 12. A failed ASSERT leaves only this helper, so the
        // calling test goes on.
        ASSERT_TRUE(bluez.serve_until([&] { return count_prefix(lines(), prefix) >= n; }, timeout))
            << "no " << n << " lines starting with \"" << prefix << "\"";
    }

    // Returns at once when a discovery is already on. Afterwards bluez.client() is filled in,
    // since StartDiscovery stores the caller before it sets the flag.
    void serve_until_scanning() {
        ASSERT_TRUE(bluez.serve_until([&] { return bluez.discovering(); }, 10s))
            << "gustwick never started a discovery";
    }

    // Connects gustwick to a well-formed instrument and waits until it has written the start
    // sequence.
    Instrument connected_instrument(int n, const std::string& name) {
        const int temperatures = count_prefix(lines(), "Temperature:1.0");
        const Instrument instrument = bluez.add_instrument(n, name);
        EXPECT_TRUE(bluez.serve_until([&] { return bluez.writes(instrument) >= 5; }, 10s))
            << "gustwick never wrote the start sequence";
        // The instrument's own first reading.
        serve_until_lines("Temperature:1.0", temperatures + 1);
        return instrument;
    }

    void TearDown() override {
        if (gustwick) {
            // Whatever it was sent, it is still running.
            EXPECT_TRUE(gustwick->running()) << "gustwick ended";
            // Stopping releases the instrument through this BlueZ, which
            // answers meanwhile; then gustwick exits with 128 + the signal.
            gustwick->send_signal(SIGTERM);
            // gustwick's last calls are answered only while this loop runs. stop() answers
            // nothing, so calling it straight away would leave gustwick waiting for its replies.
            bluez.serve_until([&] { return !gustwick->running(); }, 5s);
            // For a child that has already ended, stop() just returns the stored status, here 128
            // + 15 = 143. If the signal itself had killed gustwick, the status would be -15 and
            // the check would fail.
            EXPECT_EQ(gustwick->stop(), 128 + SIGTERM);
            // Every line, those of the release too, is a protocol message: a
            // kind word and a colon (no regex: some lines are 10 KiB long).
            static const std::string kinds[] = {
                "Waiting for:", "Found:",        "Connected:", "Temperature:",
                "Velocity:",    "Disconnected:", "Error:"};
            int bad = 0;
            for (const auto& line : gustwick->lines()) {
                const bool message = std::any_of(
                    std::begin(kinds), std::end(kinds),
                    [&](const std::string& kind) { return line.text.rfind(kind, 0) == 0; });
                // Each bad line is counted, but only the first five are reported in full, so that
                // a broken run stays readable.
                if (!message && ++bad <= 5) {
                    ADD_FAILURE() << "not a protocol message: " << line.text.substr(0, 200);
                }
            }
            EXPECT_EQ(bad, 0);
            // Read after gustwick has ended, when nothing more can be added to the file.
            EXPECT_EQ(read_file(dir.path() + "/gustwick.err"), "");
        }
        for (const auto& [what, count] : tried) RecordProperty(what, count);
        // The head of the output helps to explain a failure. It is limited to 60 lines of 300
        // characters, since the flood test alone prints 20,000 lines.
        if (HasFailure() && gustwick) {
            std::cerr << "--- gustwick stdout (head) ---\n";
            const Lines all = gustwick->lines();
            for (std::size_t i = 0; i < all.size() && i < 60; ++i)
                std::cerr << all[i].text.substr(0, 300) << "\n";
        }
    }
};

TEST_F(HostileInput, MalformedObjectsAndSignalsOfTheOwnerChangeNothing) {
    // Objects that GetManagedObjects reports: a Device1 without Address
    // whose Name is an integer, and one whose Name is a byte array.
    bluez.add_static_object(device_path(0x10), [](sim::dbus::Object& object) {
        object.property<std::int32_t>(device_interface, "Name", [] { return std::int32_t{410}; });
        object.property<std::string>(device_interface, "Connected",
                                     [] { return std::string("yes"); });
    });
    bluez.add_static_object(device_path(0x11), [](sim::dbus::Object& object) {
        object.property<Bytes>(device_interface, "Name", [] {
            return Bytes{'T', '4', '1', '0', 'i'};
        });
        object.property<bool>(device_interface, "Connected", [] { return true; });
    });
    start_gustwick();
    serve_until_scanning();

    Emitter& owner = bluez.emitter();
    const int before = owner.sent();
    const auto name_as = [](Variant name) {
        return InterfaceMap{
            {device_interface, {{"Name", std::move(name)}, {"RSSI", Variant(std::int16_t{-50})}}}};
    };
    // Devices whose Name is of the wrong type, missing, or nested.
    owner.interfaces_added(device_path(0x20), name_as(Variant(std::int32_t{410})));
    owner.interfaces_added(device_path(0x21),
                           name_as(Variant(std::vector<std::string>{"T410i 0815"})));
    owner.interfaces_added(device_path(0x22), name_as(Variant(Bytes{'T', '4', '1', '0', 'i'})));
    owner.interfaces_added(
        device_path(0x23),
        name_as(Variant(std::tuple<std::string, std::int32_t>{"T410i 0815", 1})));
    owner.interfaces_added(device_path(0x24),
                           {{device_interface, {{"RSSI", Variant(std::int16_t{-50})}}}});
    owner.interfaces_added(device_path(0x25), {{device_interface, {}}});
    owner.interfaces_added(device_path(0x26), {});
    owner.interfaces_added(device_path(0x27), {{device_interface,
                                                {{"RSSI", Variant(std::string("loud"))},
                                                 {"Connected", Variant(std::string("yes"))},
                                                 {"Address", Variant(std::int64_t{-1})}}}});
    // Matching names where no device of this adapter can be.
    owner.interfaces_added("/org/bluez/hci9/dev_AA_BB_CC_DD_EE_30",
                           name_as(Variant(std::string("T410i elsewhere"))));
    owner.interfaces_added("/org/bluez/hci0dev_AA_BB_CC_DD_EE_31",
                           name_as(Variant(std::string("T410i beside"))));
    owner.interfaces_added(adapter_path, name_as(Variant(std::string("T410i adapter"))));
    owner.interfaces_added("/", name_as(Variant(std::string("T410i root"))));
    owner.interfaces_added("/com/example/dev", name_as(Variant(std::string("T410i foreign"))));
    // Bodies of the wrong signature.
    owner.emit("/", object_manager_interface, "InterfacesAdded", [](dbus::Message& s) {
        s << std::string("not/a path")
          << InterfaceMap{{device_interface, {{"Name", Variant(std::string("T410i s"))}}}};
    });
    owner.emit("/", object_manager_interface, "InterfacesAdded",
               [](dbus::Message& s) { s << ObjectPath(device_path(0x32)); });
    owner.emit("/", object_manager_interface, "InterfacesAdded", [](dbus::Message& s) {
        s << ObjectPath(device_path(0x33))
          << PropertyMap{{"Name", Variant(std::string("T410i flat"))}};
    });
    owner.emit("/", object_manager_interface, "InterfacesAdded", nullptr);
    owner.emit("/", object_manager_interface, "InterfacesRemoved", [](dbus::Message& s) {
        s << ObjectPath(device_path(0x20)) << std::string(device_interface);
    });
    owner.emit("/", object_manager_interface, "InterfacesRemoved",
               [](dbus::Message& s) { s << std::uint32_t{7}; });
    owner.emit("/", object_manager_interface, "InterfacesChanged",
               [](dbus::Message& s) { s << std::string("x"); });
    owner.interfaces_removed("/org/bluez/hci0/dev_FF_FF_FF_FF_FF_FF", {device_interface});
    owner.interfaces_removed("/", {"org.freedesktop.DBus.ObjectManager"});
    owner.interfaces_removed(device_path(0x21), {});
    // Changes of the wrong type or shape, and for objects nobody announced.
    owner.properties_changed(adapter_path, adapter_interface,
                             {{"Discovering", Variant(std::string("false"))}});
    owner.properties_changed(adapter_path, adapter_interface,
                             {{"Powered", Variant(std::int32_t{0})}});
    owner.properties_changed(
        device_path(0x20), device_interface,
        {{"Name", Variant(std::int32_t{7})}, {"RSSI", Variant(std::int16_t{-40})}});
    owner.properties_changed(device_path(0x24), device_interface,
                             {{"Name", Variant(std::vector<std::string>{"T410i"})}});
    owner.properties_changed(device_path(0x24), device_interface,
                             {{"RSSI", Variant(std::int32_t{-40})}}, {"Name", "RSSI", "Address"});
    owner.properties_changed(
        device_path(0x40), device_interface,
        {{"Name", Variant(std::string("T410i ghost"))}, {"RSSI", Variant(std::int16_t{-40})}});
    owner.properties_changed(device_path(0x24), "org.example.Nothing1",
                             {{"Name", Variant(std::string("T410i other interface"))}});
    owner.emit(device_path(0x24), properties_interface, "PropertiesChanged",
               [](dbus::Message& s) { s << std::uint32_t{1} << std::string("Name"); });
    owner.emit(device_path(0x24), properties_interface, "PropertiesChanged",
               [](dbus::Message& s) { s << std::string(device_interface); });
    owner.emit(device_path(0x24), properties_interface, "PropertiesChanged", nullptr);
    // Addressed to gustwick: no match rule limits these to /org/bluez.
    owner.properties_changed(
        "/com/example/dev", device_interface,
        {{"Name", Variant(std::string("T410i foreign"))}, {"RSSI", Variant(std::int16_t{-40})}}, {},
        bluez.client());
    owner.properties_changed(
        device_path(0x22), device_interface,
        {{"Name", Variant(std::int16_t{1})}, {"RSSI", Variant(std::int16_t{-40})}}, {},
        bluez.client());
    owner.interfaces_added(device_path(0x41), name_as(Variant(std::int32_t{1})), bluez.client());
    // A huge announcement: 2,000 properties of every type under one device.
    {
        PropertyMap huge;
        for (int i = 0; i < 2000; ++i) {
            huge["P" + std::to_string(i)] =
                i % 2 ? Variant(std::string(100, 'x')) : Variant(Bytes(100, 0xAB));
        }
        huge["RSSI"] = Variant(std::int16_t{-40});
        owner.interfaces_added(device_path(0x42), {{device_interface, huge}});
    }
    tried["malformed_owner_signals"] = owner.sent() - before;
    // An adapter whose Powered is not a boolean is not known to be powered;
    // the owner puts it right before the instrument comes.
    owner.properties_changed(adapter_path, adapter_interface, {{"Powered", Variant(true)}});

    bluez.catch_up(bluez.client());
    bluez.serve(1s);
    EXPECT_EQ(count_prefix(lines(), "Found:"), 0);
    EXPECT_EQ(count_prefix(lines(), "Error:"), 0);
    EXPECT_GE(count_prefix(lines(), "Waiting for:"), 2);

    // A well-formed instrument is still found and used.
    const Instrument instrument = connected_instrument(0x01, "T410i 0815");
    owner.notify(instrument.notify_path(), velocity_payload(3.25F));
    serve_until_lines("Velocity:3.25", 1);
    // Values of the wrong type, missing or invalidated, and wrong bodies.
    const int notifications_before = owner.sent();
    const std::string path = instrument.notify_path();
    owner.properties_changed(path, characteristic_interface,
                             {{"Value", Variant(std::string("Velocity"))}});
    owner.properties_changed(path, characteristic_interface,
                             {{"Value", Variant(std::vector<std::int32_t>{8, 1, 2})}});
    owner.properties_changed(path, characteristic_interface,
                             {{"Value", Variant(std::vector<std::string>{"Velocity"})}});
    owner.properties_changed(path, characteristic_interface,
                             {{"Value", Variant(std::tuple<Bytes>{velocity_payload(999.0F)})}});
    owner.properties_changed(path, characteristic_interface, {{"Notifying", Variant(false)}});
    owner.properties_changed(path, characteristic_interface, {}, {"Value"});
    owner.properties_changed(path, "org.example.Nothing1",
                             {{"Value", Variant(velocity_payload(999.0F))}});
    owner.emit(path, properties_interface, "PropertiesChanged", [](dbus::Message& s) {
        s << std::string(characteristic_interface) << velocity_payload(999.0F);
    });
    owner.emit(path, properties_interface, "PropertiesChanged",
               [](dbus::Message& s) { s << std::string(characteristic_interface); });
    owner.emit(path, properties_interface, "PropertiesChanged", [](dbus::Message& s) {
        s << std::string(characteristic_interface)
          << std::map<std::string, Bytes>{{"Value", velocity_payload(999.0F)}};
    });
    // Value as a variant inside the variant.
    owner.emit(path, properties_interface, "PropertiesChanged", [](dbus::Message& s) {
        s << std::string(characteristic_interface);
        sd_bus_message* m = s.raw();
        dbus::checked(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}"), "array");
        dbus::checked(sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv"), "entry");
        s << std::string("Value");
        dbus::checked(sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "v"), "variant");
        s << Variant(velocity_payload(999.0F));
        dbus::checked(sd_bus_message_close_container(m), "variant");
        dbus::checked(sd_bus_message_close_container(m), "entry");
        dbus::checked(sd_bus_message_close_container(m), "array");
        s << std::vector<std::string>{};
    });
    owner.properties_changed(instrument.command_path(), characteristic_interface,
                             {{"Value", Variant(velocity_payload(999.0F))}});
    owner.properties_changed(path + "/desc000f", "org.bluez.GattDescriptor1",
                             {{"Value", Variant(velocity_payload(999.0F))}});
    tried["malformed_owner_notifications"] = owner.sent() - notifications_before;
    owner.notify(path, velocity_payload(4.5F));
    serve_until_lines("Velocity:4.5", 1);
    for (const auto& line : lines()) EXPECT_NE(line.text, "Velocity:999.0");
    EXPECT_EQ(count_prefix(lines(), "Velocity:"), 2);
    EXPECT_EQ(count_prefix(lines(), "Error:"), 0);
}

// Names are outside text: CR and LF turn into spaces, so that every message
// stays one line; other characters pass as they are.
TEST_F(HostileInput, NamesWithControlCharactersAndHugeNamesStayOneMessage) {
    start_gustwick();
    serve_until_scanning();
    const std::string tricky = "T410i\r\nFound:forged\rX\t\x01\x1b[31m\x7f";
    const std::string tricky_line = "T410i  Found:forged X\t\x01\x1b[31m\x7f";
    const std::string huge = "T410i " + std::string(10 * 1024, 'n');
    tried["names_with_control_characters"] = 1;
    tried["names_of_10_KiB"] = 1;

    const Instrument first = connected_instrument(0x01, tricky);
    bluez.emitter().notify(first.notify_path(), velocity_payload(1.0F));
    serve_until_lines("Velocity:1.0", 1);
    // It leaves, so that the next pass finds only the second.
    bluez.remove_instrument(first);
    serve_until_lines("Disconnected:", 6, 10s);
    serve_until_scanning();
    const Instrument second = connected_instrument(0x02, huge);
    bluez.emitter().notify(second.notify_path(), velocity_payload(2.0F));
    serve_until_lines("Disconnected:", 12, 10s);

    // Each instrument's first reading is its own temperature 1.0.
    std::vector<std::string> expected = {"Found:" + tricky_line, "Connected:" + tricky_line,
                                         "Temperature:1.0", "Velocity:1.0"};
    for (int i = 0; i < 6; ++i) expected.push_back("Disconnected:" + tricky_line);
    expected.insert(expected.end(),
                    {"Found:" + huge, "Connected:" + huge, "Temperature:1.0", "Velocity:2.0"});
    for (int i = 0; i < 6; ++i) expected.push_back("Disconnected:" + huge);
    std::vector<std::string> seen;
    for (const auto& line : lines())
        if (line.text.rfind("Waiting for:", 0) != 0) seen.push_back(line.text);
    EXPECT_EQ(seen, expected);
}

// BlueZ's error texts are outside text too.
TEST_F(HostileInput, ErrorTextsWithControlCharactersStayOneMessage) {
    bluez.fail_connect("refused\r\nFound:forged\n" + std::string(4096, 'e'));
    start_gustwick();
    serve_until_scanning();
    const Instrument instrument = bluez.add_instrument(0x01, "T410i 0815");
    tried["error_texts_with_control_characters"] = 1;
    serve_until_lines("Error:", 6, 10s);
    // It leaves before the next pass can find it again.
    bluez.remove_instrument(instrument);
    bluez.serve(600ms);
    const std::string line =
        "Error:org.bluez.Error.Failed: refused  Found:forged " + std::string(4096, 'e');
    std::vector<std::string> seen;
    for (const auto& l : lines())
        if (l.text.rfind("Waiting for:", 0) != 0) seen.push_back(l.text);
    const std::vector<std::string> expected = {
        "Found:T410i 0815", line, line, line, line, line, line};
    EXPECT_EQ(seen, expected);
}

// Only the current owner of org.bluez speaks for BlueZ: the same signals from
// another peer, broadcast or sent to gustwick alone, change nothing.
TEST_F(HostileInput, SignalsFromAPeerThatDoesNotOwnBluezAreIgnored) {
    start_gustwick();
    serve_until_scanning();
    dbus::Connection imposter_connection = dbus::Connection::at_address(bus.address());
    Emitter imposter(imposter_connection);
    const std::string gustwick_name = bluez.client();
    const std::string owner_name = bluez.unique_name();

    for (const std::string& to : {std::string(), gustwick_name}) {
        imposter.interfaces_added(device_path(0x50),
                                  {{device_interface,
                                    {{"Name", Variant(std::string("T410i forged"))},
                                     {"RSSI", Variant(std::int16_t{-30})},
                                     {"Connected", Variant(true)}}}},
                                  to);
        imposter.properties_changed(adapter_path, adapter_interface,
                                    {{"Discovering", Variant(false)}}, {}, to);
        imposter.interfaces_removed(adapter_path, {adapter_interface}, to);
        // The bus driver's signal, forged.
        imposter.emit(
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            [&](dbus::Message& s) {
                s << std::string("org.bluez") << owner_name << imposter_connection.unique_name();
            },
            to);
        // (org.freedesktop.DBus.Local cannot be forged: the bus daemon
        // disconnects a peer that sends on it.)
    }
    bluez.serve(300ms);
    bluez.catch_up(gustwick_name);
    bluez.serve(500ms);
    EXPECT_EQ(count_prefix(lines(), "Found:"), 0);
    EXPECT_EQ(count_prefix(lines(), "Error:"), 0);

    const Instrument instrument = connected_instrument(0x01, "T410i 0815");
    // Three windows of readings from the owner, forgeries in between.
    for (int i = 1; i <= 30; ++i) {
        bluez.emitter().notify(instrument.notify_path(), velocity_payload(static_cast<float>(i)));
        for (const std::string& to : {std::string(), gustwick_name}) {
            imposter.notify(instrument.notify_path(), velocity_payload(12345.0F), to);
            imposter.properties_changed(instrument.path, device_interface,
                                        {{"Connected", Variant(false)}}, {}, to);
            imposter.interfaces_removed(instrument.notify_path(), {characteristic_interface}, to);
            imposter.interfaces_removed(instrument.path, {device_interface}, to);
        }
        bluez.serve(150ms);
    }
    serve_until_lines("Disconnected:", 6, 10s);
    tried["forged_signals_from_another_peer"] = imposter.sent();

    std::vector<std::string> velocities;
    for (const auto& line : lines())
        if (line.text.rfind("Velocity:", 0) == 0) velocities.push_back(line.text.substr(9));
    ASSERT_EQ(velocities.size(), 30U);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(velocities[i], std::to_string(i + 1) + ".0");
    EXPECT_EQ(count_prefix(lines(), "Found:"), 1);
    EXPECT_EQ(count_prefix(lines(), "Error:"), 0);
}

// Notifications of every length with random content, then a flood far above
// any instrument's rate: nothing crashes, and in the flood nothing is lost.
TEST_F(HostileInput, NotificationsOfEveryLengthAndAFlood) {
    start_gustwick();
    serve_until_scanning();
    const Instrument instrument = connected_instrument(0x01, "T410i 0815");
    Emitter& owner = bluez.emitter();
    const std::string path = instrument.notify_path();
    const std::string client = bluez.client();

    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    int random_notifications = 0;
    for (int round = 0; round < 4; ++round) {
        for (std::size_t length = 0; length <= 512; ++length) {
            Bytes value(length);
            for (auto& b : value) b = static_cast<std::uint8_t>(byte(random));
            owner.notify(path, value);
            ++random_notifications;
            // Keep the link: a velocity reading in every window.
            if (length % 64 == 0) {
                owner.notify(path, velocity_payload(7.0F));
                bluez.catch_up(client);
                bluez.serve(20ms);
            }
        }
    }
    tried["random_notifications_of_length_0_to_512"] = random_notifications;
    bluez.catch_up(client);
    bluez.serve(200ms);
    const std::size_t flood_start = lines().size();

    // The flood: as fast as gustwick takes them, checked every 256.
    constexpr int flood = 20000;
    const auto started = Clock::now();
    for (int i = 1; i <= flood; ++i) {
        owner.notify(path, velocity_payload(static_cast<float>(i)));
        if (i % 256 == 0) bluez.catch_up(client);
    }
    bluez.catch_up(client);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    tried["flood_notifications"] = flood;
    RecordProperty("flood_per_second", static_cast<int>(flood / seconds));
    ASSERT_TRUE(bluez.serve_until([&] { return lines().size() >= flood_start + flood; }, 20s));
    const Lines all = lines();
    for (int i = 0; i < flood; ++i) {
        const std::string want = "Velocity:" + std::to_string(i + 1) + ".0";
        if (all[flood_start + i].text != want) {
            FAIL() << "flood message " << i << ": " << all[flood_start + i].text << ", want "
                   << want;
        }
    }
    serve_until_lines("Disconnected:", 6, 10s);
    EXPECT_EQ(count_prefix(lines(), "Error:"), 0);
}

}  // namespace
}  // namespace gustwick::e2e
