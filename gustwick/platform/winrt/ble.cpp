/*
 * Scans for Bluetooth LE devices and exchanges GATT data with them through the Windows Runtime,
 * with calls that block one thread. Callbacks on the runtime's threads copy what they need and
 * post closures to the shared event queue; these run, and may throw, on the thread that is waiting
 * in the queue. A scan records the addresses it hears, and connecting needs such a record to find
 * the device. A connected link looks up characteristics on demand, subscribes, writes and finally
 * releases everything in a fixed order. Scans and links refer back to the facility, so it must
 * outlive them.
 */
#include "gustwick/platform/winrt/ble.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <objbase.h>
#include <roapi.h>

#include "gustwick/logging/log.h"
#include "gustwick/platform/platform_facility.h"
#include "gustwick/platform/winrt/async.h"
#include "gustwick/platform/winrt/buffer.h"
#include "gustwick/platform/winrt/quirks.h"

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop) {
    // The 30 seconds bound a single awaited operation, not a whole connect, which awaits several
    // in turn.
    return std::make_unique<winrt::WinrtBle>(winrt::runtime_activation(), std::chrono::seconds(30),
                                             stop, winrt::quirks::watcher_silence_limit);
}

}  // namespace gustwick::platform

namespace gustwick::platform::winrt {

void check(HRESULT result, const std::string& what) {
    if (FAILED(result)) throw BleFailure(what + " failed (" + hresult_description(result) + ")");
}

std::string unavailable_text(HRESULT result) {
    return "Bluetooth LE is unavailable: the Windows Runtime Bluetooth classes cannot be "
           "activated (" +
           hresult_description(result) + ")";
}

std::string radio_off_text(HRESULT result) {
    return "Bluetooth LE is unavailable: the radio is off or unavailable (" +
           hresult_description(result) + ")";
}

// The error picks the text first, and the status counts only for errors without a text of their
// own. For example, aborted with success falls through to "the radio is off", while stopped with
// resource_in_use (2) ends as "scan stopped unexpectedly (Bluetooth error 2)".
std::string watcher_stopped_text(WatcherStatus status, BluetoothError error) {
    switch (error) {
        case BluetoothError::radio_not_available:
            return "Bluetooth LE is unavailable: the radio is off";
        case BluetoothError::disabled_by_user:
        case BluetoothError::disabled_by_policy:
            return "Bluetooth LE is unavailable: Bluetooth is disabled";
        case BluetoothError::not_supported:
        case BluetoothError::transport_not_supported:
            return "Bluetooth LE is unavailable: the adapter does not support it";
        case BluetoothError::consent_required:
            return "Bluetooth LE is unavailable: access to Bluetooth was not granted";
        default:
            break;
    }
    if (status == WatcherStatus::aborted) return "Bluetooth LE is unavailable: the radio is off";
    return "Bluetooth LE scan stopped unexpectedly (Bluetooth error " +
           std::to_string(static_cast<int>(error)) + ")";
}

namespace {

// The interface id comes from Factory itself, so the pointer written through the void** has the
// type that the ComRef holds.
template <class Factory>
ComRef<Factory> activation_factory(const wchar_t* class_name) {
    const HString name(class_name);
    ComRef<Factory> factory;
    const HRESULT result =
        RoGetActivationFactory(name.get(), Factory::iid, reinterpret_cast<void**>(factory.put()));
    if (FAILED(result)) throw BleFailure(unavailable_text(result));
    return factory;
}

// There is no default label: a value outside the four enumerators leaves the switch and is
// reported by its number, and compilers can warn when a new enumerator is not handled.
std::string status_text(GattCommunicationStatus status) {
    switch (status) {
        case GattCommunicationStatus::success:
            return "success";
        case GattCommunicationStatus::unreachable:
            return "the device is unreachable";
        case GattCommunicationStatus::protocol_error:
            return "GATT protocol error";
        case GattCommunicationStatus::access_denied:
            return "access denied";
    }
    return "GATT status " + std::to_string(static_cast<int>(status));
}

// guid() reports malformed text by throwing a const char*, which handlers for BleFailure would not
// catch, so it is translated here.
GUID uuid_of(std::string_view text) {
    try {
        return guid(text);
    } catch (const char*) {
        throw BleFailure("not a characteristic UUID: " + std::string(text));
    }
}

// Accepts an empty reference, which is what `as` gives for an object without IClosable, and drops
// Close's result so that a release carries on regardless.
void close_quietly(const ComRef<IClosable>& closable) {
    if (closable) closable->Close();
}

}  // namespace

Activation runtime_activation() {
    Activation activation;
    activation.new_watcher = [] {
        const HString name(watcher_class);
        ComRef<IInspectable> instance;
        const HRESULT result = RoActivateInstance(name.get(), instance.put());
        if (FAILED(result)) throw BleFailure(unavailable_text(result));
        auto watcher = instance.as<IBluetoothLEAdvertisementWatcher>();
        if (!watcher) throw BleFailure(unavailable_text(E_NOINTERFACE));
        return watcher;
    };
    activation.device_statics = [] {
        return activation_factory<IBluetoothLEDeviceStatics>(device_class);
    };
    activation.new_buffer = [](std::uint32_t capacity) {
        ComRef<IBuffer> buffer;
        // The factory is a temporary that lives until the end of this statement, long enough for
        // Create; the buffer then stands on its own reference.
        check(activation_factory<IBufferFactory>(buffer_class)->Create(capacity, buffer.put()),
              "creating a Windows Runtime buffer");
        return buffer;
    };
    return activation;
}

// --- scan ------------------------------------------------------------------------

class WinrtBle::ScanImpl final : public Scan {
public:
    // Lives as long as the scan or a queued event of it, whichever is longer.
    struct State {
        // Shared so that restart() can pass the same handler on to the next State while closures
        // of the old one still hold it.
        std::shared_ptr<AdvertisementHandler> on_advertisement;
        // Refers to the facility's own record, so devices heard before a restart stay known after
        // it.
        SeenDevices& seen;
        // Tested by closures when they run, not when they are posted, so clearing it also silences
        // events that are already queued.
        bool running = true;
        // When the scan last heard an advertisement (or started), on the
        // cycle's thread.
        EventQueue::Clock::time_point heard = EventQueue::Clock::now();
    };

