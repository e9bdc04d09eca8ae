/*
 * Runs the whole facility against a simulated Windows Runtime and judges it by two things: the
 * calls the runtime logged, in order, and the text of the BleFailure that reaches the caller. The
 * scan tests drive a simulated watcher by hand, often from a second thread that plays the
 * runtime's own. The link tests share a fixture with a simulated GATT device, and text rules make
 * chosen calls fail by their position in the sequence. Simulated events are only queued, so a test
 * has to call pause() or wait_until() before it can expect a handler to have run.
 */
#include "gustwick/platform/winrt/facility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "gustwick/stopping/stop_request.h"
#include "sim/winrt/buffer.h"
#include "sim/winrt/call_log.h"
#include "sim/winrt/gatt.h"
#include "sim/winrt/runtime.h"
#include "sim/winrt/scenario.h"
#include "sim/winrt/watcher.h"

namespace gustwick::platform::winrt {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using sim::winrt::make;
using sim::winrt::parse_scenario;
using sim::winrt::Runtime;
using sim::winrt::Watcher;

// Wine's ntdll exports wine_get_version and the Windows one does not, so the lookup tells them
// apart. GetModuleHandleW adds no reference, hence there is nothing to free.
bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Only a BleFailure is turned into text; another exception type passes through and fails the test.
// The fixed text for no failure keeps a missing exception visible in the comparison.
std::string failure_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const BleFailure& failure) {
        return failure.what();
    }
    return "(no BleFailure)";
}

// The simulated runtime with no instrument in range: a test raises each
// advertisement itself.
constexpr const char* nobody_in_range = "";

// A facility whose watcher is `watcher`, with nothing else to activate.
Facility facility_with(const ComRef<Watcher>& watcher) {
    Activation activation;
    // The lambda holds a reference of its own and returns the same watcher on each call.
    activation.new_watcher = [watcher] {
        return ComRef<IBluetoothLEAdvertisementWatcher>(watcher);
    };
    // Scans work with this activation, but connect() ends here once it gets past its own check of
    // the device.
    activation.device_statics = []() -> ComRef<IBluetoothLEDeviceStatics> {
        throw BleFailure(unavailable_text(REGDB_E_CLASSNOTREG));
    };
    activation.new_buffer = [](std::uint32_t) -> ComRef<IBuffer> { return nullptr; };
    // Facility cannot be copied; returning the temporary directly builds it in the caller's
    // variable.
    return Facility(std::move(activation));
}

struct Advertisement {
    DeviceHandle device;
    std::optional<std::int16_t> rssi;
    std::thread::id thread;
};

TEST(WinrtBleUnderWine, MissingBluetoothClassesMakeEveryOperationUnavailable) {
    if (!running_under_wine()) GTEST_SKIP() << "Windows has the Bluetooth classes";
    Facility ble(runtime_activation());
    const std::string scan = failure_text([&] { ble.start_scan([](auto&, auto&) {}); });
    EXPECT_EQ(scan,
              "Bluetooth LE is unavailable: the Windows Runtime Bluetooth classes cannot be "
              "activated (HRESULT 0x80040154: class not registered)");
    // Asking for the device class fails with the same words as the scan, so the user sees one
    // message whichever operation comes first.
    EXPECT_EQ(failure_text([] { runtime_activation().device_statics(); }), scan);
}

TEST(WinrtBleScan, IsActiveAndListensBeforeItStarts) {
    Runtime simulated(parse_scenario(nobody_in_range));
    auto watcher = make<Watcher>(simulated);
    auto ble = facility_with(watcher);
    auto scan = ble.start_scan([](auto&, auto&) {});
    // Both handlers are registered before Start; the other way round, an early advertisement or
    // abort could go unheard.
    EXPECT_EQ(watcher->calls(),
              (std::vector<std::string>{"mode active", "add_Received", "add_Stopped", "Start"}));
    scan->stop();
    EXPECT_EQ(watcher->calls().back(), "remove_Stopped 2");
    EXPECT_FALSE(watcher->has_handlers());
}

