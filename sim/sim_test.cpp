// gustwick-sim end to end: a private dbus-daemon (sim/bus.conf), the
// simulator on it, and this test as a BlueZ client through the D-Bus layer.
// Every process started here is stopped by an RAII guard, also when a test
// fails half-way.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gustwick/platform/dbus/connection.h"
#include "gustwick/platform/dbus/unix_fd.h"
#include "tests/fakes/private_bus.h"
#include "tests/golden/start_sequence.h"
#include "tests/harness/process.h"

namespace {

namespace dbus = gustwick::platform::dbus;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Properties = std::map<std::string, dbus::Variant>;
// Looked up by plain strings too.
using ManagedObjects = std::map<dbus::ObjectPath, std::map<std::string, Properties>, std::less<>>;

// Meant for a slow machine, not as an expected duration: a wait ends as soon as its condition
// holds, so a larger value costs time only where something fails to happen.
constexpr auto patience = 5s;  // bound of every wait
// Calls with no bound of their own: sd-bus's default method call timeout.
constexpr std::chrono::milliseconds call_default = 25s;

// Paths in BlueZ's form: the address with underscores for colons, then the attribute handles as
// four hexadecimal digits. Each constant is built from the ones above it, so their order here
// matters, because a file's globals are initialised from top to bottom.
const std::string adapter_path = "/org/bluez/hci0";
const std::string device1_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
const std::string device2_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
const std::string service_path = device1_path + "/service000a";
const std::string command_path = service_path + "/char000b";
const std::string notify_path = service_path + "/char000d";
const std::string descriptor_path = notify_path + "/desc000f";

// Another name for the shared golden packets, not a copy. Tests that need a changed packet copy
// that one first.
const auto& start_sequence = gustwick::golden::start_sequence;

// A child process, ended with SIGTERM (SIGKILL after 2 s) when the guard
// goes away.
class Child {
public:
    // Runs `argv`.
    explicit Child(const std::vector<std::string>& argv) {
        // Built before the fork, so that the child has nothing to do but execv and _exit. The
        // pointers borrow from `argv`, which outlives the call; execv takes non-const pointers but
        // does not write through them.
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        // execv finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        pid_ = ::fork();
        // In the child. execv returns only on failure, and _exit then leaves without running the
        // test program's exit handlers or flushing its buffered output a second time. 127 is the
        // status shells use for a command that could not be run. The first argument has to be a
        // path, as execv does not search PATH.
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Throwing from the constructor means the destructor never runs. That matters here: pid_
        // is -1, and kill(-1, ...) would signal every process the user may signal.
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
    }
    ~Child() { stop(); }
    // A copy would signal and reap the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // To be called only while the child has not been reaped: once wait_exit has collected it, the
    // kernel may give its pid to another process. stop() looks at status_ first for that reason.
    void signal(int number) const { ::kill(pid_, number); }

    // The exit status once the child has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        // waitpid has no time limit, so this polls every 5 ms. The value returned is the raw wait
        // status, to be read with WIFEXITED and WEXITSTATUS. It is remembered, so later calls
        // return it at once; an empty result means that the child was still running at the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs and its pid once, when it has
            // ended.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            } else if (std::chrono::steady_clock::now() >= end) {
                break;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return status_;
    }