    ScanImpl(WinrtBle& ble, AdvertisementHandler on_advertisement)
        : ble_(ble),
          watcher_(ble.activation_.new_watcher()),
          state_(std::make_shared<State>(State{
              std::make_shared<AdvertisementHandler>(std::move(on_advertisement)), ble.seen_})) {
        // Done last, after new_watcher has had its chance to throw, so the facility does not point
        // to a scan that failed to construct. A later scan overwrites the pointer, which is why it
        // is cleared elsewhere only if it still names this scan.
        ble_.scan_ = this;
    }

    EventQueue::Clock::time_point heard() const { return state_->heard; }

    // Replaces a watcher that went quiet with a new one. Events of the old
    // one that are still queued are dropped with its state.
    void restart() {
        logging::info("winrt", [] {
            return std::string("no advertisement heard for a while: restarting the scan");
        });
        // Must come before start(), which overwrites the tokens that are needed to unregister from
        // the old watcher.
        quiet_old_watcher();
        stop_called_ = false;
        // Cleared before the new watcher is requested: should that throw, the destructor finds
        // nothing started and does not stop the old watcher a second time.
        start_called_ = false;
        // Built from the old State before state_ lets go of it. `running` is true again and
        // `heard` is now, so the new watcher gets a full silence limit before the next restart.
        state_ = std::make_shared<State>(State{state_->on_advertisement, state_->seen});
        watcher_ = ble_.activation_.new_watcher();
        start(ble_.events_);
    }