TEST(WinrtBleScan, AdvertisementsArriveOnTheCycleThreadOnlyWhileItWaits) {
    Runtime simulated(parse_scenario(nobody_in_range));
    auto watcher = make<Watcher>(simulated);
    auto ble = facility_with(watcher);
    std::vector<Advertisement> seen;
    auto scan = ble.start_scan([&](const DeviceHandle& device, const AdvertisementData& data) {
        seen.push_back({device, data.rssi, std::this_thread::get_id()});
    });
    // This thread plays the runtime's. It is joined before the check below, so both advertisements
    // are already queued and the empty `seen` is not just a matter of timing.
    std::thread runtime([&] {
        watcher->receive(0xC0FFEE123456, L"", -70);              // advertisement without a name
        watcher->receive(0xC0FFEE123456, L"T410i \u00c4", -65);  // its scan response
    });
    runtime.join();
    EXPECT_TRUE(seen.empty());  // not dispatched outside a wait
    ble.wait_until([&] { return seen.size() == 2; });
    ASSERT_EQ(seen.size(), 2u);
    // An empty local name is reported as no name at all, not as an empty string.
    EXPECT_EQ(seen[0].device.name, std::nullopt);
    // The 48-bit address is written from its highest byte down: 0xC0FFEE123456 becomes
    // C0:FF:EE:12:34:56.
    EXPECT_EQ(seen[0].device.id, "C0:FF:EE:12:34:56");
    EXPECT_EQ(seen[0].rssi, -70);
    EXPECT_EQ(seen[1].device.name, "T410i \xc3\x84");
    EXPECT_EQ(seen[1].rssi, -65);
    for (const auto& advertisement : seen)
        EXPECT_EQ(advertisement.thread, std::this_thread::get_id());

    watcher->receive(0xC0FFEE123456, L"T410i late");  // queued, then the scan stops
    scan->stop();
    // This wait would dispatch the queued advertisement if the stopped scan still let it through;
    // the count has to stay at 2.
    ble.pause(20ms);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(WinrtBleScan, AWatcherThatAbortsFailsTheWait) {
    const struct {
        BluetoothError error;
        const char* text;
    } cases[] = {
        {BluetoothError::radio_not_available, "Bluetooth LE is unavailable: the radio is off"},
        {BluetoothError::other_error, "Bluetooth LE is unavailable: the radio is off"},
        {BluetoothError::disabled_by_user, "Bluetooth LE is unavailable: Bluetooth is disabled"},
    };
    for (const auto& c : cases) {
        Runtime simulated(parse_scenario(nobody_in_range));
        auto watcher = make<Watcher>(simulated);
        auto ble = facility_with(watcher);
        {
            auto scan = ble.start_scan([](auto&, auto&) {});
            // The abort happens on another thread and is over before the wait begins. The failure
            // must therefore be kept and raised on the thread that waits.
            std::thread runtime([&] { watcher->stop_on_its_own(c.error); });
            runtime.join();
            EXPECT_EQ(failure_text([&] { ble.wait_until([] { return false; }); }), c.text);
        }
        EXPECT_FALSE(watcher->has_handlers());  // the dropped scan let go of its handlers
    }
}

TEST(WinrtBleScan, AWatcherStoppedOnRequestIsNoFailure) {
    Runtime simulated(parse_scenario(nobody_in_range));
    auto watcher = make<Watcher>(simulated);
    auto ble = facility_with(watcher);
    auto scan = ble.start_scan([](auto&, auto&) {});
    // A stop with the success code is queued before scan->stop(), so the pause below meets it and
    // must not turn it into a failure.
    watcher->stop_on_its_own(BluetoothError::success);  // raced with our stop
    scan->stop();
    EXPECT_NO_THROW(ble.pause(20ms));
}

TEST(WinrtBleScan, AStartThatFailsOrAbortsAtOnceIsAFailureAndLeavesNothingRegistered) {
    // The first two codes are reported as a radio problem, the others as a failed start. The last
    // code has no known meaning, so its message ends with the bare hex value.
    const struct {
        HRESULT result;
        std::string text;
    } refusals[] = {
        // Windows 11 with the radio off.
        {HRESULT(0x800710DF),
         "Bluetooth LE is unavailable: the radio is off or unavailable (HRESULT 0x800710df: the "
         "device is not ready for use)"},
        {HRESULT(0x8007048F),
         "Bluetooth LE is unavailable: the radio is off or unavailable (HRESULT 0x8007048f: the "
         "device is not connected)"},
        {E_FAIL, "starting the Bluetooth LE scan failed (HRESULT 0x80004005: unspecified failure)"},
        {HRESULT(0x80071234), "starting the Bluetooth LE scan failed (HRESULT 0x80071234)"},
    };
    for (const auto& refusal : refusals) {
        // hresult_text() writes the code into the rule, so the simulated Start returns the very
        // value the expected text names.
        Runtime simulated(parse_scenario("fail Start " + hresult_text(refusal.result) + "\n"));
        auto refused = make<Watcher>(simulated);
        auto ble = facility_with(refused);
        EXPECT_EQ(failure_text([&] { ble.start_scan([](auto&, auto&) {}); }), refusal.text);
        // The handlers were added before Start was refused, so the failing start has to take them
        // off again.
        EXPECT_FALSE(refused->has_handlers());
    }

    // Windows 10 with the radio off: the watcher aborts as it starts.
    Runtime off(parse_scenario("adapter off\n"));
    auto radio_off = make<Watcher>(off);
    auto ble2 = facility_with(radio_off);
    // Here the failure must come out of start_scan() itself and not wait for a later pause().
    EXPECT_EQ(failure_text([&] { ble2.start_scan([](auto&, auto&) {}); }),
              "Bluetooth LE is unavailable: the radio is off");
    EXPECT_FALSE(radio_off->has_handlers());
}

// A facility whose watchers are `watchers`, one per activation, that
// restarts a scan after `silence` without an advertisement.
Facility facility_with(std::vector<ComRef<Watcher>> watchers, std::chrono::milliseconds silence) {
    Activation activation;
    // The counter lives in the lambda, hence `mutable`: each activation hands out the next
    // watcher. Running out throws instead of repeating one, so an unexpected extra restart is
    // noticed.
    activation.new_watcher = [watchers, next = std::size_t{0}]() mutable {
        if (next >= watchers.size()) throw BleFailure("no more watchers");
        return ComRef<IBluetoothLEAdvertisementWatcher>(watchers[next++]);
    };
    activation.device_statics = []() -> ComRef<IBluetoothLEDeviceStatics> {
        throw BleFailure(unavailable_text(REGDB_E_CLASSNOTREG));
    };
    activation.new_buffer = [](std::uint32_t) -> ComRef<IBuffer> { return nullptr; };
    return Facility(std::move(activation), 30s, nullptr, silence);
}

TEST(WinrtBleScan, AWatcherThatGoesQuietIsReplacedByANewOne) {
    Runtime simulated(parse_scenario(nobody_in_range));
    std::vector<ComRef<Watcher>> watchers;
    // Some 360 ms of pauses with a 100 ms silence limit use up about three replacements; twenty
    // leave ample room on a slow machine.
    for (int i = 0; i < 20; ++i) watchers.push_back(make<Watcher>(simulated));
    const auto quiet = watchers[0];
    auto ble = facility_with(watchers, 100ms);
    std::vector<std::string> heard;
    auto scan =
        ble.start_scan([&](const DeviceHandle& device, auto&) { heard.push_back(device.id); });
    quiet->receive(0xC0FFEE123456, L"T410i");
    // 30 ms is well under the 100 ms limit, so the second watcher must still be untouched
    // afterwards.
    ble.pause(30ms);
    EXPECT_EQ(heard, std::vector<std::string>{"C0:FF:EE:12:34:56"});
    EXPECT_TRUE(watchers[1]->calls().empty());

    ble.pause(300ms);  // silence: the quiet watcher is stopped and replaced
    const auto quiet_calls = quiet->calls();
    EXPECT_NE(std::find(quiet_calls.begin(), quiet_calls.end(), "Stop"), quiet_calls.end());
    EXPECT_FALSE(quiet->has_handlers());
    // Silent on, each replacement is replaced in turn; one watcher at a time.
    ComRef<Watcher> fresh;
    // Retired and unused watchers have no handlers, so the one that has them is the current one.
    // Which one that is depends on timing, so it is searched for rather than assumed.
    for (const auto& watcher : watchers) {
        if (!watcher->has_handlers()) continue;
        EXPECT_FALSE(fresh) << "two watchers at once";
        fresh = watcher;
    }
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.get(), quiet.get());
    // A replacement goes through the same four steps as the first watcher, and the missing Stop
    // shows it is still running.
    EXPECT_EQ(fresh->calls(),
              (std::vector<std::string>{"mode active", "add_Received", "add_Stopped", "Start"}));
    // The replacement feeds the handler given to the original start_scan(); the caller does not
    // notice the change.
    fresh->receive(0x112233445566, L"");
    ble.pause(30ms);
    EXPECT_EQ(heard.back(), "11:22:33:44:55:66");
    scan->stop();
    EXPECT_FALSE(fresh->has_handlers());
}

