// The simulated runtime's objects, in process (without combase): events and
// completions arrive on the runtime's own thread, and the rules apply.
#include "sim/winrt/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <winstring.h>

#include "sim/log_text.h"
#include "sim/readings.h"
#include "sim/winrt/factories.h"

namespace gustwick::sim::winrt {
namespace {

using namespace std::chrono_literals;

// A delegate of the test: records the threads it was invoked on.
template <class Interface, class... Arguments>
class Recorder final : public abi::DelegateObject<Interface> {
public:
    // Runs on_invoke first and counts the call afterwards, so once wait_for has returned a call,
    // whatever on_invoke stored for it is there to read. on_invoke runs without the recorder's
    // lock. last_ keeps plain pointers without a reference, so after the call only values such as
    // a status should be read from it.
    HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
        if (on_invoke) on_invoke(arguments...);  // the arguments live only during the call
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
        last_ = std::make_tuple(arguments...);
        changed_.notify_all();
        return S_OK;
    }
    std::function<void(Arguments...)> on_invoke;  // set before registering
    // Waits for `count` calls; returns the threads of those so far.
    std::vector<std::thread::id> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
        // Running into the limit is not a failure here: the threads recorded so far are returned,
        // possibly fewer than `count`, and the caller checks the size. Tests use this to show that
        // an event does not come.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return threads_.size() >= count; });
        return threads_;
    }
    std::tuple<Arguments...> last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> threads_;
    std::tuple<Arguments...> last_{};
};

using Watcher = abi::IBluetoothLEAdvertisementWatcher;
using ReceivedRecorder =
    Recorder<Watcher::ReceivedHandler, Watcher*, abi::IBluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedRecorder = Recorder<Watcher::StoppedHandler, Watcher*,
                                 abi::IBluetoothLEAdvertisementWatcherStoppedEventArgs*>;
using DeviceOperation = abi::IAsyncOperation<abi::BluetoothLEDevice>;
using DeviceRecorder = Recorder<abi::IAsyncOperationCompletedHandler<abi::BluetoothLEDevice>,
                                DeviceOperation*, abi::AsyncStatus>;

// Asks an object for another interface. QueryInterface already added a reference, so the result is
// adopted, not shared; an interface the object lacks gives a null Ref.
template <class I>
Ref<I> query(IUnknown* object) {
    I* result = nullptr;
    object->QueryInterface(I::iid, reinterpret_cast<void**>(&result));
    return Ref<I>::adopt(result);
}

// Activates a watcher the way a client does, through the factory. The factory goes at the end of
// the statement; the watcher needs only the runtime.
Ref<Watcher> new_watcher(Runtime& runtime) {
    IInspectable* instance = nullptr;
    EXPECT_EQ(make_watcher_factory(runtime)->ActivateInstance(&instance), S_OK);
    auto watcher = query<Watcher>(instance);
    // Gives back the reference from ActivateInstance; query has taken one of its own.
    instance->Release();
    return watcher;
}

// Starts opening the device and returns the operation without waiting for it. The call itself is
// expected to succeed even where a rule fails the opening, as that error is reported by the
// operation.
Ref<DeviceOperation> open_device(Runtime& runtime, UINT64 address) {
    const auto factory = make_device_factory(runtime);
    const auto statics = query<abi::IBluetoothLEDeviceStatics>(factory.get());
    DeviceOperation* operation = nullptr;
    EXPECT_EQ(statics->FromBluetoothAddressAsync(address, &operation), S_OK);
    return Ref<DeviceOperation>::adopt(operation);
}

// The number address_value gives for AA:BB:CC:DD:EE:01, the device line in the scenarios below;
// the two must be changed together.
constexpr UINT64 instrument = 0xAABBCCDDEE01;

// The instrument's device operation, once it reads Completed (null if it
// does not within a second).
Ref<DeviceOperation> opened_device(Runtime& runtime) {
    auto operation = open_device(runtime, instrument);
    const auto info = query<abi::IAsyncInfo>(operation.get());
    abi::AsyncStatus status = abi::AsyncStatus::started;
    // At most 500 looks 2 ms apart, about a second. It polls instead of setting a handler so that
    // a test can set the first handler after the completion.
    for (int i = 0; i < 500 && status == abi::AsyncStatus::started; ++i) {
        info->get_Status(&status);
        Sleep(2);
    }
    return status == abi::AsyncStatus::completed ? operation : nullptr;
}

// A Stopped handler that keeps the event's error in `error`.
Ref<StoppedRecorder> stopped_recorder(std::atomic<abi::BluetoothError>& error) {
    auto stopped = Ref<StoppedRecorder>::adopt(new StoppedRecorder);
    // Captures `error` by reference, so the caller's variable must live as long as events can
    // arrive.
    stopped->on_invoke = [&error](Watcher*,
                                  abi::IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
        // Starts from the present value, so a get_Error that writes nothing leaves `error` as it
        // was.
        abi::BluetoothError value = error;
        args->get_Error(&value);
        error = value;
    };
    return stopped;
}