    // Separate from the constructor, so that a failure half-way is undone by
    // the destructor.
    void start(const std::shared_ptr<EventQueue>& events) {
        using Watcher = IBluetoothLEAdvertisementWatcher;
        // Active scanning also requests scan responses, in which many devices carry their name.
        check(watcher_->put_ScanningMode(ScanningMode::active), "selecting active scanning");

        // Captures the shared State and queue instead of `this`, because a callback or its queued
        // closure can still run after the scan object is gone.
        auto received = EventDelegate<BluetoothLEAdvertisementWatcher,
                                      BluetoothLEAdvertisementReceivedEventArgs>::
            make([events, state = state_](Watcher*,
                                          IBluetoothLEAdvertisementReceivedEventArgs* args) {
                // On a WinRT thread: copy what is needed, hand it over.
                UINT64 address = 0;
                INT16 rssi = 0;
                // Without an address the device cannot be identified, so the event is dropped. A
                // missing signal strength or name merely leaves that item unset or empty.
                if (!args || FAILED(args->get_BluetoothAddress(&address))) return;
                const bool has_rssi = SUCCEEDED(args->get_RawSignalStrengthInDBm(&rssi));
                std::string name;
                ComRef<IBluetoothLEAdvertisement> advertisement;
                if (SUCCEEDED(args->get_Advertisement(advertisement.put())) && advertisement) {
                    HString local_name;
                    if (SUCCEEDED(advertisement->get_LocalName(local_name.put()))) {
                        name = to_utf8(local_name.view());
                    }
                }
                events->post([state, address, has_rssi, rssi, name = std::move(name)] {
                    if (!state->running) return;
                    // Stamped when the event is dispatched, not when the runtime delivered it,
                    // which keeps the field on the thread that runs the queue.
                    state->heard = EventQueue::Clock::now();
                    AdvertisementData data;
                    if (has_rssi) data.rssi = rssi;
                    (*state->on_advertisement)(state->seen.advertised(address, name), data);
                });
            });
        check(watcher_->add_Received(received.get(), &received_token_),
              "registering for Bluetooth LE advertisements");
        // Set only after a successful registration, so that unregister() does not pass on a token
        // that was not issued.
        received_registered_ = true;

        auto stopped = EventDelegate<BluetoothLEAdvertisementWatcher,
                                     BluetoothLEAdvertisementWatcherStoppedEventArgs>::
            make([events, state = state_](Watcher* sender,
                                          IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
                // Read now, while the runtime's arguments are valid. If both pointers are null,
                // the defaults give "scan stopped unexpectedly (Bluetooth error 0)".
                BluetoothError error = BluetoothError::success;
                if (args) args->get_Error(&error);
                WatcherStatus status = WatcherStatus::stopped;
                if (sender) sender->get_Status(&status);
                events->post([state, status, error] {
                    if (!state->running) return;  // stopped on request
                    // Cleared first, so advertisements queued behind this event are dropped. The
                    // exception then leaves through the wait that is running the queue, which is
                    // how the caller learns that the scan has ended.
                    state->running = false;
                    throw BleFailure(watcher_stopped_text(status, error));
                });
            });
        check(watcher_->add_Stopped(stopped.get(), &stopped_token_),
              "registering for the end of the Bluetooth LE scan");
        stopped_registered_ = true;

        const HRESULT started = watcher_->Start();
        // Codes that the quirk recognises get the radio-off text; other failures go on to the
        // general check below.
        if (quirks::start_failure_means_radio_off(started)) {
            state_->running = false;
            throw BleFailure(radio_off_text(started));
        }
        check(started, "starting the Bluetooth LE scan");
        // Stays false when Start fails, so that neither stop() nor the destructor calls Stop on a
        // watcher that did not start.
        start_called_ = true;
        // Start can succeed on a watcher that is aborted straight away. Asking for the status
        // reports this at once instead of during a later wait. No error code is at hand, so
        // success is passed and the aborted status selects the text. Clearing `running` keeps a
        // queued Stopped event from reporting the same end again.
        WatcherStatus status = WatcherStatus::created;
        if (SUCCEEDED(watcher_->get_Status(&status)) && status == WatcherStatus::aborted) {
            state_->running = false;
            throw BleFailure(watcher_stopped_text(status, BluetoothError::success));
        }
    }

    ~ScanImpl() override {
        // Also after a failed start: quiet.
        if (ble_.scan_ == this) ble_.scan_ = nullptr;
        quiet_old_watcher();
    }

    // `running` is cleared before Stop, or the Stopped event that follows would count as an
    // unexpected end. Stop's result is checked last, so a failure still leaves the handlers
    // unregistered. As stop_called_ is already set by then, neither a second call nor the
    // destructor stops the watcher again.
    void stop() override {
        if (stop_called_) return;
        if (ble_.scan_ == this) ble_.scan_ = nullptr;
        state_->running = false;
        stop_called_ = true;
        const HRESULT result = start_called_ ? watcher_->Stop() : S_OK;
        unregister();
        check(result, "stopping the Bluetooth LE scan");
    }

private:
    // The counterpart of stop() that reports nothing: results are ignored because this also runs
    // in the destructor, where an exception would end the program. After a stop() it finds nothing
    // left to do.
    void quiet_old_watcher() {
        state_->running = false;
        if (start_called_ && !stop_called_) watcher_->Stop();
        stop_called_ = true;
        unregister();
    }

    // Clearing the flags makes a repeated call do nothing, as happens when the destructor follows
    // stop().
    void unregister() {
        if (received_registered_) watcher_->remove_Received(received_token_);
        if (stopped_registered_) watcher_->remove_Stopped(stopped_token_);
        received_registered_ = stopped_registered_ = false;
    }

