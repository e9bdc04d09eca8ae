/*
 * Drives the facility against a scripted framework. A test sets the answers in Framework, makes a
 * Facility over it and compares the recorded commands, their order included, or the text of a
 * failure. FakeCentral answers from inside the command, and the facility queues that answer until
 * its next wait. Events that a test fires through framework.events are queued in the same way and
 * take effect in a pause, a close or another wait. That pointer is set when the first scan or
 * connect makes the central, so this has to happen before a test fires events.
 */
#include "gustwick/platform/corebluetooth/facility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/platform/corebluetooth/quirks.h"
#include "gustwick/stopping/stop_request.h"
#include "tests/fakes/log_capture.h"

namespace gustwick::platform::corebluetooth {
namespace {

using namespace std::chrono_literals;

const std::string peer = "5A1D0000-0000-4000-8000-AABBCCDDEE01";
// Upper case is the form the fake compares with. The tests pass lower case, so a match also shows
// that the facility converts a uuid before it asks the central.
const std::string notify_uuid = "0000FFF2-0000-1000-8000-00805F9B34FB";
const std::string write_uuid = "0000FFF1-0000-1000-8000-00805F9B34FB";

// A framework that answers each command at once (unless told to stay
// silent), and records the commands.
struct Framework {
    // Leads to the facility whose central was made last, and may be used only while that facility
    // lives.
    CentralEvents* events = nullptr;
    // Nothing: no state is reported at start.
    std::optional<ManagerState> state = ManagerState::powered_on;
    // Atomic because the thread that plays the user changes it while the cycle's thread reads it.
    // Denied by default, so an unauthorized state counts as decided.
    std::atomic<Authorization> authorization = Authorization::denied;
    // Whether a write without response would be taken; one written while it
    // would not is counted as dropped.
    std::atomic<bool> can_write = true;
    std::optional<std::string> system_version = "14.0";
    int dropped_writes = 0;
    std::vector<std::string> commands;
    std::optional<ErrorInfo> connect_error;
    std::optional<ErrorInfo> write_error;
    // The first two flags are write with and write without response; with both set the facility
    // writes with response.
    CharacteristicUse write_use{true, true, false, false};
    // When false, the discovery stays unanswered and runs into the operation limit.
    bool answer_services = true;
    // When false, both release steps stay unanswered: the notify-off and the cancel.
    bool answer_release = true;
    std::optional<bool> last_write_with_response;
};

class FakeCentral final : public Central {
public:
    FakeCentral(Framework& framework, CentralEvents& events) : f_(framework) {
        f_.events = &events;
        // Runs before the facility holds this central, which works because the event is only
        // queued.
        if (f_.state) events.state_changed(*f_.state);
    }
    Authorization authorization() override { return f_.authorization; }
    std::optional<std::string> system_version() override { return f_.system_version; }
    bool can_write_without_response(const std::string&) override { return f_.can_write; }
    void scan(bool on) override {
        f_.commands.push_back(on ? "scan" : "stop scan");
        // Each scan start reports the device once, which is all that find() waits for.
        if (on) f_.events->discovered(peer, "T410i 0815", -60);
    }
    bool connect(const std::string& id) override {
        f_.commands.push_back("connect");
        if (f_.connect_error) {
            f_.events->connect_failed(id, f_.connect_error);
        } else {
            f_.events->connected(id);
        }
        return true;
    }
    bool cancel(const std::string& id) override {
        f_.commands.push_back("cancel");
        if (f_.answer_release) f_.events->disconnected(id, std::nullopt);
        return true;
    }
    bool discover_services(const std::string& id) override {
        f_.commands.push_back("discover services");
        if (f_.answer_services) f_.events->services_discovered(id, std::nullopt);
        return true;
    }
    // One service, so opening a link sends exactly one characteristic discovery.
    std::size_t service_count(const std::string&) override { return 1; }
    bool discover_characteristics(const std::string& id, std::size_t) override {
        f_.commands.push_back("discover characteristics");
        f_.events->characteristics_discovered(id, std::nullopt);
        return true;
    }
    std::optional<CharacteristicUse> characteristic(const std::string&,
                                                    const std::string& uuid) override {
        if (uuid == notify_uuid) return CharacteristicUse{false, false, true, false};
        if (uuid == write_uuid) return f_.write_use;
        return std::nullopt;
    }
    bool set_notify(const std::string& id, const std::string& uuid, bool on) override {
        f_.commands.push_back(on ? "notify on" : "notify off");
        // Turning on is answered regardless; answer_release silences only the turning off.
        if (on || f_.answer_release) f_.events->notify_state_changed(id, uuid, std::nullopt);
        return true;
    }
    bool write(const std::string& id, const std::string& uuid, std::span<const std::uint8_t>,
               bool with_response) override {
        f_.commands.push_back("write");
        f_.last_write_with_response = with_response;
        if (!with_response && !f_.can_write) ++f_.dropped_writes;
        // A write without response gets no report, so a facility that waited for one would run
        // into its limit.
        if (with_response) f_.events->written(id, uuid, f_.write_error);
        return true;
    }

private:
    Framework& f_;
};

class CoreBluetoothFacility : public ::testing::Test {
protected:
    Framework framework;