TEST(WinrtSimWatcher, AdvertisesOnTheRuntimesThreadAndStopsWithAnEvent) {
    // The interval of 0.02 s keeps the test short: three advertisements are due after about 50 ms.
    Runtime runtime(parse_scenario("device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.02\n"));
    const auto watcher = new_watcher(runtime);
    auto received = Ref<ReceivedRecorder>::adopt(new ReceivedRecorder);
    std::atomic<UINT64> address{0};
    received->on_invoke = [&](Watcher*, abi::IBluetoothLEAdvertisementReceivedEventArgs* args) {
        UINT64 value = 0;
        if (SUCCEEDED(args->get_BluetoothAddress(&value))) address = value;
    };
    // Starts as other_error, so reading success at the end shows that the event really delivered
    // it.
    std::atomic<abi::BluetoothError> error{abi::BluetoothError::other_error};
    const auto stopped = stopped_recorder(error);
    EventRegistrationToken token{};
    ASSERT_EQ(watcher->add_Received(received.get(), &token), S_OK);
    // Overwrites the token of Received, which is not needed as neither handler is removed in this
    // test.
    ASSERT_EQ(watcher->add_Stopped(stopped.get(), &token), S_OK);
    ASSERT_EQ(watcher->Start(), S_OK);
    const auto threads = received->wait_for(3);
    ASSERT_GE(threads.size(), 3u);
    // The handlers must not run on the thread that called Start; clients have to cope with calls
    // from a foreign thread.
    for (const auto& thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(address, instrument);

    ASSERT_EQ(watcher->Stop(), S_OK);
    const auto stop_threads = stopped->wait_for(1);
    ASSERT_EQ(stop_threads.size(), 1u);
    EXPECT_NE(stop_threads[0], std::this_thread::get_id());
    EXPECT_EQ(error, abi::BluetoothError::success);
}

// Advertisements as a scan sees them: (type, local name).
std::vector<std::pair<std::int32_t, std::wstring>> heard_by(const std::string& scenario,
                                                            abi::ScanningMode mode) {
    // Runs one complete scan in a runtime of its own and returns what the handler heard until the
    // watcher was stopped. The handler must be registered before Start so that the first
    // advertisement counts.
    Runtime runtime(parse_scenario(scenario));
    const auto watcher = new_watcher(runtime);
    EXPECT_EQ(watcher->put_ScanningMode(mode), S_OK);
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, std::wstring>> heard;
    auto received = Ref<ReceivedRecorder>::adopt(new ReceivedRecorder);
    received->on_invoke = [&](Watcher*, abi::IBluetoothLEAdvertisementReceivedEventArgs* args) {
        // A type that no advertisement has here, so a getter that writes nothing shows up in the
        // comparison.
        std::int32_t type = -1;
        args->get_AdvertisementType(&type);
        abi::IBluetoothLEAdvertisement* advertisement = nullptr;
        args->get_Advertisement(&advertisement);
        HSTRING name = nullptr;
        advertisement->get_LocalName(&name);
        UINT32 length = 0;
        // The buffer belongs to the HSTRING, so the text is copied into `heard` before the string
        // is deleted. A null HSTRING reads as length 0, which makes an unnamed advertisement an
        // empty name.
        const wchar_t* text = WindowsGetStringRawBuffer(name, &length);
        std::lock_guard lock(mutex);
        heard.emplace_back(type, std::wstring(text, length));
        WindowsDeleteString(name);
        advertisement->Release();
    };
    EventRegistrationToken token{};
    EXPECT_EQ(watcher->add_Received(received.get(), &token), S_OK);
    EXPECT_EQ(watcher->Start(), S_OK);
    // Counts events of both kinds: in a passive scan eight advertisements, in an active one about
    // four advertisements and their four responses.
    EXPECT_GE(received->wait_for(8).size(), 8u);
    EXPECT_EQ(watcher->Stop(), S_OK);
    EXPECT_EQ(watcher->remove_Received(token), S_OK);
    // A handler that was already running when Stop was called may still be appending, so the copy
    // is made under the lock.
    std::lock_guard lock(mutex);
    return heard;
}

// As Windows reports them: the advertisement (connectable undirected, 0)
// and its scan response (4) are two Received events, and the name is in
// the scan response only, which only an active scan asks for.
TEST(WinrtSimWatcher, TheNameComesInAScanResponseOfItsOwnAndOnlyToAnActiveScan) {
    const std::string device = "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.02\n";
    const auto passive = heard_by(device, abi::ScanningMode::passive);
    for (const auto& [type, name] : passive) {
        // In this scenario the name is kept for the scan response, and Watcher::advertise sends
        // none in a passive scan.
        EXPECT_EQ(type, 0);
        EXPECT_EQ(name, L"");
    }
    const auto active = heard_by(device, abi::ScanningMode::active);
    int responses = 0;
    for (const auto& [type, name] : active) {
        if (type == 4) {
            ++responses;
            EXPECT_EQ(name, L"T410i 0815");
        } else {
            EXPECT_EQ(type, 0);
            EXPECT_EQ(name, L"");
        }
    }
    // Eight alternating events hold four responses; three leaves some room.
    EXPECT_GE(responses, 3);
    // A device that puts its name in the advertisement itself.
    for (const auto& [type, name] :
         heard_by(device + "name-in advertisement\n", abi::ScanningMode::passive)) {
        // With the name in the advertisement, in_response is false in Watcher::advertise, so the
        // first event already carries the name and no response is posted.
        EXPECT_EQ(type, 0);
        EXPECT_EQ(name, L"T410i 0815");
    }
}

// With the radio off or absent, Windows 10 starts the watcher and aborts it
// with a Stopped event; Windows 11 fails Start with 0x800710DF, and a
// Stopped event may follow or not.
TEST(WinrtSimWatcher, WithoutARadioItAbortsOrRefusesToStartAsEachWindowsDoes) {
    // Each case gives the adapter lines, what Start returns, the status afterwards and the number
    // of Stopped events. The first case names no radio-off behaviour and so relies on windows10
    // being the default.
    const struct {
        const char* scenario;
        HRESULT started;
        abi::WatcherStatus status;
        std::size_t stopped_events;
    } cases[] = {
        {"adapter absent\n", S_OK, abi::WatcherStatus::aborted, 1},
        {"adapter off\nradio-off windows11\n", static_cast<HRESULT>(0x800710DF),
         abi::WatcherStatus::aborted, 1},
        {"adapter absent\nradio-off windows11-silent\n", static_cast<HRESULT>(0x800710DF),
         abi::WatcherStatus::created, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The adapter lines are put before a common device line. The instrument in range shows
        // that it is the radio, not an empty room, that keeps the watcher from running.
        Runtime runtime(
            parse_scenario(std::string(c.scenario) + "device AA:BB:CC:DD:EE:01 name \"T\"\n"));
        const auto watcher = new_watcher(runtime);
        // Starts as success, so radio_not_available can only come from the event.
        std::atomic<abi::BluetoothError> error{abi::BluetoothError::success};
        const auto stopped = stopped_recorder(error);
        EventRegistrationToken token{};
        ASSERT_EQ(watcher->add_Stopped(stopped.get(), &token), S_OK);
        EXPECT_EQ(watcher->Start(), c.started);
        // No case expects stopped, so a get_Status that writes nothing would be noticed.
        abi::WatcherStatus status = abi::WatcherStatus::stopped;
        watcher->get_Status(&status);
        EXPECT_EQ(status, c.status);
        // An expected event ends the wait as soon as it arrives, with 5 s as the limit. Where none
        // is expected the full 500 ms pass, to show that none comes late.
        EXPECT_EQ(stopped->wait_for(1, c.stopped_events > 0 ? 5000ms : 500ms).size(),
                  c.stopped_events);
        if (c.stopped_events > 0) {
            EXPECT_EQ(error, abi::BluetoothError::radio_not_available);
        }
        watcher->remove_Stopped(token);
    }
}

// With a pool, events of one source arrive on several threads.
TEST(WinrtSimWatcher, APoolDeliversOneWatchersEventsOnSeveralThreads) {
    // Four event threads share the tasks. Each advertisement is a new task, so the next one may
    // run on another thread.
    Runtime runtime(
        parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\" interval 0.01\nevent-threads 4\n"));
    const auto watcher = new_watcher(runtime);
    auto received = Ref<ReceivedRecorder>::adopt(new ReceivedRecorder);
    EventRegistrationToken token{};
    ASSERT_EQ(watcher->add_Received(received.get(), &token), S_OK);
    ASSERT_EQ(watcher->Start(), S_OK);
    // Twelve events give the pool enough chances to use a second thread; with fewer, a single
    // thread could by luck take them all.
    auto threads = received->wait_for(12);
    watcher->Stop();
    watcher->remove_Received(token);
    ASSERT_GE(threads.size(), 12u);
    // unique drops only neighbours that are equal, so the ids are sorted first: b, a, b becomes a,
    // b, b and leaves 2 distinct ones.
    std::sort(threads.begin(), threads.end());
    EXPECT_GE(std::unique(threads.begin(), threads.end()) - threads.begin(), 2);
}

TEST(WinrtSimOperation, CompletesOnTheRuntimesThreadAlsoForALatePostedHandler) {
    // The line "late-handler posted" makes a handler set after the end run on the runtime's
    // thread; without it the caller's thread is used, as AHandlerSetAfterTheEndIsCalledAtOnce
    // shows.
    Runtime runtime(parse_scenario(
        "device AA:BB:CC:DD:EE:01 name \"T\"\nconnect-delay 0\nlate-handler posted\n"));
    // Returns after the operation reads Completed, so the handler set below is certain to be late.
    const auto operation = opened_device(runtime);
    ASSERT_TRUE(operation);
    auto handler = Ref<DeviceRecorder>::adopt(new DeviceRecorder);
    ASSERT_EQ(operation->put_Completed(handler.get()), S_OK);  // after the completion
    const auto threads = handler->wait_for(1);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    abi::IBluetoothLEDevice* device = nullptr;
    // GetResults hands out a reference, which the test releases itself.
    ASSERT_EQ(operation->GetResults(&device), S_OK);
    ASSERT_NE(device, nullptr);
    device->Release();

    // An address that is not in range gives no device.
    const auto unknown = open_device(runtime, 0x112233445566);
    auto unknown_handler = Ref<DeviceRecorder>::adopt(new DeviceRecorder);
    ASSERT_EQ(unknown->put_Completed(unknown_handler.get()), S_OK);
    ASSERT_EQ(unknown_handler->wait_for(1).size(), 1u);
    // A pointer that is not null and is never followed: only if GetResults writes null does the
    // check below hold. An unknown address is thus a successful operation with a null result, not
    // an error.
    device = reinterpret_cast<abi::IBluetoothLEDevice*>(1);
    ASSERT_EQ(unknown->GetResults(&device), S_OK);
    EXPECT_EQ(device, nullptr);
}

TEST(WinrtSimOperation, RulesFailOrHangItAndAHungOneCanBeCancelledAndClosed) {
    // Calls are counted per method: the first opening below meets the fail rule, the second the
    // hang rule. The order of the two open_device calls therefore matters.
    Runtime runtime(
        parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\"\n"
                       "fail FromBluetoothAddressAsync 0x8007048f at 1\n"
                       "hang FromBluetoothAddressAsync 2\n"));
    const auto failing = open_device(runtime, instrument);
    auto failed = Ref<DeviceRecorder>::adopt(new DeviceRecorder);
    ASSERT_EQ(failing->put_Completed(failed.get()), S_OK);
    ASSERT_EQ(failed->wait_for(1).size(), 1u);
    // The status is passed by value, so it may still be read after the handler's call; the
    // operation pointer beside it should not be used that way.
    EXPECT_EQ(std::get<1>(failed->last()), abi::AsyncStatus::error);
    HRESULT error = S_OK;
    // The handler learns just that there was an error; the HRESULT of the rule has to be fetched
    // through IAsyncInfo.
    query<abi::IAsyncInfo>(failing.get())->get_ErrorCode(&error);
    EXPECT_EQ(error, static_cast<HRESULT>(0x8007048f));

    const auto hung = open_device(runtime, instrument);
    auto waiting = Ref<DeviceRecorder>::adopt(new DeviceRecorder);
    ASSERT_EQ(hung->put_Completed(waiting.get()), S_OK);
    // No call within 300 ms counts as hung. The handler stays set, and the same recorder later
    // receives the cancellation.
    EXPECT_TRUE(waiting->wait_for(1, 300ms).empty());
    const auto info = query<abi::IAsyncInfo>(hung.get());
    ASSERT_EQ(info->Cancel(), S_OK);
    // Cancel completes the operation with canceled; the handler is then called on the runtime's
    // thread, not from within Cancel.
    const auto threads = waiting->wait_for(1);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(std::get<1>(waiting->last()), abi::AsyncStatus::canceled);
    // Close comes after the operation has ended, as the last test of this group expects closing a
    // running one to be refused in its scenario.
    ASSERT_EQ(info->Close(), S_OK);
    abi::IAsyncOperationCompletedHandler<abi::BluetoothLEDevice>* left = nullptr;
    ASSERT_EQ(hung->get_Completed(&left), S_OK);
    EXPECT_EQ(left, nullptr);  // a closed operation lets go of its handler
}