    WinrtBle& ble_;
    ComRef<IBluetoothLEAdvertisementWatcher> watcher_;
    std::shared_ptr<State> state_;
    EventRegistrationToken received_token_{};
    EventRegistrationToken stopped_token_{};
    // These four flags record how far start() and stop() got, so that the clean-up undoes just
    // what was done.
    bool received_registered_ = false;
    bool stopped_registered_ = false;
    bool start_called_ = false;
    bool stop_called_ = false;
};

// --- link ------------------------------------------------------------------------

class WinrtBle::LinkImpl final : public Link {
public:
    LinkImpl(WinrtBle& ble, std::string id, ComRef<IBluetoothLEDevice> device)
        : ble_(ble), id_(std::move(id)), device_(std::move(device)) {}

    // Also releases a half-built link: when discover_services() throws in connect(), open_ is
    // still true and close() runs in full.
    ~LinkImpl() override { close(); }

    // Must succeed before the link is used, since find() searches the services collected here. The
    // uncached mode makes Windows ask the device itself, and that request is what brings the
    // connection up.
    void discover_services() {
        const auto device3 = device_.as<IBluetoothLEDevice3>();
        if (!device3) throw BleFailure("Bluetooth LE device " + id_ + " offers no GATT access");
        const std::string what = "connecting to " + id_;
        const auto services = uncached_lookup<GattDeviceServicesResult>(
            what,
            [&](IAsyncOperation<GattDeviceServicesResult>** operation) {
                return device3->GetGattServicesWithCacheModeAsync(CacheMode::uncached, operation);
            },
            &IGattDeviceServicesResult::get_Services);
        // Services without IGattDeviceService3 are left out because find_in() needs its lookup by
        // UUID. The check for emptiness below therefore covers both an empty list and one in which
        // no service offers that interface.
        for (const auto& service : services) {
            if (auto service3 = service.as<IGattDeviceService3>()) services_.push_back(service3);
        }
        if (services_.empty()) throw BleFailure(what + " failed: no GATT services");
        // The session is kept to watch the link's end on release.
        // MaintainConnection stays unset: it would make Windows keep or
        // restore the link after ours ended, and the instrument advertises
        // only while unconnected.
        services_.front()->get_Session(session_.put());
    }

    void enable_notifications(std::string_view uuid, NotificationHandler on_notification) override {
        const auto characteristic = find(uuid);
        const std::string what = "enabling notifications of " + std::string(uuid);
        auto handler = std::make_shared<NotificationHandler>(std::move(on_notification));
        // Runs on a runtime thread, so the bytes are copied there and the handler is called later
        // from the queue. The shared `open` and `handler` keep an event usable that outlives the
        // link; it then finds *open false and does nothing.
        auto value_changed = EventDelegate<GattCharacteristic, GattValueChangedEventArgs>::make(
            [events = ble_.events_, open = open_, handler, uuid = std::string(uuid)](
                IGattCharacteristic*, IGattValueChangedEventArgs* args) {
                ComRef<IBuffer> value;
                if (!args || FAILED(args->get_CharacteristicValue(value.put()))) return;
                events->post([open, handler, uuid, bytes = buffer_bytes(value.get())] {
                    if (*open) (*handler)(uuid, bytes);
                });
            });
        EventRegistrationToken token{};
        // Registered before the descriptor is written, because the device may send its first value
        // as soon as that write takes effect.
        check(characteristic->add_ValueChanged(value_changed.get(), &token), what);
        // Recorded before the steps that can still fail, so that close() turns notifications off
        // and removes the handler even if enabling broke off half-way.
        subscriptions_.push_back({characteristic, token});

        std::uint32_t flags = 0;
        check(characteristic->get_CharacteristicProperties(&flags), what);
        // Indications are chosen only when the characteristic offers them and not notifications.
        // Flags of 16 or 48 give notify and 32 gives indicate; 0, where neither is declared, still
        // tries notify.
        const CccdValue cccd = (flags & properties::notify) || !(flags & properties::indicate)
                                   ? CccdValue::notify
                                   : CccdValue::indicate;
        ComRef<IGattCharacteristic::StatusOperation> operation;
        check(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
                  cccd, operation.put()),
              what);
        const auto status = await_result(ble_.events_, operation, ble_.operation_limit_, what);
        // await_result throws only if the operation itself failed. A completed operation can still
        // carry a refusal by the device, which shows up in this status.
        if (status != GattCommunicationStatus::success) {
            throw BleFailure(what + " failed: " + status_text(status));
        }
    }