TEST(WinrtBleScan, AWatcherThatKeepsHearingIsKept) {
    Runtime simulated(parse_scenario(nobody_in_range));
    auto watcher = make<Watcher>(simulated);
    auto spare = make<Watcher>(simulated);
    auto ble = facility_with({watcher, spare}, 150ms);
    int heard = 0;
    auto scan = ble.start_scan([&](auto&, auto&) { ++heard; });
    // Ten rounds of 40 ms add up to 400 ms, far past the 150 ms limit, yet no single gap comes
    // near it. The limit has to count from the latest advertisement, not from the start.
    for (int i = 0; i < 10; ++i) {
        watcher->receive(0xC0FFEE123456, L"T410i");
        ble.pause(40ms);
    }
    EXPECT_EQ(heard, 10);
    EXPECT_TRUE(spare->calls().empty());
    EXPECT_TRUE(watcher->has_handlers());
}

TEST(WinrtBleConnect, OnlyToADeviceAScanReported) {
    Runtime simulated(parse_scenario(nobody_in_range));
    auto watcher = make<Watcher>(simulated);
    auto ble = facility_with(watcher);
    // The text is the facility's own refusal, not the one for the missing device class, so an
    // unseen device is turned away before the runtime is asked.
    EXPECT_EQ(failure_text([&] {
                  ble.connect(DeviceHandle{"T410i", "C0:FF:EE:12:34:56"});
              }),
              "Bluetooth LE device C0:FF:EE:12:34:56 was not seen by a scan");

    DeviceHandle found;
    auto scan = ble.start_scan([&](const DeviceHandle& device, auto&) { found = device; });
    watcher->receive(0xC0FFEE123456, L"T410i");
    ble.wait_until([&] { return !found.id.empty(); });
    scan->stop();
    // Seen now: the next step is the runtime's device class (unavailable here).
    EXPECT_EQ(failure_text([&] { ble.connect(found); }), unavailable_text(REGDB_E_CLASSNOTREG));
}