// As documented: a handler set on a finished operation is called at once,
// before put_Completed returns, on the caller's thread.
TEST(WinrtSimOperation, AHandlerSetAfterTheEndIsCalledAtOnce) {
    // No late-handler line, so the default applies: the call comes from within put_Completed.
    Runtime runtime(parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\"\nconnect-delay 0\n"));
    const auto operation = opened_device(runtime);
    ASSERT_TRUE(operation);
    auto handler = Ref<DeviceRecorder>::adopt(new DeviceRecorder);
    ASSERT_EQ(operation->put_Completed(handler.get()), S_OK);
    // With a limit of 0 ms the condition is still checked once, so a call made during
    // put_Completed is found, while one that was merely posted would most likely be missed.
    const auto threads = handler->wait_for(1, 0ms);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(std::get<1>(handler->last()), abi::AsyncStatus::completed);
}

// A Cancel that does not end the operation, and a Close refused while it
// runs: the operation finishes normally, and only then may be closed.
TEST(WinrtSimOperation, CancelMayChangeNothingAndCloseMayBeRefusedWhileItRuns) {
    // The connect delay of 0.3 s keeps the operation running while Cancel and Close are tried;
    // both must happen within that time.
    Runtime runtime(
        parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\"\nconnect-delay 0.3\n"
                       "cancel ignored\nclose-while-started refused\n"));
    const auto operation = open_device(runtime, instrument);
    auto handler = Ref<DeviceRecorder>::adopt(new DeviceRecorder);
    ASSERT_EQ(operation->put_Completed(handler.get()), S_OK);
    const auto info = query<abi::IAsyncInfo>(operation.get());
    // Cancel reports success although it has no effect, so a client cannot take S_OK as the end of
    // the operation.
    ASSERT_EQ(info->Cancel(), S_OK);
    // Starts as error, so started must have been written by get_Status.
    abi::AsyncStatus status = abi::AsyncStatus::error;
    info->get_Status(&status);
    EXPECT_EQ(status, abi::AsyncStatus::started);
    EXPECT_EQ(info->Close(), static_cast<HRESULT>(0x8000000D));  // E_ILLEGAL_STATE_CHANGE
    abi::IAsyncOperationCompletedHandler<abi::BluetoothLEDevice>* kept = nullptr;
    ASSERT_EQ(operation->get_Completed(&kept), S_OK);
    EXPECT_NE(kept, nullptr);  // the refused Close let go of nothing
    // get_Completed adds a reference for the caller, which is released here.
    if (kept) kept->Release();
    ASSERT_EQ(handler->wait_for(1).size(), 1u);
    EXPECT_EQ(std::get<1>(handler->last()), abi::AsyncStatus::completed);
    abi::IBluetoothLEDevice* device = nullptr;
    // The result is complete despite the ignored Cancel: the device is there and owned by the
    // test.
    ASSERT_EQ(operation->GetResults(&device), S_OK);
    ASSERT_NE(device, nullptr);
    device->Release();
    EXPECT_EQ(info->Close(), S_OK);
}