    // May be called again, or after a wait_exit that saw the end: a child already reaped is left
    // alone. Otherwise SIGTERM lets it end by itself, and after 2 s SIGKILL, which cannot be
    // caught, lets the blocking waitpid return.
    void stop() {
        if (status_) {
            return;
        }
        signal(SIGTERM);
        if (!wait_exit(2000ms)) {
            signal(SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
    }

private:
    pid_t pid_ = -1;
    // Set exactly when the child has been reaped; both stop() and wait_exit() rely on that.
    std::optional<int> status_;
};

using gustwick::platform::bluez::testing::PrivateBus;

// A signal from org.bluez, parsed.
struct Signal {
    std::string member;     // PropertiesChanged, InterfacesAdded, InterfacesRemoved
    std::string path;       // the object it is about
    std::string interface;  // PropertiesChanged: its interface
    Properties properties;  // changed values / the added org.bluez.* interface's properties
    std::vector<std::string> names;  // invalidated properties / added or removed interfaces
};

// Gives each test its own directory, bus, simulator and client. Signals from org.bluez are
// appended to signals_ as the client dispatches them, so a signal can enter the list later than
// the return of the call that caused it. Tests note signals_.size() before an action and search
// from there; comparing two indices tells which signal came first.
class SimTest : public ::testing::Test {
protected:
    SimTest() {
        // A writable array, because mkdtemp puts the directory's real name in place of the X's.
        char dir[] = "/tmp/gustwick-sim-test-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = dir;
        log_path_ = dir_ + "/sim.log";
        scenario_path_ = dir_ + "/scenario";
    }

    ~SimTest() override {
        // The log is printed before it is deleted, and only for a failed test, where it shows the
        // simulator's side.
        if (HasFailure()) {
            std::cerr << "---- simulator log ----\n" << log_text() << "----\n";
        }
        // From the user to the used: the slot, whose callback points into this fixture, before its
        // connection, and the simulator before the bus, so that SIGTERM finds it with the bus
        // still running. The two files go before rmdir, which removes only an empty directory.
        signals_slot_.reset();
        client_.reset();
        sim_.reset();
        bus_.reset();
        std::remove(log_path_.c_str());
        std::remove(scenario_path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Starts the bus, the simulator with `scenario` and the client; returns
    // once org.bluez has its owner.
    void start(const std::string& scenario) {
        // The temporary stream is destroyed at the end of this statement. That flushes and closes
        // the file before the simulator is started to read it.
        std::ofstream(scenario_path_) << scenario;
        // The bus comes first because its address is part of the simulator's command line.
        bus_ = std::make_unique<PrivateBus>();
        sim_ = std::make_unique<Child>(
            gustwick::e2e::target_command({GUSTWICK_SIM_EXECUTABLE, "--address", bus_->address(),
                                           "--scenario", scenario_path_, "--log", log_path_}));
        client_ = dbus::Connection::at_address(bus_->address());
        // Installed before the wait for the name. The bus accepts a match on a well-known name
        // that has no owner yet and compares it with the sender when a signal is delivered.
        signals_slot_ = client_->add_match("type='signal',sender='org.bluez'",
                                           [this](dbus::Message& message) { record(message); });
        const auto end = std::chrono::steady_clock::now() + patience;
        // Asks the bus daemon, which can answer from the start. A call to org.bluez itself would
        // fail as long as nobody owns the name.
        for (;;) {
            dbus::Message request =
                client_->new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "NameHasOwner");
            request << std::string("org.bluez");
            const bool owned = client_->call(request, call_default).read<bool>();
            if (owned) {
                return;
            }
            if (std::chrono::steady_clock::now() > end) {
                throw std::runtime_error("the simulator did not claim org.bluez");
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Calls `method` of the object at `path` on org.bluez with `arguments`
    // and returns the reply; dbus::Error for an error reply, or for none
    // within `timeout`.
    template <typename... Args>
    dbus::Message invoke_within(std::chrono::milliseconds timeout, const std::string& path,
                                const std::string& interface, const std::string& method,
                                const Args&... arguments) {
        // An error reply and a missing reply both surface as dbus::Error, so a test that has to
        // tell them apart looks at the error's name or at the time taken.
        dbus::Message request = client_->new_method_call("org.bluez", path, interface, method);
        request.append(arguments...);
        return client_->call(request, timeout);
    }

    // For calls with arguments or a reply of interest. It allows 25 s, where call() and write()
    // give up after the 5 s of patience.
    template <typename... Args>
    dbus::Message invoke(const std::string& path, const std::string& interface,
                         const std::string& method, const Args&... arguments) {
        return invoke_within(call_default, path, interface, method, arguments...);
    }

    // For calls without arguments whose reply carries nothing of interest. A failure still throws,
    // so a bare call() in a test also checks that the method succeeds.
    void call(const std::string& path, const std::string& interface, const std::string& method) {
        invoke_within(patience, path, interface, method);
    }

    // The type "command" asks BlueZ for a write without response. The shorter timeout is for a
    // test that expects no answer.
    void write(const Bytes& value, std::chrono::milliseconds timeout = patience) {
        invoke_within(timeout, command_path, "org.bluez.GattCharacteristic1", "WriteValue", value,
                      Properties{{"type", dbus::Variant(std::string("command"))}});
    }

    // Reaches the simulator's own control object, through which a test causes what no BlueZ client
    // could, such as removing the adapter.
    void control(const std::string& method) {
        invoke("/org/gustwick/sim", "org.gustwick.Sim1", method);
    }

    // The object manager sits at the root path, so one call returns all adapters, devices and GATT
    // objects with their current properties. Unlike the recorded signals, this is the state at the
    // time of the reply.
    ManagedObjects managed_objects() {
        return invoke("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
            .read<ManagedObjects>();
    }

    // Dispatches the client's messages until `done()` or the patience ends.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = patience) {
        // Each round first handles everything that has arrived, then tests the condition, then
        // sleeps in poll. The condition is thus tested at least once, even with a limit of zero,
        // and once more after the last sleep.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // process() handles one step at a time and returns true while there may be more.
            while (client_->process()) {
            }
            if (done()) {
                return true;
            }
            const auto left = end - std::chrono::steady_clock::now();
            if (left <= 0ms) {
                return false;
            }
            // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and the
            // loop would spin until the end.
            int timeout =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            // The connection may have to act before the limit, for instance to expire a
            // call_async. A negative value means that it has no such deadline.
            if (const int bus_timeout = client_->poll_timeout_ms(); bus_timeout >= 0) {
                timeout = std::min(timeout, bus_timeout);
            }
            // The connection says which events it waits for, so output still queued is sent as
            // well. The result of poll is not needed, as the next round looks at everything again.
            pollfd fd{client_->fd(), client_->events(), 0};
            ::poll(&fd, 1, timeout);
        }
    }

    // The condition never holds, so this always takes the whole span. It serves to show that
    // something does not happen: the span must exceed the time the event would have taken.
    void pump_for(std::chrono::milliseconds span) {
        pump_until([] { return false; }, span);
    }

    // Index of the first signal from `from` on matching `member` and `path`
    // (and `property` among the changed or invalidated ones).
    std::optional<std::size_t> find_signal(const std::string& member, const std::string& path,
                                           const std::string& property = {},
                                           std::size_t from = 0) const {
        // An empty `property` matches any signal of that member and path. Otherwise the name may
        // stand among the values or in `names`, so an invalidated property counts, and for
        // InterfacesAdded an interface name would as well.
        for (std::size_t i = from; i < signals_.size(); ++i) {
            const Signal& s = signals_[i];
            if (s.member != member || s.path != path) {
                continue;
            }
            if (property.empty() || s.properties.count(property) != 0 ||
                std::find(s.names.begin(), s.names.end(), property) != s.names.end()) {
                return i;
            }
        }
        return std::nullopt;
    }

    std::optional<std::size_t> await_signal(const std::string& member, const std::string& path,
                                            const std::string& property = {},
                                            std::size_t from = 0) {
        // A signal recorded earlier satisfies this at once; pass `from` when only a new one will
        // do. The result is empty when patience ran out.
        pump_until([&] { return find_signal(member, path, property, from).has_value(); });
        return find_signal(member, path, property, from);
    }

    // Index of the first PropertiesChanged (from `from` on) that sets
    // `property` of `path` to `value`, waiting for it if need be.
    template <typename T>
    std::optional<std::size_t> await_change(const std::string& path, const std::string& property,
                                            const T& value, std::size_t from = 0) {
        // Unlike find_signal, this compares the value, so a property that was only invalidated
        // does not match. `T` is also the type asked of the Variant: a plain true or false makes
        // it bool. Expecting an empty result costs the full 5 s of patience.
        std::optional<std::size_t> found;
        pump_until([&] {
            for (std::size_t i = from; i < signals_.size(); ++i) {
                const Signal& s = signals_[i];
                if (s.member == "PropertiesChanged" && s.path == path &&
                    s.properties.count(property) != 0 &&
                    s.properties.at(property).get<T>() == value) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The values of the notifications received so far.
    std::vector<Bytes> notifications() const {
        // BlueZ hands a notification to clients as a PropertiesChanged of the characteristic's
        // Value. Each one is kept in order of arrival, and only those on notify_path count, not
        // those of a characteristic moved to other handles.
        std::vector<Bytes> values;
        for (const Signal& s : signals_) {
            if (s.member == "PropertiesChanged" && s.path == notify_path &&
                s.properties.count("Value") != 0) {
                values.push_back(s.properties.at("Value").get<Bytes>());
            }
        }
        return values;
    }

    // Connects device 1 and waits for its services, as a BlueZ client must:
    // Connect is answered before they are resolved.
    void connect_resolved() {
        // Taken before the call, so that the ServicesResolved of an earlier link cannot end the
        // wait. A failed ASSERT leaves only this function, which is why callers go on to check
        // HasFatalFailure().
        const std::size_t before = signals_.size();
        call(device1_path, "org.bluez.Device1", "Connect");
        ASSERT_TRUE(await_change(device1_path, "ServicesResolved", true, before));
    }

    void expect_connect_while_busy(const std::string& version_line, const std::string& name,
                                   const std::string& text);

    void connect_and_start_stream() {
        // The steps depend on each other: the device has no object before it is discovered, no
        // characteristics before its services are resolved, and notifications must be on before
        // the last start packet sets the stream going. The caller has to check HasFatalFailure()
        // afterwards, since an ASSERT here does not end the test.
        call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
        ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
        connect_resolved();
        call(notify_path, "org.bluez.GattCharacteristic1", "StartNotify");
        for (const Bytes& value : start_sequence) {
            write(value);
        }
    }

    std::string log_text() const {
        // Opened anew on each call, so it sees what has been written so far. A log that does not
        // exist yet reads as empty.
        std::ifstream in(log_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Searches the whole log each time, so text from an earlier step satisfies it too. It sleeps
    // between looks and dispatches nothing: signals that arrive meanwhile are recorded only by the
    // next pump.
    bool log_has(const std::string& text) {
        // The simulator flushes its log before it sleeps; give it a moment.
        const auto end = std::chrono::steady_clock::now() + patience;
        while (log_text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    void record(dbus::Message& message) {
        // The values must be read in the order of the signal's signature: interface, changed
        // values and invalidated names for PropertiesChanged; path, then interfaces, for the
        // object manager's signals.
        Signal s;
        s.member = message.member();
        if (s.member == "PropertiesChanged") {
            s.path = message.path();
            message >> s.interface >> s.properties >> s.names;
        } else if (s.member == "InterfacesAdded") {
            dbus::ObjectPath path;
            std::map<std::string, Properties> interfaces;
            message >> path >> interfaces;
            s.path = path;
            // The map runs in name order and the last org.bluez.* interface wins. A device with
            // bearers lists org.bluez.Bearer.BREDR1, org.bluez.Bearer.LE1 and org.bluez.Device1,
            // so it is Device1's properties that are kept.
            for (const auto& [name, properties] : interfaces) {
                s.names.push_back(name);
                if (name.starts_with("org.bluez.")) {
                    s.properties = properties;
                }
            }
        } else if (s.member == "InterfacesRemoved") {
            dbus::ObjectPath path;
            message >> path >> s.names;
            s.path = path;
        } else {
            // Other signals are left out, so they do not shift the indices.
            return;
        }
        signals_.push_back(std::move(s));
    }

    std::string dir_;
    std::string log_path_;
    std::string scenario_path_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> sim_;
    std::optional<dbus::Connection> client_;
    dbus::Slot signals_slot_;
    // Never cleared during a test, so an index stays valid. A reference into it does not: the next
    // recorded signal may move the elements.
    std::vector<Signal> signals_;
};

// Name and text must both match exactly, because clients tell BlueZ's failures apart by the text
// when the name is just Failed. A call that succeeds is reported as a failure too.
template <typename Call>
void expect_error(Call&& call, const std::string& name, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << name;
    } catch (const dbus::Error& error) {
        EXPECT_EQ(error.name(), name);
        EXPECT_EQ(error.message(), text);
    }
}

// Reads a little-endian float, whatever the byte order of the host: the loop starts at the highest
// byte and shifts it up. The bytes 00 00 AC 41 become 0x41AC0000, which is 21.5. at() throws when
// the value is shorter than expected.
float float_at(const Bytes& bytes, std::size_t offset) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) {
        bits = (bits << 8) | bytes.at(offset + static_cast<std::size_t>(i));
    }
    return std::bit_cast<float>(bits);
}

// Short intervals and a high rate keep the tests quick. The text ends in a line break, so tests
// can append lines of their own, and a later line such as `stream rate 1` overrides the one here.
const char* const two_devices = R"(
device AA:BB:CC:DD:EE:01 name "T410i 0815" interval 0.02
device AA:BB:CC:DD:EE:02 noname interval 0.02
connect-delay 0.01
stream rate 100
)";

TEST_F(SimTest, StartsWithThePoweredAdapterOnly) {
    start(two_devices);
    const ManagedObjects objects = managed_objects();
    ASSERT_EQ(objects.count(adapter_path), 1u);
    // `objects` has to stay a named variable, as this reference points into it. The key is spelled
    // out as an ObjectPath because at(), unlike count(), does not take a plain string here.
    const Properties& adapter = objects.at(dbus::ObjectPath(adapter_path)).at("org.bluez.Adapter1");
    EXPECT_TRUE(adapter.at("Powered").get<bool>());
    EXPECT_FALSE(adapter.at("Discovering").get<bool>());
    EXPECT_EQ(adapter.at("Address").get<std::string>(), "00:1A:7D:DA:71:13");
    // A device gets its object only once a discovery has heard it.
    EXPECT_EQ(objects.count(device1_path), 0u);
}

TEST_F(SimTest, DiscoveryAddsDevicesThenUpdatesTheirRssi) {
    start(two_devices);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("PropertiesChanged", adapter_path, "Discovering"));

    const auto added = await_signal("InterfacesAdded", device1_path);
    ASSERT_TRUE(added);
    // A copy, not a reference: the pumping below appends to signals_ and may move its elements.
    const Properties named = signals_[*added].properties;
    EXPECT_EQ(named.at("Name").get<std::string>(), "T410i 0815");
    EXPECT_EQ(named.at("Alias").get<std::string>(), "T410i 0815");
    EXPECT_EQ(named.at("Address").get<std::string>(), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(named.at("AddressType").get<std::string>(), "public");
    EXPECT_FALSE(named.at("Connected").get<bool>());
    EXPECT_EQ(named.at("Adapter").get<dbus::ObjectPath>(), adapter_path);
    const auto first_rssi = named.at("RSSI").get<std::int16_t>();

    // Without a filter asking for it, BlueZ signals only an RSSI that moved
    // by 8 dB or more; the simulated one stays within 5 dB of -60.
    pump_for(300ms);
    EXPECT_FALSE(find_signal("PropertiesChanged", device1_path, "RSSI", *added));
    // A filter with an RSSI key makes every advertisement count.
    invoke(adapter_path, "org.bluez.Adapter1", "SetDiscoveryFilter",
           Properties{{"RSSI", dbus::Variant(std::int16_t{-127})}});
    const auto update = await_signal("PropertiesChanged", device1_path, "RSSI", *added);
    ASSERT_TRUE(update);
    EXPECT_NE(signals_[*update].properties.at("RSSI").get<std::int16_t>(), first_rssi);

    const auto nameless = await_signal("InterfacesAdded", device2_path);
    ASSERT_TRUE(nameless);
    EXPECT_EQ(signals_[*nameless].properties.count("Name"), 0u);
    // Without a name, the alias is the address with dashes for colons.
    EXPECT_EQ(signals_[*nameless].properties.at("Alias").get<std::string>(), "AA-BB-CC-DD-EE-02");

    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery");
    // BlueZ invalidates the RSSI of the devices it found.
    EXPECT_TRUE(pump_until([&] {
        // Exactly this one name, which a PropertiesChanged carries in its invalidated list. The
        // InterfacesAdded of the same device cannot match, since its names are interfaces.
        return std::any_of(signals_.begin(), signals_.end(), [](const Signal& s) {
            return s.path == device1_path && s.names == std::vector<std::string>{"RSSI"};
        });
    }));
    // Known devices stay, without RSSI.
    const ManagedObjects objects = managed_objects();
    ASSERT_EQ(objects.count(device1_path), 1u);
    EXPECT_EQ(objects.at(dbus::ObjectPath(device1_path)).at("org.bluez.Device1").count("RSSI"), 0u);
    EXPECT_FALSE(objects.at(dbus::ObjectPath(adapter_path))
                     .at("org.bluez.Adapter1")
                     .at("Discovering")
                     .get<bool>());

    // This client's session ended with the first StopDiscovery, so there is nothing left to stop.
    expect_error([&] { call(adapter_path, "org.bluez.Adapter1", "StopDiscovery"); },
                 "org.bluez.Error.Failed", "No discovery started");
}

TEST_F(SimTest, ConnectResolvesServicesAndTheStreamUsesBothShapes) {
    start(two_devices);
    const std::size_t before = signals_.size();
    connect_and_start_stream();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(await_signal("PropertiesChanged", device1_path, "ServicesResolved", before));

    // Connected, then the GATT objects, then ServicesResolved.
    const auto connected = find_signal("PropertiesChanged", device1_path, "Connected", before);
    const auto service = find_signal("InterfacesAdded", service_path, {}, before);
    const auto command = find_signal("InterfacesAdded", command_path, {}, before);
    const auto notify = find_signal("InterfacesAdded", notify_path, {}, before);
    const auto descriptor = find_signal("InterfacesAdded", descriptor_path, {}, before);
    const auto resolved =
        find_signal("PropertiesChanged", device1_path, "ServicesResolved", before);
    // All asserted together before any is dereferenced below.
    ASSERT_TRUE(connected && service && command && notify && descriptor && resolved);
    // The service is the first of the GATT objects and the descriptor belongs to the last
    // characteristic, so these two comparisons frame the export between Connected and
    // ServicesResolved.
    EXPECT_LT(*connected, *service);
    EXPECT_LT(*descriptor, *resolved);
    EXPECT_EQ(signals_[*service].properties.at("UUID").get<std::string>(),
              "0000fff0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(signals_[*command].properties.at("UUID").get<std::string>(),
              "0000fff1-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(signals_[*command].properties.at("Flags").get<std::vector<std::string>>(),
              (std::vector<std::string>{"write-without-response", "write"}));
    EXPECT_EQ(signals_[*notify].properties.at("UUID").get<std::string>(),
              "0000fff2-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(signals_[*descriptor].properties.at("UUID").get<std::string>(),
              "00002902-0000-1000-8000-00805f9b34fb");
    ASSERT_TRUE(await_signal("PropertiesChanged", notify_path, "Notifying", before));

    // Twelve values are two rounds of six notifications. A round gives temperature and velocity
    // twice: whole in two notifications, then split over four.
    ASSERT_TRUE(pump_until([&] { return notifications().size() >= 12; }));
    const std::vector<Bytes> values = notifications();
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 12; ++i) {
        sizes.push_back(values[i].size());
    }
    // Temperature and velocity whole, then both in 20-byte pieces.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{23, 20, 20, 11, 20, 8, 23, 20, 20, 11, 20, 8}));
    // In the whole form the name starts at byte 4 and the float follows it: 4 + 11 letters puts
    // the temperature at 15, and 4 + 8 letters puts the velocity at 12.
    EXPECT_EQ(std::string(values[0].begin() + 4, values[0].begin() + 15), "Temperature");
    EXPECT_NEAR(float_at(values[0], 15), 21.5F, 0.5F);
    EXPECT_EQ(std::string(values[1].begin() + 4, values[1].begin() + 12), "Velocity");
    EXPECT_NEAR(float_at(values[1], 12), 3.2F, 0.5F);
    // The second piece of the split temperature. After a first piece of 20 bytes, offset 3 is byte
    // 23 of the 31, 8 further on than in the whole form. The split velocity is shifted likewise,
    // from 12 to 20, so its float opens the second piece.
    EXPECT_NEAR(float_at(values[3], 3), 21.5F, 0.5F);
    EXPECT_EQ(values[5][4], 0x01);
    EXPECT_EQ(values[5][5], 0x00);
    EXPECT_NEAR(float_at(values[5], 0), 3.2F, 0.5F);

    // The log gives the written bytes in hexadecimal, then the options and the caller. Unique bus
    // names start with a colon, so the text can stop there without knowing the client's number.
    EXPECT_TRUE(log_has(" call WriteValue " + command_path +
                        " 5600030000000c69023e81 type=command from=:"));
    EXPECT_TRUE(log_has(" notify " + notify_path + " "));

    const std::size_t before_disconnect = signals_.size();
    call(device1_path, "org.bluez.Device1", "Disconnect");
    const auto down = await_change(device1_path, "Connected", false, before_disconnect);
    ASSERT_TRUE(down);
    // Read from the same signal as Connected, so both properties have to change in one
    // PropertiesChanged.
    EXPECT_FALSE(signals_[*down].properties.at("ServicesResolved").get<bool>());
    // BlueZ keeps the GATT objects of a device it knows (its default cache).
    pump_for(100ms);
    EXPECT_FALSE(find_signal("InterfacesRemoved", service_path, {}, before_disconnect));
    const ManagedObjects objects = managed_objects();
    for (const std::string& path : {service_path, command_path, notify_path, descriptor_path}) {
        EXPECT_EQ(objects.count(path), 1u) << path;
    }
    // A write without a link fails; a Disconnect without one succeeds.
    expect_error([&] { write(start_sequence[0]); }, "org.bluez.Error.Failed", "Not connected");
    expect_error(
        [&] {
            invoke(notify_path, "org.bluez.GattCharacteristic1", "AcquireNotify", Properties{});
        },
        "org.bluez.Error.Failed", "Not connected");
    // No link is left to end, and the call must still return without an error.
    call(device1_path, "org.bluez.Device1", "Disconnect");
}

// Service Changed as BlueZ's gatt-client handles it: the service's objects
// go (service_removed) with every notify session, an acquired socket
// closed, and the service comes back at its new handles.
TEST_F(SimTest, AChangedServiceComesBackAtNewHandlesWithoutItsSessions) {
    start(two_devices);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    connect_resolved();
    ASSERT_FALSE(HasFatalFailure());
    dbus::Message acquired =
        invoke(notify_path, "org.bluez.GattCharacteristic1", "AcquireNotify", Properties{});
    // The reply holds the socket and then the MTU; only the first is read. The descriptor has to
    // stay open here, as the test waits for the other end to close it.
    const auto socket = acquired.read<dbus::UnixFd>();
    // The simulator moves the handles up by 0x10: service 000a becomes 001a, and the
    // characteristics and the descriptor follow, 000d to 001d and 000f to 001f.
    const std::string moved_service = device1_path + "/service001a";
    const std::string moved_notify = moved_service + "/char001d";

    const std::size_t before = signals_.size();
    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "ChangeService",
           std::string("AA:BB:CC:DD:EE:01"));
    pollfd hangup{socket.get(), POLLIN, 0};
    // The socket is separate from the bus connection, so it can be polled without dispatching
    // D-Bus messages. The 5000 ms are the usual patience.
    EXPECT_EQ(::poll(&hangup, 1, 5000), 1);
    // A closed peer shows as POLLHUP, which poll reports without being asked, or as readable with
    // end of file, so either is accepted.
    EXPECT_TRUE(hangup.revents & (POLLHUP | POLLIN));
    const auto removed = await_signal("InterfacesRemoved", notify_path, {}, before);
    const auto added = await_signal("InterfacesAdded", moved_notify, {}, before);
    ASSERT_TRUE(removed && added);
    EXPECT_LT(*removed, *added);
    EXPECT_EQ(signals_[*added].properties.at("UUID").get<std::string>(),
              "0000fff2-0000-1000-8000-00805f9b34fb");
    EXPECT_FALSE(signals_[*added].properties.at("Notifying").get<bool>());
    const ManagedObjects objects = managed_objects();
    EXPECT_EQ(objects.count(notify_path), 0u);
    EXPECT_EQ(objects.count(moved_service + "/char001b"), 1u);
    EXPECT_EQ(objects.count(moved_notify + "/desc001f"), 1u);
    // No session of the old object survives: the new one is free.
    invoke(moved_notify, "org.bluez.GattCharacteristic1", "AcquireNotify", Properties{});
}

// BlueZ 5.84 and later put a bearer object per transport beside Device1;
// the command characteristic's flags are the device's own.
TEST_F(SimTest, DevicesShowTheirBearersAndTheirCommandFlags) {
    start(
        "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" bearers dual command-flags read\n"
        "device AA:BB:CC:DD:EE:02 bearers bredr\n"
        "device AA:BB:CC:DD:EE:03 command-flags write-without-response\n");
    const std::string device3_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_03";
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    ASSERT_TRUE(await_signal("InterfacesAdded", device2_path));
    ASSERT_TRUE(await_signal("InterfacesAdded", device3_path));
    // Leaves out the standard D-Bus interfaces that an object may carry. The names come out in map
    // order, so the expected lists have to be sorted.
    const auto interfaces_of = [](const ManagedObjects& objects, const std::string& path) {
        std::vector<std::string> names;
        for (const auto& [name, properties] : objects.at(dbus::ObjectPath(path))) {
            if (name.starts_with("org.bluez.")) names.push_back(name);
        }
        return names;
    };
    ManagedObjects objects = managed_objects();
    EXPECT_EQ(interfaces_of(objects, device1_path),
              (std::vector<std::string>{"org.bluez.Bearer.BREDR1", "org.bluez.Bearer.LE1",
                                        "org.bluez.Device1"}));
    EXPECT_EQ(interfaces_of(objects, device2_path),
              (std::vector<std::string>{"org.bluez.Bearer.BREDR1", "org.bluez.Device1"}));
    EXPECT_EQ(interfaces_of(objects, device3_path), std::vector<std::string>{"org.bluez.Device1"});
    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery");

    // Connects the device and reads the flags from the object manager once the services are
    // resolved, when the characteristic has its object. The wait uses EXPECT because an ASSERT
    // cannot be used in a lambda that returns a value.
    const auto flags_of = [&](const std::string& device) {
        const std::size_t before = signals_.size();
        call(device, "org.bluez.Device1", "Connect");
        EXPECT_TRUE(await_signal("PropertiesChanged", device, "ServicesResolved", before));
        return managed_objects()
            .at(dbus::ObjectPath(device + "/service000a/char000b"))
            .at("org.bluez.GattCharacteristic1")
            .at("Flags")
            .get<std::vector<std::string>>();
    };
    EXPECT_EQ(flags_of(device1_path), std::vector<std::string>{"read"});
    EXPECT_EQ(flags_of(device3_path), std::vector<std::string>{"write-without-response"});
    // The bearer that carries the link is connected.
    objects = managed_objects();
    EXPECT_TRUE(objects.at(dbus::ObjectPath(device1_path))
                    .at("org.bluez.Bearer.LE1")
                    .at("Connected")
                    .get<bool>());
    EXPECT_FALSE(objects.at(dbus::ObjectPath(device1_path))
                     .at("org.bluez.Bearer.BREDR1")
                     .at("Connected")
                     .get<bool>());
}

// A second controller: an adapter object of its own, with its own
// discovery and the devices it sees below its path.
TEST_F(SimTest, AnotherAdapterHasItsOwnDevicesAndDiscovery) {
    start(
        "adapter hci1 powered\nadapter hci2 off\n"
        "device AA:BB:CC:DD:EE:01\ndevice AA:BB:CC:DD:EE:02 on hci1\n");
    const std::string hci1 = "/org/bluez/hci1";
    const std::string on_hci1 = hci1 + "/dev_AA_BB_CC_DD_EE_02";
    ManagedObjects objects = managed_objects();
    ASSERT_EQ(objects.count(hci1), 1u);
    ASSERT_EQ(objects.count("/org/bluez/hci2"), 1u);
    const Properties& adapter1 = objects.at(dbus::ObjectPath(hci1)).at("org.bluez.Adapter1");
    EXPECT_TRUE(adapter1.at("Powered").get<bool>());
    // The scenario gives no address for hci1, so it gets a default of its own, one above the 13
    // that ends hci0's.
    EXPECT_EQ(adapter1.at("Address").get<std::string>(), "00:1A:7D:DA:71:14");
    EXPECT_FALSE(objects.at(dbus::ObjectPath("/org/bluez/hci2"))
                     .at("org.bluez.Adapter1")
                     .at("Powered")
                     .get<bool>());

    call(hci1, "org.bluez.Adapter1", "StartDiscovery");
    const auto added = await_signal("InterfacesAdded", on_hci1);
    ASSERT_TRUE(added);
    EXPECT_EQ(signals_[*added].properties.at("Adapter").get<dbus::ObjectPath>(), hci1);
    // Three of the default advertising intervals of 0.1 s, enough for the device on hci0 to have
    // shown up if hci0 were scanning too.
    pump_for(300ms);
    objects = managed_objects();
    EXPECT_EQ(objects.count(device1_path), 0u);  // hci0 does not discover
    EXPECT_EQ(objects.count(device2_path), 0u);
    EXPECT_FALSE(objects.at(dbus::ObjectPath(adapter_path))
                     .at("org.bluez.Adapter1")
                     .at("Discovering")
                     .get<bool>());
    expect_error([&] { call("/org/bluez/hci2", "org.bluez.Adapter1", "StartDiscovery"); },
                 "org.bluez.Error.NotReady", "Resource Not Ready");
}

// The kernel ends a scan by itself: BlueZ (discovering_callback) keeps
// Discovering and the sessions and starts the scan again, at once for a
// filtered discovery, after IDLE_DISCOV_TIMEOUT (5 s) for an unfiltered one.
TEST_F(SimTest, AScanTheKernelEndsIsStartedAgainByBlueZWithoutAWord) {
    start(two_devices);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));

    // Unfiltered: no restart within the first moments.
    std::size_t before = signals_.size();
    control("EndDiscovery");
    // Makes sure that the scan has ended before the quiet period starts; otherwise the checks
    // below could pass because nothing had happened yet.
    ASSERT_TRUE(log_has("event discovery-ended /org/bluez/hci0"));
    // Far below the 5 s after which an unfiltered scan is started again.
    pump_for(300ms);
    EXPECT_EQ(log_text().find("discovery-restarted"), std::string::npos);
    EXPECT_FALSE(find_signal("PropertiesChanged", adapter_path, "Discovering", before));
    // Nothing forgotten: the RSSI stays.
    EXPECT_EQ(
        managed_objects().at(dbus::ObjectPath(device1_path)).at("org.bluez.Device1").count("RSSI"),
        1u);

    // Filtered (every RSSI signalled): started again at once, and the
    // devices are heard again. The stop's signals (the RSSI dropped) may
    // still be on their way when the calls return: counted from the start's
    // Discovering=true on, which comes after them.
    const std::size_t stopping = signals_.size();
    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery");
    invoke(adapter_path, "org.bluez.Adapter1", "SetDiscoveryFilter",
           Properties{{"RSSI", dbus::Variant(std::int16_t{-127})}});
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    // Found in two steps, each search starting at the signal before: first the stop, then the
    // start after it. Searching for true alone from `stopping` would not prove that discovery had
    // been off.
    const auto off = await_change(adapter_path, "Discovering", false, stopping);
    ASSERT_TRUE(off);
    const auto started = await_change(adapter_path, "Discovering", true, *off);
    ASSERT_TRUE(started);
    ASSERT_TRUE(await_signal("PropertiesChanged", device1_path, "RSSI", *started));
    before = signals_.size();
    control("EndDiscovery");
    ASSERT_TRUE(log_has("event discovery-restarted /org/bluez/hci0"));
    // An RSSI after `before` shows that advertisements are heard again, while the missing change
    // of Discovering shows that the client was told nothing about it.
    EXPECT_TRUE(await_signal("PropertiesChanged", device1_path, "RSSI", before));
    EXPECT_FALSE(find_signal("PropertiesChanged", adapter_path, "Discovering", before));
}

TEST_F(SimTest, OneDiscoveryPerClientAndRssiKeptWhileAnyoneDiscovers) {
    start(two_devices);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    // The same connection again. Discovery sessions are counted by client, and this one already
    // has its own.
    expect_error([&] { call(adapter_path, "org.bluez.Adapter1", "StartDiscovery"); },
                 "org.bluez.Error.InProgress", "Operation already in progress");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));

    // A second connection has its own unique name on the bus, which makes it another client to the
    // simulator. It has to live to the end of the test, because a client's discovery ends with its
    // connection.
    auto other = dbus::Connection::at_address(bus_->address());
    dbus::Message request =
        other.new_method_call("org.bluez", adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    other.call(request, call_default);
    const std::size_t before = signals_.size();
    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery");
    pump_for(200ms);
    // Another client still discovers: the RSSI stays, and Discovering too.
    EXPECT_FALSE(find_signal("PropertiesChanged", device1_path, "RSSI", before));
    EXPECT_FALSE(find_signal("PropertiesChanged", adapter_path, "Discovering", before));
    EXPECT_EQ(
        managed_objects().at(dbus::ObjectPath(device1_path)).at("org.bluez.Device1").count("RSSI"),
        1u);
}

TEST_F(SimTest, AnAbortedConnectIsConnectedBrieflyAndFails) {
    start(std::string(two_devices) +
          "abort Connect \"Software caused connection abort\" times 1\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    const std::size_t before = signals_.size();
    // The link comes up and is lost again before the answer, so the client sees Connected go true
    // and false although its Connect fails.
    expect_error([&] { call(device1_path, "org.bluez.Device1", "Connect"); },
                 "org.bluez.Error.Failed", "Software caused connection abort");
    const auto up = await_change(device1_path, "Connected", true, before);
    const auto down = await_change(device1_path, "Connected", false, before);
    ASSERT_TRUE(up && down);
    EXPECT_LT(*up, *down);
    EXPECT_TRUE(log_has(" event disconnected " + device1_path + " reason=abort\n"));
    // The rule was good for one call, so this attempt must succeed.
    call(device1_path, "org.bluez.Device1", "Connect");
}

// BlueZ answers an LE Connect once the link is up (att_connect_cb in
// src/device.c) and resolves the services afterwards; `connect-reply
// resolved` keeps the older answer after ServicesResolved.
TEST_F(SimTest, ConnectIsAnsweredOnceTheLinkIsUpBeforeServicesAreResolved) {
    start(std::string(two_devices) + "services-delay 1.0\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    const std::size_t before = signals_.size();
    call(device1_path, "org.bluez.Device1", "Connect");
    // Only long enough to record the Connected signal. The services take a full second, which
    // leaves a wide margin before the next checks would see them.
    pump_for(20ms);
    EXPECT_TRUE(find_signal("PropertiesChanged", device1_path, "Connected", before));
    EXPECT_FALSE(find_signal("PropertiesChanged", device1_path, "ServicesResolved", before));
    EXPECT_EQ(managed_objects().count(notify_path), 0u);
    EXPECT_TRUE(await_change(device1_path, "ServicesResolved", true, before));
    EXPECT_EQ(managed_objects().count(notify_path), 1u);
    ASSERT_TRUE(log_has(" ServicesResolved=true"));
    const std::string log = log_text();
    // Positions in the log stand for the order of events in the simulator, whatever order the
    // client gets them in. A missing reply line would give npos, the largest value, and fail as
    // well.
    EXPECT_LT(log.find(" reply Connect "), log.find(" ServicesResolved=true"));
}

TEST_F(SimTest, ConnectReplyResolvedAnswersAfterServicesResolved) {
    start(std::string(two_devices) + "services-delay 0.3\nconnect-reply resolved\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    const std::size_t before = signals_.size();
    call(device1_path, "org.bluez.Device1", "Connect");
    // Asked right after the answer, without waiting: with this reply mode the objects already
    // exist when Connect returns.
    EXPECT_EQ(managed_objects().count(notify_path), 1u);
    EXPECT_TRUE(await_change(device1_path, "ServicesResolved", true, before));
}

// On a dual-mode adapter BlueZ may try BR/EDR first; when that attempt
// times out it falls back to LE and drops the Connect message unanswered
// (browse_request_complete in src/device.c, 5.66 to master), while the LE
// link comes up and its services resolve. `connect-reply never` does so.
TEST_F(SimTest, ConnectReplyNeverLeavesConnectUnansweredWhileTheLinkComesUp) {
    start(std::string(two_devices) + "services-delay 0.2\nconnect-reply never\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    const std::size_t before = signals_.size();
    dbus::Message connect =
        client_->new_method_call("org.bluez", device1_path, "org.bluez.Device1", "Connect");
    // Declared before the slot, so the slot, whose callback writes here, is destroyed first.
    std::optional<dbus::Message> answer;
    // A blocking call would sit out its timeout. The slot has to be kept, as dropping it cancels
    // the call. The 25 s limit lies well beyond the span of this test, so that a local timeout
    // error is not taken for an answer.
    dbus::Slot pending = client_->call_async(
        connect, [&](dbus::Message& m) { answer = m; }, call_default);
    EXPECT_TRUE(await_change(device1_path, "Connected", true, before));
    EXPECT_TRUE(await_change(device1_path, "ServicesResolved", true, before));
    EXPECT_EQ(managed_objects().count(notify_path), 1u);
    // Not even the link's end answers it.
    call(device1_path, "org.bluez.Device1", "Disconnect");
    EXPECT_TRUE(await_change(device1_path, "Connected", false, before));
    // Leaves time for a late answer to the Connect to arrive before it is said that there was
    // none.
    pump_for(300ms);
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(log_has(" hang Connect " + device1_path));
}

// A second Connect while the first is pending: refused, in the words of
// the BlueZ release the scenario names; while a Disconnect is under way the
// link is still up, and Connect succeeds at once.
void SimTest::expect_connect_while_busy(const std::string& version_line, const std::string& name,
                                        const std::string& text) {
    // These lines come after two_devices and override its short connect delay. A second to connect
    // and a second and a half to disconnect leave room to place another call in between.
    start(std::string(two_devices) + "connect-delay 1.0\ndisconnect-delay 1.5\n" + version_line);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    dbus::Message first =
        client_->new_method_call("org.bluez", device1_path, "org.bluez.Device1", "Connect");
    std::optional<dbus::Message> answer;
    dbus::Slot pending = client_->call_async(
        first, [&](dbus::Message& m) { answer = m; }, call_default);
    // The second Connect may go out only once the simulator is working on the first; otherwise it
    // would not meet a pending one.
    ASSERT_TRUE(log_has(" event connecting " + device1_path));
    expect_error([&] { call(device1_path, "org.bluez.Device1", "Connect"); }, name, text);
    // The refusal must not disturb the first attempt, which goes on to its own successful answer.
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->is_error());

    dbus::Message disconnect =
        client_->new_method_call("org.bluez", device1_path, "org.bluez.Device1", "Disconnect");
    std::optional<dbus::Message> disconnected;
    dbus::Slot pending_disconnect = client_->call_async(
        disconnect, [&](dbus::Message& m) { disconnected = m; }, call_default);
    pump_for(100ms);
    // Still unanswered after 100 ms of the 1.5 s, so the Connect below really falls into the
    // disconnection.
    ASSERT_FALSE(disconnected);
    call(device1_path, "org.bluez.Device1", "Connect");
    ASSERT_TRUE(pump_until([&] { return disconnected.has_value(); }));
    EXPECT_FALSE(disconnected->is_error());
}

TEST_F(SimTest, ConnectWhileConnectingAsBlueZ582AndWhileDisconnecting) {
    // No version line: the answer of 5.82 is the default.
    expect_connect_while_busy("", "org.bluez.Error.InProgress", "In Progress");
}

TEST_F(SimTest, ConnectWhileConnectingAsBlueZ566AndWhileDisconnecting) {
    expect_connect_while_busy("connect-while-connecting 5.66\n", "org.bluez.Error.Failed",
                              "Operation already in progress");
}

TEST_F(SimTest, ALateGattExportComesAfterServicesResolved) {
    start(std::string(two_devices) + "gatt-export-delay 0.2\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    const std::size_t before = signals_.size();
    call(device1_path, "org.bluez.Device1", "Connect");
    const auto resolved = await_change(device1_path, "ServicesResolved", true, before);
    // Relies on the 0.2 s between ServicesResolved and the export: the objects must not exist yet
    // when this call is handled.
    EXPECT_EQ(managed_objects().count(notify_path), 0u);
    const auto notify = await_signal("InterfacesAdded", notify_path, {}, before);
    ASSERT_TRUE(resolved && notify);
    EXPECT_LT(*resolved, *notify);
}

TEST_F(SimTest, NotifySessionsAreArmedAgainOnTheNextLink) {
    start(two_devices);
    connect_and_start_stream();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pump_until([&] { return !notifications().empty(); }));
    const std::size_t before = signals_.size();
    // Ends the old stream, so that any new notification below must come from the start sequence
    // written on the new link.
    control("StopStream");
    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "DropLink", std::string("AA:BB:CC:DD:EE:01"));
    ASSERT_TRUE(await_change(device1_path, "Connected", false, before));
    // No StartNotify on the new link: the session of the last one still holds.
    connect_resolved();
    // Counted once the new link is up and before the start packets, so that what the first link
    // delivered does not count.
    const std::size_t heard = notifications().size();
    for (const Bytes& value : start_sequence) {
        write(value);
    }
    EXPECT_TRUE(pump_until([&] { return notifications().size() > heard; }));
    // Nothing is expected here, so a passing run spends the full 5 s of patience on this line.
    EXPECT_FALSE(await_change(notify_path, "Notifying", false, before));
}

// While disconnected no session is registered with BlueZ's GATT client
// (btd_gatt_client_disconnected clears every notify_id), so a session that
// ends then turns Notifying false although another remains
// (update_notifying in src/gatt-client.c); while connected it does not. The
// next link registers the rest again: Notifying true, and they hear the
// stream.
TEST_F(SimTest, NotifyingTurnsFalseWhenOneOfTwoSessionsEndsWhileDisconnected) {
    start(two_devices);
    connect_and_start_stream();
    ASSERT_FALSE(HasFatalFailure());
    auto other = dbus::Connection::at_address(bus_->address());
    // Calls made over the second connection, which the simulator counts as sessions of another
    // client.
    const auto other_calls = [&](const std::string& method) {
        dbus::Message request = other.new_method_call("org.bluez", notify_path,
                                                      "org.bluez.GattCharacteristic1", method);
        other.call(request, call_default);
    };
    pump_for(100ms);  // our own session's Notifying true
    // The other client's session comes, goes and comes again while ours holds, so Notifying must
    // not change. It ends with two sessions open, the state the rest of the test needs.
    std::size_t before = signals_.size();
    other_calls("StartNotify");
    other_calls("StopNotify");
    other_calls("StartNotify");
    control("StopStream");
    pump_for(100ms);
    EXPECT_FALSE(find_signal("PropertiesChanged", notify_path, "Notifying", before));

    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "DropLink", std::string("AA:BB:CC:DD:EE:01"));
    ASSERT_TRUE(await_change(device1_path, "Connected", false, before));
    // Taken anew after the link is down, so that only the effect of the StopNotify below is
    // counted.
    before = signals_.size();
    other_calls("StopNotify");
    EXPECT_TRUE(await_change(notify_path, "Notifying", false, before));

    before = signals_.size();
    connect_resolved();
    // The remaining session is ours. It is registered again without a StartNotify, and the stream
    // below has to reach it.
    EXPECT_TRUE(await_change(notify_path, "Notifying", true, before));
    const std::size_t heard = notifications().size();
    for (const Bytes& value : start_sequence) {
        write(value);
    }
    EXPECT_TRUE(pump_until([&] { return notifications().size() > heard; }));
}

TEST_F(SimTest, ADeviceNeverAskedToConnectGoesAwayAfterItWasLastSeen) {
    start(std::string(two_devices) + "temporary-timeout 0.3\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    ASSERT_TRUE(await_signal("InterfacesAdded", device2_path));
    // Being asked to connect is what keeps device 1, even though its link ends at once. Device 2
    // gets no such call and serves as the counterpart.
    call(device1_path, "org.bluez.Device1", "Connect");
    call(device1_path, "org.bluez.Device1", "Disconnect");
    const std::size_t before = signals_.size();
    // While discovery runs, each advertisement renews the time a device was last seen; the 0.3 s
    // can only run out after this.
    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery");
    EXPECT_TRUE(await_signal("InterfacesRemoved", device2_path, {}, before));
    // Beyond the timeout of 0.3 s, so device 1 would be gone by now if it still were temporary.
    pump_for(500ms);
    EXPECT_FALSE(find_signal("InterfacesRemoved", device1_path, {}, before));
    EXPECT_EQ(managed_objects().count(device1_path), 1u);
}

// BlueZ keeps no record of a device with a private address (random, top
// bits 00 or 01: device_address_is_private in src/device.c): Connect leaves
// it temporary, so TemporaryTimeout after its link ended it is removed with
// its GATT objects, and it comes back unresolved. A static random or a
// public address is kept once asked to connect.
struct AddressCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string address;
    // Put into the device line as it stands, so it must be a word of the scenario language.
    const char* type;
    bool stays_temporary;
};

// GoogleTest prints the parameter of a failed test with this; without it, the output would be a
// dump of bytes.
std::ostream& operator<<(std::ostream& out, const AddressCase& c) {
    return out << c.address << " " << c.type;
}

class SimAddressTest : public SimTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(SimAddressTest, OnlyAPrivateAddressStaysTemporaryAfterConnect) {
    const AddressCase& c = GetParam();
    // Only the address holds colons, so replacing them in the whole path leaves the rest as it is.
    std::string path = "/org/bluez/hci0/dev_" + c.address;
    std::replace(path.begin(), path.end(), ':', '_');
    const std::string notify = path + "/service000a/char000d";
    start("device " + c.address + " name \"T410i 0815\" interval 0.02 " + c.type +
          "\nconnect-delay 0.01\ntemporary-timeout 0.3\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", path));
    // Nothing renews the last-seen time from here on, so after the disconnection the timeout alone
    // decides.
    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery");
    std::size_t before = signals_.size();
    call(path, "org.bluez.Device1", "Connect");
    ASSERT_TRUE(await_change(path, "ServicesResolved", true, before));
    call(path, "org.bluez.Device1", "Disconnect");
    before = signals_.size();
    if (!c.stays_temporary) {
        // More than twice the timeout, so a device that was still temporary would have been
        // removed.
        pump_for(700ms);
        EXPECT_FALSE(find_signal("InterfacesRemoved", path, {}, before));
        EXPECT_EQ(managed_objects().count(notify), 1u);
        return;
    }
    ASSERT_TRUE(await_signal("InterfacesRemoved", path, {}, before));
    EXPECT_EQ(managed_objects().count(notify), 0u);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    // `before` was taken after the disconnection, so the first InterfacesAdded of this device does
    // not count and the device has to be found anew.
    ASSERT_TRUE(await_signal("InterfacesAdded", path, {}, before));
    EXPECT_EQ(managed_objects().count(notify), 0u);
}

// The top two bits of the first byte decide for a random address: 4A is 0100 1010, so 01; 0A gives
// 00; CA gives 11, a static one. The last case repeats 4A as a public address, which shows that
// the bits mean nothing without the type.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SimAddressTest,
    ::testing::Values(AddressCase{"Resolvable", "4A:BB:CC:DD:EE:01", "random", true},
                      AddressCase{"NonResolvable", "0A:BB:CC:DD:EE:01", "random", true},
                      AddressCase{"StaticRandom", "CA:BB:CC:DD:EE:01", "random", false},
                      AddressCase{"Public", "4A:BB:CC:DD:EE:01", "public", false}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

TEST_F(SimTest, DiscoveryEndsWithThePeerThatStartedIt) {
    start(two_devices);
    {
        // The second connection closes at the end of this block without a StopDiscovery. The wait
        // inside the block makes sure that discovery was on before its client goes away.
        auto other = dbus::Connection::at_address(bus_->address());
        dbus::Message request = other.new_method_call("org.bluez", adapter_path,
                                                      "org.bluez.Adapter1", "StartDiscovery");
        other.call(request, call_default);
        ASSERT_TRUE(await_signal("PropertiesChanged", adapter_path, "Discovering"));
    }
    EXPECT_TRUE(await_change(adapter_path, "Discovering", false));
}

TEST_F(SimTest, TheInstrumentDropsTheLinkAndAdvertisesAgain) {
    start(std::string(two_devices) + "drop-link after 0.1\n");
    // Makes each advertisement signal its RSSI. Without the filter the small changes would go
    // unreported, and the wait for the device's return would see nothing.
    invoke(adapter_path, "org.bluez.Adapter1", "SetDiscoveryFilter",
           Properties{{"RSSI", dbus::Variant(std::int16_t{-127})}});
    connect_and_start_stream();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pump_until([&] { return !notifications().empty(); }));
    const auto down = await_change(device1_path, "Connected", false);
    ASSERT_TRUE(down);
    // Disconnected, it advertises again: discovery is still on.
    EXPECT_TRUE(await_signal("PropertiesChanged", device1_path, "RSSI", *down));
    EXPECT_TRUE(log_has(" event disconnected " + device1_path + " reason=remote\n"));
}

TEST_F(SimTest, AWrongStartSequenceGetsNoStream) {
    start(two_devices);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    connect_resolved();
    call(notify_path, "org.bluez.GattCharacteristic1", "StartNotify");
    Bytes wrong = start_sequence[2];
    // One flipped bit in the third packet; the others are sent unchanged and in order. The writes
    // themselves succeed, so the client learns of the mistake only by the missing stream.
    wrong.back() ^= 0x01;
    write(start_sequence[0]);
    write(start_sequence[1]);
    write(wrong);
    write(start_sequence[3]);
    write(start_sequence[4]);
    // At 100 readings a second a running stream would have delivered dozens of notifications in
    // this time.
    pump_for(300ms);
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(log_has(" event bad-start-sequence "));
}

TEST_F(SimTest, FailRulesAnswerWithTheirErrorNameAndText) {
    start(std::string(two_devices) + R"(
fail Connect org.bluez.Error.Failed "le-connection-abort-by-local" times 1
fail WriteValue org.bluez.Error.Failed "write 2 refused" at 2
fail StartNotify org.bluez.Error.NotPermitted "no notify today" times 1
fail SetDiscoveryFilter org.bluez.Error.InvalidArguments "Invalid arguments in method call"
)");
    expect_error(
        [&] {
            invoke(adapter_path, "org.bluez.Adapter1", "SetDiscoveryFilter",
                   Properties{{"Transport", dbus::Variant(std::string("le"))}});
        },
        "org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
    // A call is logged with its arguments even when a rule makes it fail.
    EXPECT_TRUE(log_has(" call SetDiscoveryFilter /org/bluez/hci0 Transport=le from=:"));

    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    expect_error([&] { call(device1_path, "org.bluez.Device1", "Connect"); },
                 "org.bluez.Error.Failed", "le-connection-abort-by-local");
    // The rule for Connect was used up by the call above, so this one goes through; the same holds
    // for the second StartNotify below.
    connect_resolved();
    expect_error([&] { call(notify_path, "org.bluez.GattCharacteristic1", "StartNotify"); },
                 "org.bluez.Error.NotPermitted", "no notify today");
    call(notify_path, "org.bluez.GattCharacteristic1", "StartNotify");
    write(start_sequence[0]);
    // Failed by its number, not by its content: the same packet passes as the third write of the
    // link.
    expect_error([&] { write(start_sequence[1]); }, "org.bluez.Error.Failed", "write 2 refused");
    write(start_sequence[1]);
}

TEST_F(SimTest, CallsOutOfTurnGetBlueZErrors) {
    start(two_devices);
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    connect_resolved();
    call(device1_path, "org.bluez.Device1", "Connect");  // connected: success at once

    // Each case is one call made in a state that does not allow it. None of them changes that
    // state, so they can share one connected device.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* name;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"notify on the command characteristic",
         [&] { call(command_path, "org.bluez.GattCharacteristic1", "StartNotify"); },
         "org.bluez.Error.NotSupported", "Operation is not supported"},
        {"write to the notify characteristic",
         [&] {
             invoke(notify_path, "org.bluez.GattCharacteristic1", "WriteValue", Bytes{1},
                    Properties{});
         },
         "org.bluez.Error.NotSupported", "Operation is not supported"},
        {"stop without a session",
         [&] { call(notify_path, "org.bluez.GattCharacteristic1", "StopNotify"); },
         "org.bluez.Error.Failed", "No notify session started"},
        {"read",
         [&] {
             invoke(notify_path, "org.bluez.GattCharacteristic1", "ReadValue", Properties{})
                 .read<Bytes>();
         },
         "org.bluez.Error.NotPermitted", "Read not permitted"},
        {"remove an unknown device",
         [&] {
             invoke(adapter_path, "org.bluez.Adapter1", "RemoveDevice",
                    dbus::ObjectPath("/org/bluez/hci0/dev_00_00_00_00_00_00"));
         },
         "org.bluez.Error.DoesNotExist", "Does Not Exist"},
    };
    for (const Case& c : cases) {
        // Adds the case's description to a failure, which would otherwise point only into
        // expect_error.
        SCOPED_TRACE(c.what);
        expect_error(c.call, c.name, c.text);
    }

    // Notifications stop with the last session.
    call(notify_path, "org.bluez.GattCharacteristic1", "StartNotify");
    call(notify_path, "org.bluez.GattCharacteristic1", "StopNotify");
    EXPECT_TRUE(await_change(notify_path, "Notifying", false));

    // RemoveDevice of a connected device disconnects it first.
    const std::size_t before = signals_.size();
    // The order is checked below: the client sees Connected turn false while the device still has
    // its object, and only then loses the object.
    invoke(adapter_path, "org.bluez.Adapter1", "RemoveDevice", dbus::ObjectPath(device1_path));
    ASSERT_TRUE(await_signal("InterfacesRemoved", device1_path, {}, before));
    const auto down = await_change(device1_path, "Connected", false, before);
    ASSERT_TRUE(down);
    EXPECT_LT(*down, *find_signal("InterfacesRemoved", device1_path, {}, before));
}

TEST_F(SimTest, TheAdapterCanBeOffOrGone) {
    start(std::string(two_devices) + "adapter off\n");
    expect_error([&] { call(adapter_path, "org.bluez.Adapter1", "StartDiscovery"); },
                 "org.bluez.Error.NotReady", "Resource Not Ready");
    // A switched-off adapter is still present, so it cannot be added again.
    expect_error([&] { control("AddAdapter"); }, "org.gustwick.Error.AlreadyExists",
                 "The adapter is present");

    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "SetPowered", true);
    // The signal shows that the new state has reached the client before it starts a discovery.
    ASSERT_TRUE(await_signal("PropertiesChanged", adapter_path, "Powered"));
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));