// --- the link, on the simulated runtime's GATT device ------------------------

using sim::winrt::CallLog;
using sim::winrt::DeviceFactory;
using sim::winrt::GattOptions;
using Bytes = std::vector<std::uint8_t>;

// The call log shortens these two to fff2 and fff1.
constexpr const char* notify_uuid = "0000fff2-0000-1000-8000-00805f9b34fb";
constexpr const char* command_uuid = "0000fff1-0000-1000-8000-00805f9b34fb";
// Has to match the address in `instrument_in_range`, which is the device the scenario puts in
// range.
constexpr UINT64 address = 0xC0FFEE123456;

// The instrument in range, opened at once.
constexpr const char* instrument_in_range =
    "device C0:FF:EE:12:34:56 name \"T410i\"\n"
    "connect-delay 0\n";

// The handler receives views, so the record keeps copies, along with the thread that delivered
// them.
struct Notification {
    std::string uuid;
    Bytes value;
    std::thread::id thread;
};

// Fixture with a complete simulated device behind a real Facility. Tests change `devices->options`
// or add rules, connect, and then compare the log from a remembered position onward, which leaves
// the opening calls out.
class WinrtBleLink : public ::testing::Test {
protected:
    explicit WinrtBleLink(std::chrono::milliseconds operation_limit = 30s) {
        Activation activation;
        // The lambdas capture `this` and read the members when called. They may be stored before a
        // test adjusts the options, but the fixture must outlive the facility.
        activation.new_watcher = [this] {
            return ComRef<IBluetoothLEAdvertisementWatcher>(watcher);
        };
        activation.device_statics = [this] { return ComRef<IBluetoothLEDeviceStatics>(devices); };
        activation.new_buffer = [](std::uint32_t capacity) {
            return ComRef<IBuffer>(make<sim::winrt::ByteBuffer>(capacity));
        };
        ble = std::make_unique<Facility>(std::move(activation), operation_limit, &stop);
        // Service 1800 comes first and has no characteristics. A first lookup of fff1 or fff2
        // therefore asks 1800 in vain and then finds it in fff0: two lookups per characteristic,
        // which the numbered rules below count on.
        devices->options.services = {
            {guid("00001800-0000-1000-8000-00805f9b34fb"), {}},
            {guid("0000fff0-0000-1000-8000-00805f9b34fb"),
             {{guid(notify_uuid), properties::notify},
              {guid(command_uuid), properties::write | properties::write_without_response}}},
        };
        // These tokens come back in the log when the handlers are removed: "remove_ValueChanged
        // fff2 7" and "remove_SessionStatusChanged 9".
        devices->options.first_value_token = 7;
        devices->options.first_session_token = 9;
        // Windows drops the link once the services and the device are
        // closed; here at once, on the thread that closes the device.
        devices->options.release = GattOptions::Release::at_once;
        devices->options.calls = log;
    }