using ServicesOperation = abi::IAsyncOperation<abi::GattDeviceServicesResult>;
using ServicesRecorder =
    Recorder<abi::IAsyncOperationCompletedHandler<abi::GattDeviceServicesResult>,
             ServicesOperation*, abi::AsyncStatus>;
using StatusRecorder =
    Recorder<abi::IBluetoothLEDevice::ChangedHandler, abi::IBluetoothLEDevice*, IInspectable*>;
using SessionRecorder = Recorder<abi::IGattSession::StatusChangedHandler, abi::IGattSession*,
                                 abi::IGattSessionStatusChangedEventArgs*>;

// Waits for an operation of the runtime and returns its results.
template <class T>
typename T::abi finish(abi::IAsyncOperation<T>* raw) {
    // Takes over the caller's reference to the operation, which ends with this function; an object
    // in the result is the caller's to release. An operation that has already completed is fine
    // too, since a handler set late is still called.
    const auto operation = Ref<abi::IAsyncOperation<T>>::adopt(raw);
    using Done = Recorder<abi::IAsyncOperationCompletedHandler<T>, abi::IAsyncOperation<T>*,
                          abi::AsyncStatus>;
    auto done = Ref<Done>::adopt(new Done);
    EXPECT_EQ(operation->put_Completed(done.get()), S_OK);
    EXPECT_EQ(done->wait_for(1).size(), 1u);
    // Value-initialised, so a GetResults that writes nothing leaves null or zero, not a random
    // value.
    typename T::abi result{};
    EXPECT_EQ(operation->GetResults(&result), S_OK);
    return result;
}