    void write(std::string_view uuid, ByteView value) override {
        const auto characteristic = find(uuid);
        const std::string what = "writing " + std::string(uuid);
        // The runtime takes its data as an IBuffer, so the value is copied into a new one with a
        // capacity of exactly its size.
        const auto buffer = ble_.activation_.new_buffer(static_cast<std::uint32_t>(value.size()));
        check(fill_buffer(buffer.get(), value), what);
        std::uint32_t flags = 0;
        check(characteristic->get_CharacteristicProperties(&flags), what);
        // A write without response is used only if it is the sole kind offered: flags of 4 select
        // it, while 8, 12 and 0 all select a write with response, whose answer lets the device
        // report a refusal.
        const GattWriteOption option =
            !(flags & properties::write) && (flags & properties::write_without_response)
                ? GattWriteOption::without_response
                : GattWriteOption::with_response;
        ComRef<IGattCharacteristic::StatusOperation> operation;
        check(characteristic->WriteValueWithOptionAsync(buffer.get(), option, operation.put()),
              what);
        const auto status = await_result(ble_.events_, operation, ble_.operation_limit_, what);
        if (status != GattCommunicationStatus::success) {
            throw BleFailure(what + " failed: " + status_text(status));
        }
    }

    void close() override {
        // Makes a second call harmless, which the destructor relies on after an explicit close().
        // The same flag is read by queued notifications, so clearing it before any wait stops them
        // from reaching the handler while the queue runs below.
        if (!*open_) return;
        *open_ = false;
        // Notifications off first, each write awaited (bounded), so the
        // instrument stops streaming before the link goes; a failure here
        // changes nothing of what follows.
        {
            // Held around the descriptor writes and again around the wait for the drop, the two
            // steps of close() that run the event queue.
            const stopping::StopGate::Release release(ble_.gate_);
            for (const auto& subscription : subscriptions_) {
                notifications_off(*subscription.characteristic.get());
            }
        }
        for (const auto& subscription : subscriptions_) {
            subscription.characteristic->remove_ValueChanged(subscription.token);
        }
        // A subscribed characteristic is referenced from here and from the lookup cache, so both
        // must be emptied to let go of it.
        subscriptions_.clear();
        characteristics_.clear();
        // Windows has no call that disconnects: the link lasts while the
        // program holds a GATT service or the BluetoothLEDevice (or a session
        // that maintains the connection, which gustwick never asks for) and
        // drops a while after the last one is closed. The session is kept,
        // only to watch its status, until it reads Closed or the wait's
        // bound, and closed last: once closed it reports nothing more.
        const auto watch = watch_session();
        // The session watch is registered before the first service is closed, so a drop that
        // follows at once is not missed.
        for (const auto& service : services_) close_quietly(service.as<IClosable>());
        services_.clear();
        close_quietly(device_.as<IClosable>());
        device_.reset();
        // Empty when the session is missing or could not be watched; there is then no event to
        // wait for and no token to remove.
        if (watch.closed) {
            const stopping::StopGate::Release release(ble_.gate_);
            await_drop(*watch.closed);
            session_->remove_SessionStatusChanged(watch.token);
        }
        close_quietly(session_.as<IClosable>());
        session_.reset();
    }

private:
    struct SessionWatch {
        std::shared_ptr<bool> closed;  // none: the session cannot be watched
        EventRegistrationToken token{};
    };

    // Registers for the session's SessionStatusChanged: `closed` is set, on
    // the cycle's thread, once the status reads Closed.
    SessionWatch watch_session() {
        SessionWatch watch;
        // Obtaining the session is optional in discover_services(): without it the link still
        // works, and only the wait for the drop is skipped.
        if (!session_) {
            logging::info("winrt", [&] {
                return "the link to " + id_ + " has no GATT session: it is let go without waiting";
            });
            return watch;
        }
        auto closed = std::make_shared<bool>(false);
        // Called on a runtime thread, so it posts the change instead of writing the flag itself.
        // The flag is shared with the closure, so an event that arrives after close() has returned
        // still writes to a live object.
        auto changed = EventDelegate<GattSession, GattSessionStatusChangedEventArgs>::make(
            [events = ble_.events_, closed](IGattSession*,
                                            IGattSessionStatusChangedEventArgs* args) {
                GattSessionStatus status = GattSessionStatus::active;
                if (!args || FAILED(args->get_Status(&status))) return;
                if (status == GattSessionStatus::closed) {
                    events->post([closed] { *closed = true; });
                }
            });
        const HRESULT result = session_->add_SessionStatusChanged(changed.get(), &watch.token);
        if (FAILED(result)) {
            logging::info("winrt", [&] {
                return "cannot watch the link to " + id_ + " (" + hresult_description(result) +
                       "): it is let go without waiting";
            });
            return watch;
        }
        // Handed over only after a successful registration, so that a non-empty `closed` also
        // vouches for the token.
        watch.closed = std::move(closed);
        return watch;
    }