    // An LE Connect on a powered-off adapter fails in the kernel, as
    // strerror(EIO), not with NotReady.
    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "SetPowered", false);
    expect_error([&] { call(device1_path, "org.bluez.Device1", "Connect"); },
                 "org.bluez.Error.Failed", "Input/output error");
    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "SetPowered", true);

    const std::size_t before = signals_.size();
    control("RemoveAdapter");
    ASSERT_TRUE(await_signal("InterfacesRemoved", adapter_path, {}, before));
    const auto device_gone = find_signal("InterfacesRemoved", device1_path, {}, before);
    ASSERT_TRUE(device_gone);
    // The objects go from the inside out: a client never holds a device whose adapter has already
    // gone.
    EXPECT_LT(*device_gone, *find_signal("InterfacesRemoved", adapter_path, {}, before));
    EXPECT_TRUE(managed_objects().empty() || managed_objects().count(adapter_path) == 0);

    control("AddAdapter");
    ASSERT_TRUE(await_signal("InterfacesAdded", adapter_path, {}, before));
    EXPECT_EQ(managed_objects().count(adapter_path), 1u);
}

TEST_F(SimTest, ControlDropsLinksAndSendsRawNotifications) {
    // Overrides the rate of 100, so that few regular notifications surround the raw one.
    start(std::string(two_devices) + "stream rate 1\n");
    connect_and_start_stream();
    ASSERT_FALSE(HasFatalFailure());
    const Bytes raw{0xde, 0xad, 0xbe, 0xef};
    // The control interface takes the address in lower case too. The bytes reach the client as
    // they are, without being made into a reading.
    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "SendNotification",
           std::string("aa:bb:cc:dd:ee:01"), raw);
    ASSERT_TRUE(pump_until([&] {
        // Compared as a whole value and sought anywhere in the list, since the stream goes on and
        // may deliver before or after it.
        const auto values = notifications();
        return std::find(values.begin(), values.end(), raw) != values.end();
    }));

    const std::size_t before = signals_.size();
    invoke("/org/gustwick/sim", "org.gustwick.Sim1", "DropLink", std::string("AA:BB:CC:DD:EE:01"));
    ASSERT_TRUE(await_change(device1_path, "Connected", false, before));

    expect_error(
        [&] {
            invoke("/org/gustwick/sim", "org.gustwick.Sim1", "DropLink",
                   std::string("AA:BB:CC:DD:EE:09"));
        },
        "org.gustwick.Error.UnknownDevice", "No device AA:BB:CC:DD:EE:09");

    // invoke() would throw without a reply, so the simulator has to answer Quit before it ends.
    control("Quit");
    const auto status = sim_->wait_exit(2000ms);
    ASSERT_TRUE(status);
    // The raw wait status tells a normal exit with 0 from an end by a signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(SimTest, AHungWriteIsNeverAnswered) {
    start(std::string(two_devices) + "hang WriteValue 2\n");
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    ASSERT_TRUE(await_signal("InterfacesAdded", device1_path));
    connect_resolved();
    write(start_sequence[0]);
    const auto sent = std::chrono::steady_clock::now();
    // Call 2 is the one that hangs. The short timeout is the client's own; no error ever comes
    // from the simulator.
    EXPECT_THROW(write(start_sequence[1], 300ms), dbus::Error);
    // Tells the timeout from an error reply, which would have come back much sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_TRUE(log_has(" hang WriteValue " + command_path + "\n"));
    // The third call, which the rule no longer covers: one unanswered write does not block those
    // after it.
    write(start_sequence[1]);
}