// An opened instrument with its link up, and what holds the link.
struct OpenedLink {
    // The device and the services hold the link, the session by itself does not, so tests close
    // them in separate steps.
    Ref<abi::IBluetoothLEDevice> device;
    std::vector<Ref<abi::IGattDeviceService3>> services;
    Ref<abi::IGattSession> session;
    // Counts the changes of the connection: the first is the connect, a drop and a return make it
    // three.
    Ref<StatusRecorder> status = Ref<StatusRecorder>::adopt(new StatusRecorder);
    Ref<SessionRecorder> session_status = Ref<SessionRecorder>::adopt(new SessionRecorder);
    std::vector<abi::GattSessionStatus> reported;  // by SessionStatusChanged, in order

    // Goes through the steps of a client: open the device, listen for its status, discover the
    // services, then take the session of the first one. Expectations do not end the constructor,
    // because gtest's ASSERT macros return and cannot be used in one.
    explicit OpenedLink(Runtime& runtime) {
        const auto opening = open_device(runtime, instrument);
        auto opened = Ref<DeviceRecorder>::adopt(new DeviceRecorder);
        EXPECT_EQ(opening->put_Completed(opened.get()), S_OK);
        EXPECT_EQ(opened->wait_for(1).size(), 1u);
        abi::IBluetoothLEDevice* raw = nullptr;
        EXPECT_EQ(opening->GetResults(&raw), S_OK);
        device = Ref<abi::IBluetoothLEDevice>::adopt(raw);
        EventRegistrationToken token{};
        // Registered before the discovery, so the change to connected, which the tests wait for
        // first, is not missed.
        EXPECT_EQ(device->add_ConnectionStatusChanged(status.get(), &token), S_OK);

        ServicesOperation* discovering = nullptr;
        EXPECT_EQ(query<abi::IBluetoothLEDevice3>(device.get())
                      ->GetGattServicesWithCacheModeAsync(abi::CacheMode::uncached, &discovering),
                  S_OK);
        const auto discovery = Ref<ServicesOperation>::adopt(discovering);
        auto discovered = Ref<ServicesRecorder>::adopt(new ServicesRecorder);
        EXPECT_EQ(discovery->put_Completed(discovered.get()), S_OK);
        EXPECT_EQ(discovered->wait_for(1).size(), 1u);
        abi::IGattDeviceServicesResult* result = nullptr;
        EXPECT_EQ(discovery->GetResults(&result), S_OK);
        // The result, the list and later the session each arrive with a reference of their own;
        // adopting them at once means none is left over.
        const auto owned = Ref<abi::IGattDeviceServicesResult>::adopt(result);
        abi::IVectorView<abi::GattDeviceService>* view = nullptr;
        owned->get_Services(&view);
        const auto list = Ref<abi::IVectorView<abi::GattDeviceService>>::adopt(view);
        UINT32 size = 0;
        list->get_Size(&size);
        for (UINT32 i = 0; i < size; ++i) {
            abi::IGattDeviceService* service = nullptr;
            list->GetAt(i, &service);
            // query takes a reference to the newer interface, so the one from GetAt is released
            // right after.
            services.push_back(query<abi::IGattDeviceService3>(service));
            service->Release();
        }
        abi::IGattSession* raw_session = nullptr;
        // Needs at least one service; start_stream and characteristic use the second, so the
        // simulated device must offer two.
        services.front()->get_Session(&raw_session);
        session = Ref<abi::IGattSession>::adopt(raw_session);
        // Captures `this`, so the object must stay where it was constructed; copying or moving it
        // would leave the handler with the old address.
        session_status->on_invoke = [this](abi::IGattSession*,
                                           abi::IGattSessionStatusChangedEventArgs* args) {
            abi::GattSessionStatus value = abi::GattSessionStatus::active;
            args->get_Status(&value);
            reported.push_back(value);  // read after wait_for, which orders it
        };
        // Registered once the link is up, so `reported` begins with the first change after that:
        // closed in the tests below, not active.
        EXPECT_EQ(session->add_SessionStatusChanged(session_status.get(), &token), S_OK);
    }