    // The device as a scan reports it.
    DeviceHandle scan_for_device() {
        DeviceHandle found;
        // The lambda writes to a local variable, so the scan must not outlive this function; it is
        // stopped before the return and destroyed with the scope.
        auto scan = ble->start_scan([&](const DeviceHandle& device, auto&) { found = device; });
        watcher->receive(address, L"T410i");
        ble->wait_until([&] { return !found.id.empty(); });
        scan->stop();
        return found;
    }

    std::unique_ptr<Link> connect() { return ble->connect(scan_for_device()); }

    // The calls since `from`.
    std::vector<std::string> calls_from(std::size_t from) {
        const auto all = log->calls();
        // The min() keeps the start inside the log, so a position past its end gives an empty list
        // instead of an invalid range.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    stopping::StopRequest stop;  // outlives the facility, which watches it
    // The device factory and the watcher are made from this runtime, so it is declared before them
    // and destroyed after them.
    Runtime simulated{parse_scenario(instrument_in_range)};
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    ComRef<DeviceFactory> devices = make<DeviceFactory>(simulated);
    ComRef<Watcher> watcher = make<Watcher>(simulated);
    // Declared last and so destroyed first, while the stop request, the watcher and the devices it
    // uses still exist.
    std::unique_ptr<Facility> ble;
};

TEST_F(WinrtBleLink, OpensTheScannedAddressAndDiscoversServicesUncached) {
    const auto link = connect();
    EXPECT_EQ(log->calls(), (std::vector<std::string>{
                                "FromBluetoothAddressAsync " + std::to_string(address),
                                "GetGattServices uncached",
                            }));
}

TEST_F(WinrtBleLink, AnUnreachableFirstLookupIsMadeOnceMoreAtOnce) {
    // The device's first lookup, and the instrument service's first (the
    // link's second), answer Unreachable.
    simulated.add_rules(
        "fail GetGattServicesWithCacheModeAsync status unreachable at 1\n"
        "fail GetCharacteristicsForUuidWithCacheModeAsync status unreachable at 2\n");
    const auto link = connect();
    EXPECT_EQ(log->calls(), (std::vector<std::string>{
                                "FromBluetoothAddressAsync " + std::to_string(address),
                                "GetGattServices uncached",
                                "GetGattServices uncached",
                            }));
    const std::size_t from = log->calls().size();
    EXPECT_NO_THROW(link->write(command_uuid, Bytes{0x56}));
    // Lookup 1 on service 1800 answers without a match, lookup 2 on fff0 is unreachable, and
    // lookup 3 repeats fff0 and succeeds. Only the unreachable service is asked again.
    EXPECT_EQ(calls_from(from), (std::vector<std::string>{
                                    "service 1800 characteristics fff1 uncached",
                                    "service fff0 characteristics fff1 uncached",
                                    "service fff0 characteristics fff1 uncached",
                                    "write fff1 56 with response",
                                }));
}

TEST_F(WinrtBleLink, UnreachableTwiceIsReportedWithoutAThirdLookup) {
    // Two failures cover the lookup and its one repeat. A third attempt would succeed, so the
    // expected failure proves there is none.
    simulated.add_rules("fail GetGattServicesWithCacheModeAsync status unreachable times 2\n");
    EXPECT_EQ(failure_text([&] { connect(); }),
              "connecting to C0:FF:EE:12:34:56 failed: the device is unreachable");
    const auto calls = log->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetGattServices uncached"), 2);
}

TEST_F(WinrtBleLink, RegistersForValuesBeforeItWritesTheDescriptor) {
    const auto link = connect();
    const std::size_t from = log->calls().size();
    std::vector<Notification> received;
    link->enable_notifications(notify_uuid, [&](std::string_view uuid, ByteView value) {
        // `uuid` and `value` are views handed in for the call, so they are copied into the record.
        received.push_back(
            {std::string(uuid), Bytes(value.begin(), value.end()), std::this_thread::get_id()});
    });
    // Once the descriptor is written the device may notify at once; with ValueChanged already
    // registered, that first value is not lost.
    EXPECT_EQ(calls_from(from), (std::vector<std::string>{
                                    "service 1800 characteristics fff2 uncached",
                                    "service fff0 characteristics fff2 uncached",
                                    "add_ValueChanged fff2",
                                    "cccd fff2 notify",
                                }));

    const Bytes velocity = {0x00, 0x00, 0xAC, 0x41, 0x01, 0x00, 0x12, 0x34};
    // The notification comes from another thread, as the runtime's would, and is queued by the
    // time join() returns.
    std::thread runtime([&] { devices->notify(velocity); });
    runtime.join();
    EXPECT_TRUE(received.empty());  // only inside a wait
    ble->wait_until([&] { return !received.empty(); });
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].uuid, notify_uuid);
    EXPECT_EQ(received[0].value, velocity);
    EXPECT_EQ(received[0].thread, std::this_thread::get_id());
}