    // Waits, bounded, for the session to read Closed (the link dropped) once
    // nothing holds the link, and logs what Windows did.
    void await_drop(const bool& closed) {
        // Taken after the services and the device have been closed; both the deadline and the
        // logged times count from here.
        const auto released = EventQueue::Clock::now();
        const auto elapsed = [&] {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      EventQueue::Clock::now() - released)
                                      .count());
        };
        // The link may have gone down before the watch was registered, in which case no change
        // event would follow. Asking first avoids waiting out the whole limit for it.
        GattSessionStatus status = GattSessionStatus::active;
        if (SUCCEEDED(session_->get_SessionStatus(&status)) &&
            status == GattSessionStatus::closed) {
            logging::info("winrt", [&] { return "the link to " + id_ + " was down already"; });
            return;
        }
        try {
            // A short operation limit also shortens this wait: 30 s gives 2000 ms, while a
            // facility built with 100 ms waits 100 ms.
            const auto limit = std::min(ble_.operation_limit_, link_drop_limit);
            // `closed` is a reference to the flag that the queued closure sets, so each test sees
            // its current value.
            if (ble_.events_->run_until([&] { return closed; }, released + limit)) {
                logging::info("winrt", [&] {
                    return "the link to " + id_ + " dropped " + elapsed() + " ms after its release";
                });
            } else {
                logging::info("winrt", [&] {
                    return "the link to " + id_ + " was still up " + elapsed() +
                           " ms after its release; Windows drops it later";
                });
            }
        } catch (const BleFailure& failure) {
            // This wait dispatches unrelated events too, and one of them may throw, for instance
            // the unexpected end of a scan. That failure is logged here and goes no further, so
            // that the release can finish.
            logging::info("winrt", [&] { return std::string(failure.what()); });
        } catch (const Stopped&) {
            logging::info("winrt", [&] {
                return "the link to " + id_ + " was still up " + elapsed() +
                       " ms after its release; the stop's time is up";
            });
        }
    }

    // Windows drops a released link after a delay of its own, often well
    // under a second; the release waits no longer than this for it.
    static constexpr std::chrono::milliseconds link_drop_limit{2000};

    // Makes one attempt and lets no BleFailure or Stopped out, so close() goes on to the next
    // subscription. The limit applies per write: with two subscriptions on a silent device and the
    // 30 s operation limit, close() spends about 4 s here.
    void notifications_off(IGattCharacteristic& characteristic) {
        const std::string what = "writing notifications off on " + id_;
        try {
            ComRef<IGattCharacteristic::StatusOperation> operation;
            check(characteristic.WriteClientCharacteristicConfigurationDescriptorAsync(
                      CccdValue::none, operation.put()),
                  what);
            const auto limit = std::min(ble_.operation_limit_, release_write_limit);
            const auto status = await_result(ble_.events_, operation, limit, what);
            logging::info("winrt", [&] { return what + ": " + status_text(status); });
        } catch (const BleFailure& failure) {
            logging::info("winrt", [&] { return std::string(failure.what()); });
        } catch (const Stopped&) {
            logging::info("winrt", [&] { return what + ": abandoned, the stop's time is up"; });
        }
    }

    // A device that is gone answers a write only after a while; the
    // release does not wait for more than this per write.
    static constexpr std::chrono::milliseconds release_write_limit{2000};

    // Keeps each token with the characteristic that issued it, since a token has meaning only for
    // that object.
    struct Subscription {
        ComRef<IGattCharacteristic> characteristic;
        EventRegistrationToken token;
    };

    ComRef<IGattCharacteristic> find(std::string_view uuid) {
        if (!*open_) throw BleFailure("the link to " + id_ + " is closed");
        // The cache is keyed by the text as given. Another spelling of the same UUID misses it and
        // costs one more lookup, but finds the same characteristic.
        const std::string key(uuid);
        if (const auto known = characteristics_.find(key); known != characteristics_.end()) {
            return known->second;
        }
        const GUID wanted = uuid_of(uuid);
        const std::string what = "looking up characteristic " + key + " on " + id_;
        // A service that fails the lookup, or refuses it (Windows keeps some
        // services to itself), is passed over: the characteristic may be in
        // another one. Its failure is reported only if none has it.
        std::optional<std::string> failure;
        // If one service refuses and a later one has the characteristic, the refusal is forgotten.
        // If one refuses and the others are empty, the refusal is reported; if several fail, the
        // last message is the one kept. Only when all answer without a match is it "not found".
        for (const auto& service : services_) {
            try {
                if (auto characteristic = find_in(*service.get(), wanted, what)) {
                    characteristics_[key] = characteristic;
                    return characteristic;
                }
            } catch (const BleFailure& failed) {
                // Only BleFailure is held back; a stop during the lookup leaves the loop at once
                // instead of moving on to the next service.
                failure = failed.what();
            }
        }
        if (failure) throw BleFailure(*failure);
        throw BleFailure("characteristic " + key + " not found on " + id_);
    }

    // The characteristic `wanted` in `service`; empty when the service has
    // none. Throws BleFailure when the lookup fails or is refused.
    ComRef<IGattCharacteristic> find_in(IGattDeviceService3& service, const GUID& wanted,
                                        const std::string& what) {
        const auto found = uncached_lookup<GattCharacteristicsResult>(
            what,
            [&](IAsyncOperation<GattCharacteristicsResult>** operation) {
                return service.GetCharacteristicsForUuidWithCacheModeAsync(
                    wanted, CacheMode::uncached, operation);
            },
            &IGattCharacteristicsResult::get_Characteristics);
        // Should the service list several characteristics with this UUID, the first is used.
        return found.empty() ? ComRef<IGattCharacteristic>() : found.front();
    }

    // T::abi is the interface pointer for a runtime class, such as IBluetoothLEDevice*; a ComRef
    // is declared with the interface itself, so the pointer is stripped.
    template <class T>
    using Interface = std::remove_pointer_t<typename T::abi>;

    // Runs an uncached GATT lookup, `start(operation)`, to a successful
    // result and returns the items that the result's getter `items` lists.
    // One that answers Unreachable is made once more at once (see
    // quirks::uncached_lookup_attempts); any other failure throws BleFailure.
    template <class Result, class Item, class Start>
    std::vector<ComRef<Interface<Item>>> uncached_lookup(
        const std::string& what, Start start,
        HRESULT (STDMETHODCALLTYPE Interface<Result>::*items)(IVectorView<Item>**)) {
        // Each round returns, throws, or goes round again after an Unreachable with attempts left,
        // so the count of attempts is what bounds the loop. A retry needs a new operation, because
        // a finished one cannot be started again.
        for (int attempt = 1;; ++attempt) {
            ComRef<IAsyncOperation<Result>> operation;
            check(start(operation.put()), what);
            auto result = await_result(ble_.events_, operation, ble_.operation_limit_, what);
            if (!result) throw BleFailure(what + " failed (no result)");
            GattCommunicationStatus status = GattCommunicationStatus::unreachable;
            check(result->get_Status(&status), what);
            if (status == GattCommunicationStatus::success) {
                ComRef<IVectorView<Item>> view;
                // The getter is a member pointer because the results for services and
                // characteristics both have get_Status but name their lists differently.
                check((result.get()->*items)(view.put()), what);
                UINT32 count = 0;
                // A null view counts as an empty list: `count` stays 0 and the loop below does not
                // touch the view.
                if (view) check(view->get_Size(&count), what);
                // Sized up front so that GetAt can write straight into each element. If one call
                // fails, the vector releases the references fetched so far.
                std::vector<ComRef<Interface<Item>>> found(count);
                for (UINT32 i = 0; i < count; ++i) check(view->GetAt(i, found[i].put()), what);
                return found;
            }
            if (status != GattCommunicationStatus::unreachable ||
                attempt >= quirks::uncached_lookup_attempts) {
                throw BleFailure(what + " failed: " + status_text(status));
            }
            logging::info("winrt", [&] { return what + ": unreachable, asking once more"; });
        }
    }

    WinrtBle& ble_;
    std::string id_;
    ComRef<IBluetoothLEDevice> device_;
    std::vector<ComRef<IGattDeviceService3>> services_;
    ComRef<IGattSession> session_;
    std::map<std::string, ComRef<IGattCharacteristic>> characteristics_;
    std::vector<Subscription> subscriptions_;
    // Read by queued notifications: none is delivered once the link is closed.
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
};