    // Assumes disconnected until the getter says otherwise, so a failed read cannot pass for a
    // connection.
    abi::ConnectionStatus connection() const {
        abi::ConnectionStatus value = abi::ConnectionStatus::disconnected;
        device->get_ConnectionStatus(&value);
        return value;
    }
    abi::GattSessionStatus session_state() const {
        abi::GattSessionStatus value = abi::GattSessionStatus::active;
        session->get_SessionStatus(&value);
        return value;
    }
    // Looks up the write characteristic and sends the start sequence.
    void start_stream() {
        using Lookup = abi::IAsyncOperation<abi::GattCharacteristicsResult>;
        Lookup* looking = nullptr;
        // The write characteristic is looked up in the second service. An ASSERT that fails here
        // ends start_stream alone, and the calling test goes on with the failure recorded.
        ASSERT_EQ(services.at(1)->GetCharacteristicsForUuidWithCacheModeAsync(
                      abi::guid("0000fff1-0000-1000-8000-00805f9b34fb"), abi::CacheMode::uncached,
                      &looking),
                  S_OK);
        const auto found = Ref<abi::IGattCharacteristicsResult>::adopt(
            finish<abi::GattCharacteristicsResult>(looking));
        abi::IVectorView<abi::GattCharacteristic>* view = nullptr;
        ASSERT_EQ(found->get_Characteristics(&view), S_OK);
        const auto list = Ref<abi::IVectorView<abi::GattCharacteristic>>::adopt(view);
        abi::IGattCharacteristic* raw = nullptr;
        ASSERT_EQ(list->GetAt(0, &raw), S_OK);
        const auto write = Ref<abi::IGattCharacteristic>::adopt(raw);
        // Each write is awaited before the next, since the instrument checks the sequence in
        // order.
        for (const auto& bytes : sim::start_sequence()) {
            abi::IGattCharacteristic::StatusOperation* writing = nullptr;
            ASSERT_EQ(write->WriteValueWithOptionAsync(
                          make_buffer(bytes).get(), abi::GattWriteOption::with_response, &writing),
                      S_OK);
            EXPECT_EQ(finish<abi::GattCommunicationStatusType>(writing),
                      abi::GattCommunicationStatus::success);
        }
    }
    void close_services() {
        // Close gives up the hold on the link, while the references stay in `services`; the
        // objects themselves live on until the OpenedLink goes.
        for (const auto& service : services) query<abi::IClosable>(service.get())->Close();
    }
    void close_device() { query<abi::IClosable>(device.get())->Close(); }
};

// Reads the flag that Watcher::advertise checks, under the mutex that guards it; no watcher is
// needed. The scenario must contain the instrument, as a null from instrument_at would be
// dereferenced.
bool advertises(Runtime& runtime) {
    std::lock_guard lock(runtime.mutex());
    return !runtime.instrument_at(instrument)->connected;
}

// As on Windows: open services and the open device hold the link, an open
// session (MaintainConnection false) does not. Once the device, the last
// holder, is closed the link lingers, then drops: the session, still open,
// reports Closed on the runtime's thread, and the instrument advertises
// again.
TEST(WinrtSimLink, OutlivesItsHoldersByTheLingerThenTheSessionReportsClosed) {
    // The linger of 0.2 s is long enough to look at the link between the last Close and the drop,
    // and shorter than the 300 ms wait below.
    Runtime runtime(
        parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\"\nconnect-delay 0\nlink-linger 0.2\n"));
    OpenedLink link(runtime);
    ASSERT_EQ(link.status->wait_for(1).size(), 1u);  // connected
    EXPECT_EQ(link.connection(), abi::ConnectionStatus::connected);
    EXPECT_EQ(link.session_state(), abi::GattSessionStatus::active);
    EXPECT_FALSE(advertises(runtime));

    link.close_services();
    Sleep(300);                                                      // longer than the linger
    EXPECT_EQ(link.connection(), abi::ConnectionStatus::connected);  // the device holds it
    EXPECT_EQ(link.session_state(), abi::GattSessionStatus::active);
    EXPECT_FALSE(advertises(runtime));

    // Taken before the Close, so the measured time includes the whole linger.
    const auto released = std::chrono::steady_clock::now();
    link.close_device();
    // Right after the last holder is closed nothing has changed yet: the session is active and the
    // instrument silent until the linger is over.
    EXPECT_EQ(link.session_state(), abi::GattSessionStatus::active);
    EXPECT_FALSE(advertises(runtime));
    const auto threads = link.session_status->wait_for(1);
    const auto lingered = std::chrono::steady_clock::now() - released;
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(link.reported, (std::vector{abi::GattSessionStatus::closed}));
    EXPECT_NE(threads[0], std::this_thread::get_id());
    // Ten milliseconds less than the linger of 200 ms, to allow for timers that are slightly
    // early.
    EXPECT_GE(lingered, 190ms);
    EXPECT_EQ(link.session_state(), abi::GattSessionStatus::closed);
    // The session's event has arrived, and the instrument must be free by then: a client may scan
    // again as soon as it hears Closed.
    EXPECT_TRUE(advertises(runtime));
    query<abi::IClosable>(link.session.get())->Close();
}