TEST_F(WinrtBleLink, WritesEachValueOnceAcceptedAndLooksUpTheCharacteristicOnce) {
    const auto link = connect();
    const std::size_t from = log->calls().size();
    link->write(command_uuid, Bytes{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x7B});
    link->write(command_uuid, Bytes{0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A});
    // The two lookups belong to the first write. The second write goes straight to the device, so
    // the characteristic found is kept by the link.
    EXPECT_EQ(calls_from(from), (std::vector<std::string>{
                                    "service 1800 characteristics fff1 uncached",
                                    "service fff0 characteristics fff1 uncached",
                                    "write fff1 200000000000077b with response",
                                    "write fff1 110000000000035a with response",
                                }));
}

TEST_F(WinrtBleLink, WritesWithoutResponseWhereThatIsAllTheCharacteristicAllows) {
    // Changed before connecting, because the link discovers its services while it opens. In the
    // fixture's default, fff1 allows both kinds of write and the one with a response is chosen.
    devices->options.services = {
        {guid("0000fff0-0000-1000-8000-00805f9b34fb"),
         {{guid(command_uuid), properties::write_without_response}}},
    };
    const auto link = connect();
    link->write(command_uuid, Bytes{0x56, 0x00});
    EXPECT_EQ(log->calls().back(), "write fff1 5600 without response");
}

TEST_F(WinrtBleLink, AServiceThatRefusesAccessIsPassedOver) {
    // Lookups on service 1800 (the first of each characteristic) are refused.
    simulated.add_rules(
        "fail GetCharacteristicsForUuidWithCacheModeAsync status access-denied at 1\n"
        "fail GetCharacteristicsForUuidWithCacheModeAsync status access-denied at 3\n");
    const auto link = connect();
    // Lookup 1 on service 1800 is refused and lookup 2 on fff0 finds fff1, so the write still goes
    // through.
    EXPECT_NO_THROW(link->write(command_uuid, Bytes{0x56, 0x00}));
    EXPECT_EQ(log->calls().back(), "write fff1 5600 with response");

    // fff1 took lookups 1 and 2, so fff2 gets 3 on service 1800 and 4 on fff0. With both refused
    // nothing is left to pass over to, and the refusal is reported instead of "not found".
    simulated.add_rules(
        "fail GetCharacteristicsForUuidWithCacheModeAsync status access-denied at 4\n");
    EXPECT_EQ(failure_text([&] { link->enable_notifications(notify_uuid, [](auto, auto) {}); }),
              "looking up characteristic 0000fff2-0000-1000-8000-00805f9b34fb on "
              "C0:FF:EE:12:34:56 failed: access denied");
}

TEST_F(WinrtBleLink, AServiceWhoseLookupFailsIsPassedOverLikeOneThatRefuses) {
    // The call itself fails on service 1800 (the first lookup of each).
    simulated.add_rules(
        "fail GetCharacteristicsForUuidWithCacheModeAsync returns 0x80070005 at 1\n"
        "fail GetCharacteristicsForUuidWithCacheModeAsync returns 0x80070005 at 3\n");
    const auto link = connect();
    // The same count as for a refusal: call 1 fails on service 1800 and call 2 on fff0 succeeds.
    EXPECT_NO_THROW(link->enable_notifications(notify_uuid, [](auto, auto) {}));
    EXPECT_EQ(log->calls().back(), "cccd fff2 notify");

    // No service has it: the failure is reported.
    simulated.add_rules(
        "fail GetCharacteristicsForUuidWithCacheModeAsync returns 0x80004005 at 4\n");
    // Calls 3 and 4 fail with different codes. The message carries 0x80004005, the code of call 4,
    // so the last failure is the one reported.
    EXPECT_EQ(failure_text([&] { link->write(command_uuid, Bytes{0x56}); }),
              "looking up characteristic 0000fff1-0000-1000-8000-00805f9b34fb on "
              "C0:FF:EE:12:34:56 failed (HRESULT 0x80004005: unspecified failure)");
}