// --- facility --------------------------------------------------------------------

WinrtBle::WinrtBle(Activation activation, std::chrono::milliseconds operation_limit,
                   const stopping::StopRequest* stop, std::chrono::milliseconds silence_limit)
    : activation_(std::move(activation)),
      operation_limit_(operation_limit),
      silence_limit_(silence_limit),
      gate_(stop) {
    events_->watch(gate_);
    // The callback holds the queue through its shared pointer rather than through the facility, so
    // a wake-up cannot reach a destroyed queue.
    if (stop != nullptr) waker_ = stop->on_request([events = events_] { events->wake(); });
    // WinRT's callbacks come on its own threads (multithreaded apartment); a
    // thread already initialised otherwise is left as it is.
    apartment_ = SUCCEEDED(RoInitialize(RO_INIT_MULTITHREADED));
    // Windows 10 1703 delivers neither FromBluetoothAddressAsync's completion
    // nor ValueChanged to an unpackaged process that has not set its COM
    // security: the process defaults, with identify-level impersonation.
    // Later versions need no call and are not changed by it. Fails with
    // RPC_E_TOO_LATE when the process set it already, which is as good.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                         RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
}

WinrtBle::~WinrtBle() {
    // Balances a successful RoInitialize, which includes S_FALSE for a thread that was already in
    // this apartment type. A failed one must not be balanced. The count is kept per thread, so the
    // facility has to be destroyed on the thread that created it.
    if (apartment_) RoUninitialize();
}