TEST(WinrtSimLink, MaintainConnectionKeepsTheLinkUntilItIsSetBack) {
    // A linger of 0.05 s makes the 300 ms wait below six times as long, so a link that was not
    // kept would certainly be gone.
    Runtime runtime(
        parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\"\nconnect-delay 0\nlink-linger 0.05\n"));
    OpenedLink link(runtime);
    ASSERT_EQ(link.status->wait_for(1).size(), 1u);
    // Must be set before the services and the device are closed; it then takes their place as the
    // holder of the link.
    ASSERT_EQ(link.session->put_MaintainConnection(TRUE), S_OK);
    link.close_services();
    link.close_device();
    Sleep(300);
    EXPECT_FALSE(advertises(runtime));  // Windows keeps the link for us
    ASSERT_EQ(link.session->put_MaintainConnection(FALSE), S_OK);
    // Looks every 10 ms for at most a second. Setting the value back starts the end of the link
    // but does not finish it.
    for (int i = 0; i < 100 && !advertises(runtime); ++i) Sleep(10);
    EXPECT_TRUE(advertises(runtime));
    EXPECT_EQ(link.session_state(), abi::GattSessionStatus::closed);
    query<abi::IClosable>(link.session.get())->Close();
}

// The radio loses the link: with MaintainConnection Windows brings it back
// (ConnectionStatusChanged and SessionStatusChanged Active again, the
// instrument not advertising); without, it stays down.
TEST(WinrtSimLink, MaintainConnectionRestoresALinkTheRadioLost) {
    for (const bool maintain : {true, false}) {
        // The drop is timed from the start of the stream, so the handlers and MaintainConnection
        // are in place before it. Each round has its own runtime, because the counts and the
        // link's state must start anew.
        Runtime runtime(
            parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\"\nconnect-delay 0\n"
                           "drop-link after 0.2\nreconnect-delay 0.3\n"));
        OpenedLink link(runtime);
        ASSERT_EQ(link.status->wait_for(1).size(), 1u);  // connected
        if (maintain) {
            ASSERT_EQ(link.session->put_MaintainConnection(TRUE), S_OK);
        }
        link.start_stream();
        if (maintain) {
            // Closed comes about 0.2 s after the stream began and Active about 0.3 s after that,
            // well within the default limit of 5 s.
            ASSERT_EQ(link.session_status->wait_for(2).size(), 2u);
            EXPECT_EQ(link.reported, (std::vector{abi::GattSessionStatus::closed,
                                                  abi::GattSessionStatus::active}));
            // Three changes: connected at the opening, disconnected at the drop, connected again.
            EXPECT_EQ(link.status->wait_for(3).size(), 3u);  // dropped, back
            EXPECT_EQ(link.connection(), abi::ConnectionStatus::connected);
            EXPECT_FALSE(advertises(runtime));
            // The instrument starts afresh: the start sequence is taken again.
            link.start_stream();
            // Set back so that closing the services and the device lets go of the link at the end
            // of the round.
            ASSERT_EQ(link.session->put_MaintainConnection(FALSE), S_OK);
        } else {
            ASSERT_EQ(link.session_status->wait_for(1).size(), 1u);
            // Waits 600 ms for a second event, twice the reconnect delay; still one means that the
            // link was not restored.
            EXPECT_EQ(link.session_status->wait_for(2, 600ms).size(), 1u);
            EXPECT_EQ(link.reported, (std::vector{abi::GattSessionStatus::closed}));
            EXPECT_EQ(link.connection(), abi::ConnectionStatus::disconnected);
            EXPECT_TRUE(advertises(runtime));
        }
        link.close_services();
        link.close_device();
        query<abi::IClosable>(link.session.get())->Close();
    }
}

// The operation's result once it completed (polled: the runtime completes
// it on its own thread); an object result is the caller's to release.
template <class T>
typename T::abi result_of(abi::IAsyncOperation<T>* started) {
    const auto operation = Ref<abi::IAsyncOperation<T>>::adopt(started);
    const auto info = query<abi::IAsyncInfo>(operation.get());
    abi::AsyncStatus status = abi::AsyncStatus::started;
    // At most 500 looks 5 ms apart, about 2.5 s. Without a handler it also leaves the operation's
    // Completed slot untouched, unlike finish.
    for (int i = 0; i < 500 && status == abi::AsyncStatus::started; ++i) {
        info->get_Status(&status);
        if (status == abi::AsyncStatus::started) Sleep(5);
    }
    EXPECT_EQ(status, abi::AsyncStatus::completed);
    typename T::abi result{};
    EXPECT_EQ(operation->GetResults(&result), S_OK);
    return result;
}

// Finds a characteristic of the second service by its uuid and returns the first match with a
// reference of its own. The device must have one: an empty list fails the expectation and gives a
// null Ref.
Ref<abi::IGattCharacteristic> characteristic(OpenedLink& link, std::string_view uuid) {
    abi::IAsyncOperation<abi::GattCharacteristicsResult>* looking = nullptr;
    EXPECT_EQ(link.services.at(1)->GetCharacteristicsForUuidWithCacheModeAsync(
                  abi::guid(uuid), abi::CacheMode::uncached, &looking),
              S_OK);
    const auto result = Ref<abi::IGattCharacteristicsResult>::adopt(result_of(looking));
    abi::IVectorView<abi::GattCharacteristic>* view = nullptr;
    result->get_Characteristics(&view);
    const auto found = Ref<abi::IVectorView<abi::GattCharacteristic>>::adopt(view);
    abi::IGattCharacteristic* first = nullptr;
    EXPECT_EQ(found->GetAt(0, &first), S_OK);
    return Ref<abi::IGattCharacteristic>::adopt(first);
}