TEST_F(SimTest, SigtermEndsTheSimulatorCleanly) {
    start(two_devices);
    sim_->signal(SIGTERM);
    const auto status = sim_->wait_exit(2000ms);
    ASSERT_TRUE(status);
    // Without a handler SIGTERM would end the process by signal, and WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(log_has(" event exit signal=TERM\n"));
}

TEST_F(SimTest, NumberedReadingsAtTheMaximumRateArriveComplete) {
    start(std::string(two_devices) + "stream rate max count 2000 seq\n");
    connect_and_start_stream();
    ASSERT_FALSE(HasFatalFailure());
    // The client has to keep dispatching: the simulator waits for it to
    // answer pings between windows of notifications.
    ASSERT_TRUE(pump_until([&] { return notifications().size() >= 3000; }));
    // Gives a surplus notification the chance to arrive before the exact count is checked.
    pump_for(50ms);
    EXPECT_EQ(notifications().size(), 3000u);
    EXPECT_TRUE(log_has(" event stream-end " + notify_path + " readings=2000\n"));
    std::vector<float> velocities;
    for (const Bytes& value : notifications()) {
        // A length of 8 occurs only for the second piece of a split velocity, whose float is at
        // the start. First pieces are 20 bytes long like a whole velocity, so the V of the name at
        // byte 4 tells those apart.
        if (value.size() == 8) {
            velocities.push_back(float_at(value, 0));
        } else if (value.size() == 20 && value[4] == 'V') {
            velocities.push_back(float_at(value, 12));
        }
    }
    ASSERT_EQ(velocities.size(), 1000u);
    for (std::size_t i = 0; i < velocities.size(); ++i) {
        // With `seq` the value is the number of the reading pair, counted from 1, so a lost,
        // repeated or swapped notification shows at its index. Floats hold whole numbers of this
        // size exactly, so plain equality will do.
        ASSERT_EQ(velocities[i], static_cast<float>(i + 1)) << i;
    }
}

}  // namespace