// Waits in slices that end at the deadline or when the scan's silence limit is reached, whichever
// comes first. With a limit of 60 s, an advertisement heard 10 s ago and a deadline 100 s away,
// the first slice lasts 50 s. If another advertisement came 20 s into it, the scan is not silent
// at its end, and the next slice runs until 80 s.
bool WinrtBle::run_events(const std::function<bool()>& done,
                          EventQueue::Clock::time_point deadline) {
    for (;;) {
        auto until = deadline;
        if (scan_ != nullptr) until = std::min(until, scan_->heard() + silence_limit_);
        if (events_->run_until(done, until)) return true;
        const auto now = EventQueue::Clock::now();
        // Tested before the silence, so a wait that is over does not restart the scan. The next
        // wait finds the silence limit already passed and restarts it then.
        if (now >= deadline) return false;
        // scan_ is tested again because an event that ran during the slice may have stopped the
        // scan.
        if (scan_ != nullptr && now >= scan_->heard() + silence_limit_) scan_->restart();
    }
}

void WinrtBle::pause(Duration duration) {
    // The condition is never met, so the full duration passes while events keep being dispatched;
    // an event that throws ends the pause early.
    run_events([] { return false; }, EventQueue::Clock::now() + duration);
}

void WinrtBle::wait_until(const std::function<bool()>& done) {
    // The far end of the clock stands for no deadline. A running scan still cuts the wait into
    // slices, so silence is noticed here too.
    run_events(done, EventQueue::Clock::time_point::max());
}

std::unique_ptr<Scan> WinrtBle::start_scan(AdvertisementHandler on_advertisement) {
    auto scan = std::make_unique<ScanImpl>(*this, std::move(on_advertisement));
    scan->start(events_);
    return scan;
}

std::unique_ptr<Link> WinrtBle::connect(const DeviceHandle& device) {
    // Only the address recorded by a scan can open the device, so a handle that this facility has
    // not heard advertised is refused here.
    const auto address = seen_.address_of(device);
    if (!address) throw BleFailure("Bluetooth LE device " + device.id + " was not seen by a scan");
    const std::string what = "opening Bluetooth LE device " + device.id;
    ComRef<IAsyncOperation<BluetoothLEDevice>> operation;
    check(activation_.device_statics()->FromBluetoothAddressAsync(*address, operation.put()), what);
    auto le_device = await_result(events_, operation, operation_limit_, what);
    // The operation can complete successfully and still yield no device, so an empty reference is
    // checked apart from the failures that await_result throws.
    if (!le_device) throw BleFailure("Bluetooth LE device " + device.id + " is not available");
    auto link = std::make_unique<LinkImpl>(*this, device.id, std::move(le_device));
    link->discover_services();
    return link;
}

}  // namespace gustwick::platform::winrt