TEST_F(WinrtBleLink, UnreadablePropertiesAreAFailureNotAGuess) {
    const auto link = connect();
    // Read for the notifying characteristic first, then for the command.
    simulated.add_rules(
        "fail get_CharacteristicProperties 0x80070005 at 1\n"
        "fail get_CharacteristicProperties 0x80004005 at 2\n");
    // Taken after connecting, so the check at the end sees only what the two failing operations
    // did.
    const std::size_t before = log->calls().size();
    EXPECT_EQ(failure_text([&] { link->enable_notifications(notify_uuid, [](auto, auto) {}); }),
              "enabling notifications of 0000fff2-0000-1000-8000-00805f9b34fb failed (HRESULT "
              "0x80070005: access denied)");
    EXPECT_EQ(failure_text([&] { link->write(command_uuid, Bytes{0x56}); }),
              "writing 0000fff1-0000-1000-8000-00805f9b34fb failed (HRESULT 0x80004005: "
              "unspecified failure)");
    // Lookups may be logged, but no descriptor or value write: without the properties neither
    // operation falls back on a default way of writing.
    for (const auto& call : calls_from(before)) {
        EXPECT_FALSE(call.starts_with("cccd") || call.starts_with("write")) << call;
    }
}

TEST_F(WinrtBleLink, CloseWritesNotificationsOffThenLetsGoOfEverything) {
    auto link = connect();
    int delivered = 0;
    link->enable_notifications(notify_uuid, [&](std::string_view, ByteView) { ++delivered; });
    // Still in the queue when the link closes; the pause further down would deliver it if close()
    // did not cut it off.
    devices->notify(Bytes(20, 0x00));  // queued, not yet dispatched
    const std::size_t from = log->calls().size();
    link->close();
    // The order matters. The descriptor is written while the device is still open, and the session
    // is watched before anything is closed, so that the drop cannot slip by unseen. The session
    // itself goes last, after its handler is removed.
    EXPECT_EQ(calls_from(from), (std::vector<std::string>{
                                    "cccd fff2 none",
                                    "remove_ValueChanged fff2 7",
                                    "add_SessionStatusChanged",
                                    "service 1800 Close",
                                    "service fff0 Close",
                                    "device Close",
                                    "remove_SessionStatusChanged 9",
                                    "session Close",
                                }));
    ble->pause(std::chrono::milliseconds(20));
    EXPECT_EQ(delivered, 0);
    link->close();  // twice is harmless
    link.reset();
    // The eight calls are those listed above; neither the second close() nor the destructor adds
    // one.
    EXPECT_EQ(log->calls().size(), from + 8);
}

// The session is kept, watching, until Windows drops the link a while after
// the services and the device were closed; only then is it closed.
TEST_F(WinrtBleLink, TheSessionIsClosedOnlyOnceTheLinkDropped) {
    devices->options.release = GattOptions::Release::held;
    auto link = connect();
    std::atomic<bool> dropped{false};
    // Read before the thread starts, so the measured time covers its whole sleep.
    const auto started = std::chrono::steady_clock::now();
    std::thread windows([&] {
        Sleep(150);
        dropped = true;
        devices->drop();
    });
    link->close();
    const auto took = std::chrono::steady_clock::now() - started;
    windows.join();
    EXPECT_TRUE(dropped);
    // The limit is 10 ms below the 150 ms sleep, which leaves room for timer granularity. A
    // shorter time would mean that close() had not waited for the drop.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 1500ms);  // the drop ended the wait, not its bound
    EXPECT_EQ(log->calls().back(), "session Close");
}

// A link already down when the device is closed: no wait.
TEST_F(WinrtBleLink, ALinkAlreadyDownIsNotWaitedFor) {
    devices->options.release = GattOptions::Release::held;
    auto link = connect();
    // The drop is over before close() starts watching the session, so no later event would end a
    // wait; close() has to notice the state as it finds it.
    devices->drop();
    const auto started = std::chrono::steady_clock::now();
    link->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(log->calls().back(), "session Close");
}

// A link that does not drop (another program holds it) is let go at the
// wait's bound.
class WinrtBleLinkThatStaysUp : public WinrtBleLink {
protected:
    // The base class passes the 300 ms on as the facility's operation limit, which also ends the
    // wait for the drop; the 30 s default would make these tests take far longer.
    WinrtBleLinkThatStaysUp() : WinrtBleLink(300ms) {
        devices->options.release = GattOptions::Release::held;
    }
};