using ValueRecorder = Recorder<abi::IGattCharacteristic::ValueChangedHandler,
                               abi::IGattCharacteristic*, abi::IGattValueChangedEventArgs*>;

// Read as binary because Runtime::log appends in binary mode, so line ends stay "\n" and match the
// expected text. A missing file gives an empty string and thereby failed searches, not a crash.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The instrument is the simulator's model: it streams after the start
// sequence while notifications are on, stops when the link goes, and logs
// a wrong write with what it wanted.
TEST(WinrtSimStream, TheInstrumentModelStreamsUntilTheLinkGoesAndNamesAWrongWrite) {
    // The expected texts begin with a space because each log line starts with its time: the search
    // matches from behind "0.123456". The trailing "\n" makes sure that the line ends there.
    const struct {
        bool wrong_write;
        std::vector<std::string> logged;
    } cases[] = {
        {false,
         {" event stream-start AA:BB:CC:DD:EE:01\n", " event link-dropped AA:BB:CC:DD:EE:01\n",
          " event stream-stop AA:BB:CC:DD:EE:01\n"}},
        {true,
         {" event bad-start-sequence AA:BB:CC:DD:EE:01 write=2 got=00 want=" +
          hex(start_sequence()[1]) + "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wrong_write ? "a wrong second write" : "the start sequence");
        const std::string log_path = "winrt_sim_stream_test.log";
        // The log is opened for appending, so lines of the previous case or an earlier run would
        // otherwise satisfy the searches.
        std::remove(log_path.c_str());
        // Declared outside the block, like its mutex, so that both outlive the runtime whose
        // threads append to it.
        std::vector<std::size_t> received;  // notification lengths, in order
        std::mutex mutex;
        {
            // Lives in a block of its own: the runtime and its threads are gone before the log is
            // read, so nothing is still being written.
            Runtime runtime(
                parse_scenario("device AA:BB:CC:DD:EE:01 name \"T\"\n"
                               "connect-delay 0\nstream rate 50\ndrop-link after 0.3\n"),
                log_path);
            OpenedLink link(runtime);
            const auto write = characteristic(link, "0000fff1-0000-1000-8000-00805f9b34fb");
            const auto notify = characteristic(link, "0000fff2-0000-1000-8000-00805f9b34fb");
            auto values = Ref<ValueRecorder>::adopt(new ValueRecorder);
            values->on_invoke = [&](abi::IGattCharacteristic*,
                                    abi::IGattValueChangedEventArgs* args) {
                abi::IBuffer* buffer = nullptr;
                args->get_CharacteristicValue(&buffer);
                const auto owned = Ref<abi::IBuffer>::adopt(buffer);
                // Notifications arrive on the runtime's thread while the test thread reads the
                // lengths, hence the lock.
                std::lock_guard lock(mutex);
                received.push_back(bytes_of(owned.get()).size());
            };
            EventRegistrationToken token{};
            // The handler is added and notifications are switched on before the start sequence, so
            // the stream is heard from its beginning.
            ASSERT_EQ(notify->add_ValueChanged(values.get(), &token), S_OK);
            abi::IAsyncOperation<abi::GattCommunicationStatusType>* writing = nullptr;
            ASSERT_EQ(notify->WriteClientCharacteristicConfigurationDescriptorAsync(
                          abi::CccdValue::notify, &writing),
                      S_OK);
            EXPECT_EQ(result_of(writing), abi::GattCommunicationStatus::success);
            for (std::size_t i = 0; i < start_sequence().size(); ++i) {
                // Index 1 is the second write, which the log names write=2; the single zero byte
                // appears there as got=00.
                const Bytes bytes = c.wrong_write && i == 1 ? Bytes{0x00} : start_sequence()[i];
                ASSERT_EQ(
                    write->WriteValueWithOptionAsync(make_buffer(bytes).get(),
                                                     abi::GattWriteOption::with_response, &writing),
                    S_OK);
                // The wrong write succeeds as well at the GATT level. The mistake shows in the log
                // and in the missing stream, not in the status.
                EXPECT_EQ(result_of(writing), abi::GattCommunicationStatus::success);
            }
            Sleep(600);  // the drop comes 0.3 s after the stream began
            std::size_t after_drop = 0;
            {
                // The lock is released before the next sleep; held on, it would block the handler
                // and hide notifications that still arrive.
                std::lock_guard lock(mutex);
                after_drop = received.size();
            }
            Sleep(200);
            std::lock_guard lock(mutex);
            EXPECT_EQ(received.size(), after_drop);  // nothing once the link is down
            if (c.wrong_write) {
                // After a wrong second write the stream must not begin at all, so not one
                // notification may have come.
                EXPECT_TRUE(received.empty());
            } else {
                EXPECT_GE(received.size(), 5u);
            }
            link.close_services();
            link.close_device();
            query<abi::IClosable>(link.session.get())->Close();
        }
        const std::string logged = file_text(log_path);
        for (const std::string& line : c.logged) {
            // On failure the whole log is printed with the missing line, since the file is
            // replaced by the next case.
            EXPECT_NE(logged.find(line), std::string::npos) << line << "\nin:\n" << logged;
        }
    }
}

}  // namespace
}  // namespace gustwick::sim::winrt