    // Short limits keep the silent cases quick: 1 s for an operation and 200 ms for a release
    // step. The fake is made at the first use of the radio, so a test can still change `framework`
    // after this call.
    std::unique_ptr<Facility> make(const stopping::StopRequest* stop = nullptr,
                                   Limits limits = {1000ms, 200ms}) {
        return std::make_unique<Facility>(
            [this](CentralEvents& events) {
                return std::make_unique<FakeCentral>(framework, events);
            },
            stop, limits);
    }

    // Scans until the instrument is reported; returns its handle.
    static DeviceHandle find(Facility& ble) {
        // Declared before `scan`, whose handler refers to it, and so destroyed after it.
        std::optional<DeviceHandle> seen;
        auto scan = ble.start_scan(
            [&](const DeviceHandle& device, const AdvertisementData&) { seen = device; });
        // This wait has no limit, so `seen` is set when it returns; a failure leaves as an
        // exception.
        ble.wait_until([&] { return seen.has_value(); });
        scan->stop();
        return *seen;
    }
};

TEST_F(CoreBluetoothFacility, ReportsAdvertisedDevicesByIdentifierAndName) {
    auto ble = make();
    const DeviceHandle device = find(*ble);
    EXPECT_EQ(device.id, peer);
    EXPECT_EQ(device.name, "T410i 0815");
    // There is one "stop scan" although the scan's destructor follows stop(): the second end()
    // finds the scan already gone and sends nothing.
    EXPECT_EQ(framework.commands, (std::vector<std::string>{"scan", "stop scan"}));
}

// The log names each quirk row that applies to this macOS, once a run.
TEST_F(CoreBluetoothFacility, TheLogNamesTheQuirksOfThisMacOS) {
    struct Case {
        std::optional<std::string> version;
        bool unfiltered_scan;
    };
    // The unfiltered-scan row applies to 12.1 and no longer to 12.3. Without a reported version no
    // row can be matched, so nothing is logged.
    const Case cases[] = {{"12.1", true}, {"12.3", false}, {"14.0", false}, {std::nullopt, false}};
    const std::string_view what = quirks::unfiltered_scan_row().what_happens;
    for (const Case& c : cases) {
        framework.system_version = c.version;
        test_support::LogCapture log;
        auto ble = make();
        find(*ble);
        // The second scan on the same facility must not log the row again; the search from first +
        // 1 below checks that.
        find(*ble);
        const std::string text = log.text();
        const auto first = text.find(what);
        EXPECT_EQ(first != std::string::npos, c.unfiltered_scan) << text;
        if (first != std::string::npos) {
            EXPECT_EQ(text.find(what, first + 1), std::string::npos) << text;
            EXPECT_NE(text.find("macOS 12.1: "), std::string::npos) << text;
        }
    }
}

TEST_F(CoreBluetoothFacility, AManagerNotPoweredOnFailsTheScanWithItsState) {
    struct Row {
        ManagerState state;
        const char* text;
    };
    // None of these states is one the facility waits out: the authorization is denied, so even the
    // unauthorized row fails without waiting for the user.
    const Row rows[] = {
        {ManagerState::powered_off, "Bluetooth LE is unavailable: Bluetooth is off"},
        {ManagerState::unauthorized,
         "Bluetooth LE is unavailable: access to Bluetooth was denied; allow the app that "
         "started gustwick in System Settings \u203a Privacy & Security \u203a Bluetooth, and "
         "give that app the NSBluetoothAlwaysUsageDescription key in its Info.plist"},
        {ManagerState::unsupported,
         "Bluetooth LE is unavailable: this Mac does not support Bluetooth LE"},
    };
    for (const Row& row : rows) {
        framework.state = row.state;
        auto ble = make();
        try {
            ble->start_scan([](const DeviceHandle&, const AdvertisementData&) {});
            ADD_FAILURE() << row.text;
        } catch (const BleFailure& failure) {
            EXPECT_STREQ(failure.what(), row.text);
        }
        // The state is judged before the scan command is sent. The list is not cleared between
        // rows, so this also covers the rows before.
        EXPECT_TRUE(framework.commands.empty());
    }
}

TEST_F(CoreBluetoothFacility, OpensALinkAndWritesWithTheTypeTheCharacteristicTakes) {
    struct Row {
        CharacteristicUse use;
        bool with_response;
    };
    // The facility computes write || !write_without_response. The third row gives false || false,
    // a write without response. The last gives false || true, so a characteristic that claims
    // neither is still written with response.
    const Row rows[] = {
        {{true, true, false, false}, true},
        {{true, false, false, false}, true},
        {{false, true, false, false}, false},
        {{false, false, false, false}, true},
    };
    for (const Row& row : rows) {
        framework.write_use = row.use;
        auto ble = make();
        // `link` is declared after `ble` and so destroyed before it, as it must be: its destructor
        // still sends commands through the facility.
        auto link = ble->connect(find(*ble));
        const std::uint8_t frame[] = {1, 2, 3};
        link->write("0000fff1-0000-1000-8000-00805f9b34fb", frame);
        EXPECT_EQ(framework.last_write_with_response, row.with_response);
    }
}

// The user reads the permission prompt for longer than any limit: the scan
// waits for the answer, then starts.
TEST_F(CoreBluetoothFacility, AStateAwaitingThePermissionPromptIsNoFailure) {
    struct Row {
        const char* name;
        std::optional<ManagerState> at_start;
        Authorization before;
    };
    const Row rows[] = {
        {"no state at all", std::nullopt, Authorization::not_determined},
        {"unknown", ManagerState::unknown, Authorization::not_determined},
        {"unauthorized, not determined", ManagerState::unauthorized, Authorization::not_determined},
        {"unauthorized for a moment while allowed", ManagerState::unauthorized,
         Authorization::allowed_always},
    };
    for (const Row& row : rows) {
        framework.commands.clear();
        framework.state = row.at_start;
        framework.authorization = row.before;
        auto ble = make(nullptr, {300ms, 200ms});
        std::thread user([&] {
            // The undecided rows get their answer after 700 ms, beyond the 300 ms limit, which
            // shows that this wait has none. The allowed row is a passing state whose wait is
            // limited, so its answer comes after 100 ms, inside the 300 ms.
            std::this_thread::sleep_for(row.before == Authorization::allowed_always ? 100ms
                                                                                    : 700ms);
            framework.authorization = Authorization::allowed_always;
            framework.events->state_changed(ManagerState::powered_on);
        });
        try {
            const DeviceHandle device = find(*ble);
            EXPECT_EQ(device.id, peer) << row.name;
        } catch (const BleFailure& failure) {
            ADD_FAILURE() << row.name << ": " << failure.what();
        }
        // Reached on the failing path too, since the failure is caught above; destroying a thread
        // that is still joinable would terminate the program.
        user.join();
    }
}

TEST_F(CoreBluetoothFacility, WritesWithoutResponseWaitForRoomInTheQueue) {
    framework.write_use = {false, true, false, false};
    auto ble = make();
    auto link = ble->connect(find(*ble));
    framework.can_write = false;
    std::thread drain([&] {
        // Long enough for the write to find the queue full, and well below the 1000 ms operation
        // limit.
        std::this_thread::sleep_for(200ms);
        // Room first, then the event: the wait asks the central again when the event wakes it and
        // must find the new value.
        framework.can_write = true;
        framework.events->ready_to_write(peer);
    });
    const std::uint8_t frame[] = {1, 2, 3};
    link->write("0000fff1-0000-1000-8000-00805f9b34fb", frame);
    drain.join();
    EXPECT_EQ(framework.last_write_with_response, false);
    // A write sent before there was room would have been counted here.
    EXPECT_EQ(framework.dropped_writes, 0);
}

TEST_F(CoreBluetoothFacility, ChangedServicesEndTheLinkWithoutANotifyOffWait) {
    auto ble = make();
    auto link = ble->connect(find(*ble));
    link->enable_notifications("0000fff2-0000-1000-8000-00805f9b34fb",
                               [](std::string_view, ByteView) {});
    // Only queued at this point; the pause below runs it and throws long before its 5 s are over.
    framework.events->services_changed(peer);
    try {
        ble->pause(5s);
        ADD_FAILURE();
    } catch (const BleFailure& failure) {
        EXPECT_EQ(std::string(failure.what()), "the services of " + peer + " changed");
    }
    framework.commands.clear();
    link->close();
    // No "notify off", because the characteristics are gone; the connection itself is still up and
    // is cancelled.
    EXPECT_EQ(framework.commands, (std::vector<std::string>{"cancel"}));
}

// The link went down just before the release: the notify-off, sent while
// the news was on its way, is not waited for.
TEST_F(CoreBluetoothFacility, TheReleaseDoesNotWaitOnALinkThatWentDown) {
    framework.answer_release = false;
    // The release step may take 10 s, so waiting out the missing answer would clearly break the 5
    // s bound below.
    auto ble = make(nullptr, {1000ms, 10s});
    auto link = ble->connect(find(*ble));
    link->enable_notifications("0000fff2-0000-1000-8000-00805f9b34fb",
                               [](std::string_view, ByteView) {});
    framework.commands.clear();
    // Queued and not yet run, so close() still takes the link for connected and sends the
    // notify-off. The wait for its answer then runs this event and ends at once. With the
    // connection gone, no "cancel" follows.
    framework.events->disconnected(peer, ErrorInfo{"CBErrorDomain", 6, "Timed out."});
    const auto start = stopping::Clock::now();
    link->close();
    EXPECT_LT(stopping::Clock::now() - start, 5s);
    EXPECT_EQ(framework.commands, (std::vector<std::string>{"notify off"}));
}

TEST_F(CoreBluetoothFacility, FrameworkErrorsBecomeFailuresWithDomainCodeAndText) {
    framework.connect_error = ErrorInfo{"CBErrorDomain", 10, "Connection failed."};
    auto ble = make();
    const DeviceHandle device = find(*ble);
    try {
        ble->connect(device);
        ADD_FAILURE();
    } catch (const BleFailure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "connecting to " + peer +
                      " failed: Connection failed. (CBErrorDomain 10: CBErrorConnectionFailed)");
    }
    framework.connect_error.reset();
    // Reported because the default write_use leads to a write with response; the other kind gets
    // no answer that could carry an error.
    framework.write_error = ErrorInfo{"CBATTErrorDomain", 3, "Not permitted."};
    // The failed link was destroyed when connect() threw, which freed the place for this one. The
    // handle is still good for a second attempt without a new scan.
    auto link = ble->connect(device);
    const std::uint8_t frame[] = {1};
    EXPECT_THROW(link->write("0000fff1-0000-1000-8000-00805f9b34fb", frame), BleFailure);
}

TEST_F(CoreBluetoothFacility, NotificationsReachTheHandlerAndLossFailsTheWait) {
    auto ble = make();
    auto link = ble->connect(find(*ble));
    std::vector<std::uint8_t> got;
    link->enable_notifications(
        "0000fff2-0000-1000-8000-00805f9b34fb",
        [&](std::string_view, ByteView value) { got.assign(value.begin(), value.end()); });
    // Carries the central's spelling of the uuid, while the handler was registered in lower case;
    // it is found because the facility stores it under the full form.
    framework.events->value_changed(peer, notify_uuid, {7, 8});
    ble->wait_until([&] { return !got.empty(); });
    EXPECT_EQ(got, (std::vector<std::uint8_t>{7, 8}));

    // A loss with no operation under way surfaces in whatever wait comes next, here a plain pause.
    framework.events->disconnected(peer, ErrorInfo{"CBErrorDomain", 6, "Timed out."});
    try {
        ble->pause(5s);
        ADD_FAILURE();
    } catch (const BleFailure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "the link to " + peer +
                      " was lost: Timed out. (CBErrorDomain 6: CBErrorConnectionTimeout)");
    }
}