TEST_F(WinrtBleLinkThatStaysUp, IsLetGoAtTheBound) {
    auto link = connect();
    const auto started = std::chrono::steady_clock::now();
    link->close();
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower limit, 300 ms less some slack, shows that the wait really took place; the upper
    // one shows that it ended without a drop.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(log->calls().back(), "session Close");
}

// A stop while the link is released: the wait goes on under the stop's
// budget (its own bound comes first here), the release throws nothing, and
// the next wait leaves with Stopped.
TEST_F(WinrtBleLinkThatStaysUp, AStopLetsTheReleaseFinishAndTheNextWaitLeave) {
    auto link = connect();
    link->enable_notifications(notify_uuid, [](auto, auto) {});
    // CTRL_C_EVENT is 0, so the value requested is 1. The stop is pending before close() begins,
    // and the whole release runs under it.
    ASSERT_TRUE(stop.request(CTRL_C_EVENT + 1));
    const std::size_t from = log->calls().size();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(link->close());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    const auto calls = calls_from(from);
    ASSERT_FALSE(calls.empty());
    // The first and last calls show a full release: even with a stop pending the descriptor is
    // written off, and the session is closed at the end.
    EXPECT_EQ(calls.front(), "cccd fff2 none");
    EXPECT_EQ(calls.back(), "session Close");
    EXPECT_THROW(ble->pause(10ms), Stopped);
}

TEST_F(WinrtBleLink, ADescriptorThatCannotBeWrittenOffStillLetsTheLinkGo) {
    auto link = connect();
    link->enable_notifications(notify_uuid, [](auto, auto) {});
    // Added after notifications were enabled, so that write succeeds and the rule meets only the
    // one that turns them off.
    simulated.add_rules(
        "fail WriteClientCharacteristicConfigurationDescriptorAsync status unreachable\n");
    const std::size_t from = log->calls().size();
    EXPECT_NO_THROW(link->close());
    const auto calls = calls_from(from);
    EXPECT_EQ(calls.front(), "cccd fff2 none");
    // After the failed descriptor write the remaining steps still run: the device is closed, and
    // the session after it.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "device Close"), calls.end());
    EXPECT_EQ(calls.back(), "session Close");
}

TEST_F(WinrtBleLink, MaintainConnectionIsLeftUnset) {
    const auto link = connect();
    // Only the calls logged while connecting are looked at here.
    for (const auto& call : log->calls()) EXPECT_FALSE(call.starts_with("MaintainConnection"));
}

TEST_F(WinrtBleLink, GattFailuresAreBleFailuresAndReleaseTheDevice) {
    simulated.add_rules(
        "fail WriteValueWithOptionAsync status unreachable\n"
        "fail WriteClientCharacteristicConfigurationDescriptorAsync status access-denied\n");
    // The rules already apply, but they name only the value and descriptor writes, so opening the
    // link succeeds.
    auto link = connect();
    EXPECT_EQ(failure_text([&] { link->write(command_uuid, Bytes{0x11}); }),
              "writing 0000fff1-0000-1000-8000-00805f9b34fb failed: the device is unreachable");
    EXPECT_EQ(failure_text([&] { link->enable_notifications(notify_uuid, [](auto, auto) {}); }),
              "enabling notifications of 0000fff2-0000-1000-8000-00805f9b34fb failed: access "
              "denied");
    // The lookups themselves work and neither service has fff9, so the message says "not found"
    // and mentions no failed lookup.
    EXPECT_EQ(failure_text([&] { link->write("0000fff9-0000-1000-8000-00805f9b34fb", Bytes{}); }),
              "characteristic 0000fff9-0000-1000-8000-00805f9b34fb not found on C0:FF:EE:12:34:56");
    // Lets the first link finish its release now, so the calls counted below belong to the second
    // connection alone.
    link.reset();

    // Without a count the rule also covers the repeated lookup, so discovery cannot recover.
    simulated.add_rules("fail GetGattServicesWithCacheModeAsync status unreachable\n");
    const std::size_t from = log->calls().size();
    EXPECT_EQ(failure_text([&] { connect(); }),
              "connecting to C0:FF:EE:12:34:56 failed: the device is unreachable");
    // The caller never receives a link to close, so the device opened before discovery failed has
    // to be closed on the way out.
    EXPECT_EQ(calls_from(from).back(), "device Close");
}

}  // namespace
}  // namespace gustwick::platform::winrt