TEST_F(CoreBluetoothFacility, AnOperationWithoutAnswerFailsAtItsLimit) {
    // The connection itself succeeds, so the failure comes from the service discovery, whose 1000
    // ms limit is printed as "1 s".
    framework.answer_services = false;
    auto ble = make();
    const DeviceHandle device = find(*ble);
    try {
        ble->connect(device);
        ADD_FAILURE();
    } catch (const BleFailure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "discovering the services of " + peer + " did not answer within 1 s");
    }
    // The half-open link was released.
    EXPECT_EQ(framework.commands.back(), "cancel");
}

TEST_F(CoreBluetoothFacility, CloseTurnsNotificationsOffThenCancelsTheConnection) {
    auto ble = make();
    auto link = ble->connect(find(*ble));
    link->enable_notifications("0000fff2-0000-1000-8000-00805f9b34fb",
                               [](std::string_view, ByteView) {});
    framework.commands.clear();
    link->close();
    // The order counts: a notify-off can be sent only while the connection is up, so the cancel
    // comes last.
    EXPECT_EQ(framework.commands, (std::vector<std::string>{"notify off", "cancel"}));
}

TEST_F(CoreBluetoothFacility, AStopReleasesTheLinkWithinTheBudgetEvenWithoutAnswers) {
    stopping::StopRequest request;
    // Enabling notifications is still answered; only the two release steps stay silent.
    framework.answer_release = false;
    auto ble = make(&request);
    auto link = ble->connect(find(*ble));
    link->enable_notifications("0000fff2-0000-1000-8000-00805f9b34fb",
                               [](std::string_view, ByteView) {});
    framework.commands.clear();
    request.request(15);
    // The stop ends the pause but not the link, which stays open until close().
    EXPECT_THROW(ble->pause(5s), Stopped);
    const auto start = stopping::Clock::now();
    // Both commands are still sent although the stop is pending, and each silent step is given up
    // after at most 200 ms. Stopped is thrown only when the release is done.
    EXPECT_THROW(link->close(), Stopped);
    EXPECT_LT(stopping::Clock::now() - start, stopping::release_budget);
    EXPECT_EQ(framework.commands, (std::vector<std::string>{"notify off", "cancel"}));
}

}  // namespace
}  // namespace gustwick::platform::corebluetooth
