// BluetoothLEDevice and GATT: opening an instrument, its services and
// characteristics, the start sequence, and the stream of notifications.
#include "sim/winrt/gatt.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/instrument.h"
#include "sim/readings.h"
#include "sim/timer_queue.h"
#include "sim/winrt/event_args.h"
#include "sim/winrt/factories.h"
#include "sim/winrt/gatt_result.h"
#include "sim/winrt/operation.h"
#include "sim/winrt/runtime.h"
#include "sim/winrt/stubs.h"

namespace gustwick::sim::winrt {

namespace {

using abi::AsyncStatus;
using abi::GattCommunicationStatus;
using Clock = Dispatcher::Clock;

// The four UUIDs are 16-bit Bluetooth numbers set into the Bluetooth base UUID, so they differ in
// the first group alone. 1801 is the standard Generic Attribute service; the instrument's own
// service is fff0, with fff1 to write to and fff2 to notify from.
constexpr GUID service_uuid = abi::guid("0000fff0-0000-1000-8000-00805f9b34fb");
constexpr GUID attribute_service_uuid = abi::guid("00001801-0000-1000-8000-00805f9b34fb");
constexpr GUID write_uuid = abi::guid("0000fff1-0000-1000-8000-00805f9b34fb");
constexpr GUID notify_uuid = abi::guid("0000fff2-0000-1000-8000-00805f9b34fb");
// A GATT request takes this long.
constexpr auto request_time = std::chrono::milliseconds(5);

}  // namespace

// One opened device: from FromBluetoothAddressAsync until the link is down.
// Shared by the device, its services, characteristics and session.
//
// As on Windows, nothing disconnects on request: the link lasts while the
// program holds it (an open service, the open device, a session with
// MaintainConnection set) and goes `link-linger` seconds after the last one
// let go. An open session without MaintainConnection holds nothing; it only
// reports the link's end, as SessionStatusChanged Closed.
//
// The instrument's side of the link is the simulator's instrument model, on
// timers of the link's own that the runtime's threads run (pump()), one at a
// time: with a pool, two of them may hold tasks of one link at once.
struct Link : std::enable_shared_from_this<Link> {
    Link(Runtime& runtime, std::shared_ptr<Instrument> instrument, GattOptions options);

    Runtime& runtime;
    const std::shared_ptr<Instrument> instrument;
    const GattOptions options;
    CallCounts counts;  // guarded by the runtime's mutex
    // Declared before `stream`, which is built with a reference to it: members are constructed in
    // this order and destroyed in reverse, so the queue outlives its user.
    sim::TimerQueue timers{Clock::now()};
    std::optional<Clock::time_point> pump_at;  // the next pump() due on the runtime's thread
    sim::Instrument stream;
    // Guards timers, pump_at and stream; taken before `mutex`, never after.
    std::recursive_mutex instrument_mutex;

    // Guards the fields below. It is not recursive, and the event handlers run without it, since a
    // handler may call straight back into methods that lock it.
    std::mutex mutex;
    bool open = true;         // the device is not closed
    bool connected = false;   // the link is up
    bool dropped = false;     // the radio dropped it
    int holders = 0;          // open services and device, MaintainConnection
    bool maintained = false;  // the session's MaintainConnection is true
    // One handler is kept for each of the three events, with its token and the object passed as
    // sender; adding another replaces it. The sender is an object that itself owns the link, so
    // that ring lasts until the handler is removed or the session or device it belongs to is
    // closed.
    Ref<abi::IBluetoothLEDevice::ChangedHandler> status_handler;
    std::int64_t status_token = 0;
    Ref<abi::IBluetoothLEDevice> status_sender;
    Ref<abi::IGattSession::StatusChangedHandler> session_handler;
    std::int64_t session_token = 0;
    Ref<abi::IGattSession> session_sender;
    // Set by a descriptor write and cleared by a reconnection, so a program must subscribe again
    // after the link comes back.
    bool notifying = false;
    Ref<abi::IGattCharacteristic::ValueChangedHandler> handler;
    std::int64_t handler_token = 0;
    Ref<abi::IGattCharacteristic> notify_sender;

    // GATT requests succeed only on a connected, undropped, open link.
    bool usable() {
        std::lock_guard lock(mutex);
        // Right after opening this is false, for `connected` is set by the services request;
        // requests made before it end as unreachable.
        return open && connected && !dropped;
    }
};

namespace {

// A call that the device or one of its objects received, for the call log.
void note(const Link& link, std::string call) {
    if (link.options.calls) link.options.calls->add(std::move(call));
}

// "fff1" of 0000fff1-0000-1000-8000-00805f9b34fb.
std::string short_uuid(const GUID& uuid) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Walks the low 16 bits of Data1 four at a time: shifts 12, 8, 4 and 0 of 0x0000fff1 give f,
    // f, f and 1. The high half is dropped, so UUIDs that differ there share a name.
    for (int shift = 12; shift >= 0; shift -= 4)
        text.push_back(digits[(uuid.Data1 >> shift) & 0xF]);
    return text;
}

std::string cache_text(abi::CacheMode mode) {
    return mode == abi::CacheMode::uncached ? " uncached" : " cached";
}

void set_connected(Runtime& runtime, Instrument& instrument, bool connected) {
    std::lock_guard lock(runtime.mutex());
    instrument.connected = connected;
}

// Raises the device's ConnectionStatusChanged and the session's
// SessionStatusChanged (Active or Closed), for whoever listens.
void raise_status_changed(Link& link) {
    Ref<abi::IBluetoothLEDevice::ChangedHandler> handler;
    Ref<abi::IBluetoothLEDevice> sender;
    Ref<abi::IGattSession::StatusChangedHandler> session_handler;
    Ref<abi::IGattSession> session;
    bool connected = false;
    {
        // Copied together under the lock and used after it: a handler that reads
        // get_ConnectionStatus would otherwise lock the same mutex twice. The copies also keep
        // handlers and senders alive if another thread unregisters them meanwhile.
        std::lock_guard lock(link.mutex);
        handler = link.status_handler;
        sender = link.status_sender;
        session_handler = link.session_handler;
        session = link.session_sender;
        connected = link.connected;
    }
    if (handler) handler->Invoke(sender.get(), nullptr);
    if (session_handler) {
        const auto args = make<SessionStatusArgs>(connected ? abi::GattSessionStatus::active
                                                            : abi::GattSessionStatus::closed);
        session_handler->Invoke(session.get(), args.get());
    }
}

// On the runtime's thread: the link goes down (its last holder let go a
// while ago, or the radio lost it).
void link_down(Link& link, std::string_view why) {
    {
        std::lock_guard lock(link.mutex);
        // Makes the call harmless when the link is already down, as when a linger timer fires
        // after the radio has dropped the link: the events and the log line appear once per loss.
        if (!link.connected) return;
        link.connected = false;
    }
    {
        // Taken after `mutex` has been released, because the two may be nested in the other order
        // alone.
        std::lock_guard instrument(link.instrument_mutex);
        link.stream.stop_stream();
    }
    set_connected(link.runtime, *link.instrument, false);
    link.runtime.log("event disconnected " + link.instrument->settings.address + " " +
                     std::string(why));
    raise_status_changed(link);
}

// Windows brings back a link that MaintainConnection holds once the radio
// lost it, `reconnect-delay` later: ConnectionStatusChanged and
// SessionStatusChanged (Active) fire again. The instrument starts afresh:
// notifications off, the start sequence still to come.
void restore_later(const std::shared_ptr<Link>& link) {
    {
        std::lock_guard lock(link->mutex);
        // Without MaintainConnection the link stays dropped for good, and the device must be
        // opened again to get a fresh Link.
        if (!link->maintained) return;
    }
    link->runtime.log("event reconnecting " + link->instrument->settings.address);
    // The task holds a weak pointer so that waiting does not keep the Link alive; if it has gone,
    // there is nothing to restore.
    link->runtime.dispatcher().after(
        sim::seconds(link->runtime.scenario().reconnect_delay), [weak = std::weak_ptr<Link>(link)] {
            const auto restoring = weak.lock();
            if (!restoring) return;
            {
                std::lock_guard lock(restoring->mutex);
                // Asked again because the delay leaves time to turn MaintainConnection off or
                // close the session.
                if (!restoring->maintained || restoring->connected) return;
                restoring->connected = true;
                restoring->dropped = false;
                restoring->notifying = false;
            }
            {
                std::lock_guard instrument(restoring->instrument_mutex);
                restoring->stream.restart_link();
            }
            set_connected(restoring->runtime, *restoring->instrument, true);
            restoring->runtime.log("event reconnected " + restoring->instrument->settings.address);
            raise_status_changed(*restoring);
        });
}

// Counts one more holder without touching `connected`: holding keeps an existing link up but does
// not bring one up.
void hold(Link& link) {
    std::lock_guard lock(link.mutex);
    ++link.holders;
}

// One holder lets go; the last one starts the link's linger.
void let_go(const std::shared_ptr<Link>& link) {
    {
        std::lock_guard lock(link->mutex);
        // An opened device with the two services of instrument_services() has three holders, four
        // with MaintainConnection on. Closing all but one takes the count to 1 and ends here; the
        // last makes it 0 and goes on. A link that is not up has nothing to release, though its
        // count has still gone down.
        if (--link->holders > 0 || !link->connected) return;
    }
    link->runtime.log("event link-released " + link->instrument->settings.address);
    // With `held` the link stays up even without holders. With `at_once` it goes down on the
    // calling thread, so handlers of the status events run inside the very call that let go.
    if (link->options.release == GattOptions::Release::held) return;
    if (link->options.release == GattOptions::Release::at_once) {
        return link_down(*link, "after-release");
    }
    link->runtime.dispatcher().after(sim::seconds(link->runtime.scenario().link_linger),
                                     [weak = std::weak_ptr<Link>(link)] {
                                         const auto lingering = weak.lock();
                                         if (!lingering) return;
                                         {
                                             std::lock_guard lock(lingering->mutex);
                                             if (lingering->holders > 0)
                                                 return;  // held again meanwhile
                                         }
                                         link_down(*lingering, "after-release");
                                     });
}

// Runs `method` as an asynchronous operation of the runtime: numbered and
// ruled, completed after `time` on the runtime's thread by `finish(operation,
// status)`, where `status` is set when a rule forces a GATT status.
template <class T, class Finish>
HRESULT run_async(Runtime& runtime, CallCounts* counts, std::string_view method,
                  Clock::duration time, abi::IAsyncOperation<T>** out, Finish finish) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Asked on the caller's thread, before anything is created, so the rules see calls in the
    // order the program makes them, not the order they finish.
    const Decision decision = runtime.decide(method, counts);
    // A failure marked as returned comes out of the call itself, with `*out` left null; it must
    // carry an HRESULT. Other failures are kept for the completion below.
    if (decision.outcome == Decision::Outcome::fail && decision.failure.returned) {
        return *decision.failure.hresult;  // no operation at all
    }
    const Scenario& scenario = runtime.scenario();
    // The name is copied into a string, since the operation can be closed long after the
    // string_view's text is gone.
    auto operation = make<Operation<T>>(
        runtime.dispatcher(),
        [&runtime, name = std::string(method)](bool handler_was_set) {
            runtime.log("closed " + name + (handler_was_set ? " handler-set" : ""));
        },
        OperationManners{scenario.late_handler_at_once, scenario.cancel_ignored,
                         scenario.close_refused_while_started});
    operation.copy_to(out);
    if (decision.outcome == Decision::Outcome::hang) return S_OK;  // never completes
    // The task shares ownership of the operation, so it completes even if the program has released
    // it. A rule's delay adds to the normal time: 20 ms on a 5 ms request completes after 25 ms.
    runtime.dispatcher().after(time + decision.delay, [operation, decision, finish] {
        std::optional<GattCommunicationStatus> status;
        if (decision.outcome == Decision::Outcome::fail) {
            // An HRESULT ends the operation in the error state and `finish` does not run. A bare
            // GATT status is passed on to `finish`, and the GATT requests report it as the result
            // of an operation that completed.
            if (decision.failure.hresult) {
                operation->complete(AsyncStatus::error, {}, *decision.failure.hresult);
                return;
            }
            status = static_cast<GattCommunicationStatus>(decision.failure.status);
        }
        finish(*operation.get(), status);
    });
    return S_OK;
}

// The HRESULT a fail rule gives a synchronous call, or S_OK.
HRESULT sync_failure(Runtime& runtime, std::string_view method, CallCounts* counts) {
    const Decision decision = runtime.decide(method, counts);
    // Blocks the calling thread, as there is no operation to delay. Parts below a millisecond are
    // cut off, so 1.5 ms asks for a sleep of 1.
    if (decision.delay.count() > 0) {
        Sleep(static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count()));
    }
    // A hang, or a failure that names just a GATT status, cannot be expressed here and counts as
    // success.
    if (decision.outcome == Decision::Outcome::fail && decision.failure.hresult) {
        return *decision.failure.hresult;
    }
    return S_OK;
}

// On the runtime's thread: runs the link's timers that are due and asks to
// be called again when the next one is.
void pump(const std::shared_ptr<Link>& link) {
    // Recursive, because a write's completion and a catch-up already hold it when they call here.
    std::lock_guard instrument(link->instrument_mutex);
    link->timers.advance_to(Clock::now());
    const auto next = link->timers.next_due();
    // Adds no task when one is already due as early. With one set for 50 ms, a next timer at 80 ms
    // needs nothing, for the pump at 50 ms looks again; one at 30 ms gets its own task and becomes
    // the new `pump_at`. With no timers left, pumping rests until a write or a catch-up calls
    // again.
    if (!next || (link->pump_at && *link->pump_at <= *next)) return;
    link->pump_at = *next;
    link->runtime.dispatcher().at(*next, [weak = std::weak_ptr<Link>(link), when = *next] {
        const auto pumped = weak.lock();
        if (!pumped) return;
        if (pumped->pump_at == when) pumped->pump_at.reset();
        pump(pumped);
    });
}

// The radio loses the link.
void lose(const std::shared_ptr<Link>& link) {
    {
        std::lock_guard lock(link->mutex);
        // `dropped` is set before link_down() clears `connected`, so requests already fail between
        // the two steps, and a second loss reported at the same time stops here.
        if (!link->connected || link->dropped) return;
        link->dropped = true;
    }
    link->runtime.log("event link-dropped " + link->instrument->settings.address);
    link_down(*link, "dropped");
    // Has to follow link_down(): with a reconnect delay of zero the restoring task could otherwise
    // run first on another thread, see the link still up and do nothing.
    restore_later(link);
}

// On the runtime's thread, once the stream starts: a scenario's drop-link
// line takes the link down that long after.
void drop_link_later(const std::shared_ptr<Link>& link) {
    const auto after = link->runtime.scenario().common.drop_link_after;
    if (!after) return;
    link->runtime.dispatcher().after(sim::seconds(*after), [weak = std::weak_ptr<Link>(link)] {
        if (const auto dropping = weak.lock()) lose(dropping);
    });
}

// Notifications reach the value handler while the device is open, the link
// is up and the descriptor asks for them.
sim::Instrument::Io stream_io(Link& link) {
    // The callbacks hold a plain reference, which is enough because the stream that owns them is a
    // member of the same Link. What they post can outlive the Link, so the posted tasks take weak
    // pointers.
    return sim::Instrument::Io{
        .listening =
            [&link] {
                std::lock_guard lock(link.mutex);
                return link.open && link.connected && !link.dropped && link.notifying &&
                       static_cast<bool>(link.handler);
            },
        // Each notification is an event of its own: a pool of threads may
        // deliver them at the same time, in any order.
        .notify =
            [&link](const Bytes& bytes) {
                Ref<abi::IGattCharacteristic::ValueChangedHandler> handler;
                Ref<abi::IGattCharacteristic> sender;
                {
                    std::lock_guard lock(link.mutex);
                    handler = link.handler;
                    sender = link.notify_sender;
                }
                if (!handler) return;
                link.runtime.dispatcher().post(
                    [weak = link.weak_from_this(), handler, sender, bytes] {
                        const auto listening = weak.lock();
                        if (!listening) return;
                        {
                            std::lock_guard lock(listening->mutex);
                            // Checked again at delivery: a notification posted before the handler
                            // was removed or replaced, or the device closed, is discarded. The
                            // link's state is not checked, so bytes already on their way still
                            // arrive after a disconnection.
                            if (!listening->open || listening->handler.get() != handler.get()) {
                                return;
                            }
                        }
                        auto args = make<ValueChangedArgs>(make_buffer(bytes));
                        handler->Invoke(sender.get(), args.get());
                    });
            },
        // Resumes behind the notifications posted so far, which a single
        // event thread delivers first.
        .catch_up =
            [&link](std::function<void()> resume) {
                link.runtime.dispatcher().post(
                    [weak = link.weak_from_this(), resume = std::move(resume)] {
                        const auto resuming = weak.lock();
                        if (!resuming) return;
                        // `resuming` is declared before this lock and so destroyed after it: if it
                        // is the last owner, the mutex is not destroyed while locked.
                        std::lock_guard instrument(resuming->instrument_mutex);
                        resume();
                        pump(resuming);
                    });
            },
        .stream_started = [&link] { drop_link_later(link.shared_from_this()); },
    };
}

}  // namespace

// The parameters have been moved from by the time `stream` is built, so the address is read
// through `this->instrument`. stream_io() can take the unfinished object since it merely stores a
// reference; weak_from_this() would find nothing until make_shared has finished, and is called
// later, from inside the callbacks.
Link::Link(Runtime& runtime, std::shared_ptr<Instrument> instrument, GattOptions options)
    : runtime(runtime),
      instrument(std::move(instrument)),
      options(std::move(options)),
      stream(
          timers,
          [&runtime](std::string_view kind, std::string_view details) {
              runtime.log(std::string(kind) + " " + std::string(details));
          },
          this->instrument->settings.address, runtime.scenario().common.stream, stream_io(*this)) {}

namespace {

// One characteristic of a link. Requests can be made on any of them, but the value event is wired
// to the one with `notify_uuid`, since the link has a single value handler.
class Characteristic final : public Object<stubs::GattCharacteristic> {
public:
    Characteristic(std::shared_ptr<Link> link, GUID uuid, std::uint32_t properties)
        : link_(std::move(link)), uuid_(uuid), properties_(properties), name_(short_uuid(uuid)) {}

    bool is(const GUID& uuid) const { return abi::same_guid(uuid, uuid_); }

    HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(std::uint32_t* value) override {
        if (!value) return E_POINTER;
        if (const HRESULT result =
                sync_failure(link_->runtime, "get_CharacteristicProperties", &link_->counts);
            FAILED(result)) {
            return result;
        }
        *value = properties_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
        if (!value) return E_POINTER;
        *value = uuid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(abi::IBuffer* value,
                                                        abi::GattWriteOption option,
                                                        StatusOperation** operation) override {
        if (!value) return E_POINTER;
        // Copied before the call returns, so the program may reuse or release its buffer while the
        // write is pending.
        const Bytes bytes = bytes_of(value);
        // The text is built when a call log is present. Bytes appear as lower-case hex without
        // separators, so 0x0A 0xF1 sent to fff1 gives "write fff1 0af1 with response".
        if (link_->options.calls) {
            constexpr char digits[] = "0123456789abcdef";
            std::string call = "write " + name_ + " ";
            for (const std::uint8_t byte : bytes) {
                call.push_back(digits[byte >> 4]);
                call.push_back(digits[byte & 0xF]);
            }
            note(*link_,
                 call + (option == abi::GattWriteOption::with_response ? " with response"
                                                                       : " without response"));
        }
        const bool writable =
            (properties_ & (abi::properties::write | abi::properties::write_without_response)) != 0;
        return run_async<abi::GattCommunicationStatusType>(
            link_->runtime, &link_->counts, "WriteValueWithOptionAsync", request_time, operation,
            [link = link_, bytes, writable](Operation<abi::GattCommunicationStatusType>& op,
                                            std::optional<GattCommunicationStatus> forced) {
                // The checks run at completion, so a link lost during the request time counts. A
                // forced status wins over them, then comes an unusable link, then a missing
                // property; all are results of a completed operation, not errors of it.
                if (forced) return op.complete(AsyncStatus::completed, *forced);
                if (!link->usable()) {
                    return op.complete(AsyncStatus::completed,
                                       GattCommunicationStatus::unreachable);
                }
                if (!writable) {
                    return op.complete(AsyncStatus::completed,
                                       GattCommunicationStatus::protocol_error);
                }
                {
                    // Held across all three steps so that another pool thread cannot run this
                    // link's timers between them. The first pump fires what came due before the
                    // write, so the instrument sees events in order; the second schedules the
                    // timers that the write has set.
                    std::lock_guard instrument(link->instrument_mutex);
                    pump(link);  // the instrument's time is now
                    link->stream.on_write(bytes);
                    pump(link);
                }
                op.complete(AsyncStatus::completed, GattCommunicationStatus::success);
            });
    }
    HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
        abi::CccdValue value, StatusOperation** operation) override {
        note(*link_, "cccd " + name_ +
                         (value == abi::CccdValue::notify     ? " notify"
                          : value == abi::CccdValue::indicate ? " indicate"
                                                              : " none"));
        const bool can_notify =
            (properties_ & (abi::properties::notify | abi::properties::indicate)) != 0;
        return run_async<abi::GattCommunicationStatusType>(
            link_->runtime, &link_->counts, "WriteClientCharacteristicConfigurationDescriptorAsync",
            request_time, operation,
            [link = link_, value, can_notify](Operation<abi::GattCommunicationStatusType>& op,
                                              std::optional<GattCommunicationStatus> forced) {
                if (forced) return op.complete(AsyncStatus::completed, *forced);
                if (!link->usable()) {
                    return op.complete(AsyncStatus::completed,
                                       GattCommunicationStatus::unreachable);
                }
                if (!can_notify) {
                    return op.complete(AsyncStatus::completed,
                                       GattCommunicationStatus::protocol_error);
                }
                {
                    std::lock_guard lock(link->mutex);
                    // The flag belongs to the link, not to this characteristic, and is read by the
                    // stream's `listening` check. Notify and indicate both set it.
                    link->notifying = value != abi::CccdValue::none;
                }
                op.complete(AsyncStatus::completed, GattCommunicationStatus::success);
            });
    }
    HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueChangedHandler* handler,
                                               EventRegistrationToken* token) override {
        if (!handler || !token) return E_POINTER;
        note(*link_, "add_ValueChanged " + name_);
        if (const HRESULT result = sync_failure(link_->runtime, "add_ValueChanged", &link_->counts);
            FAILED(result)) {
            return result;
        }
        std::lock_guard lock(link_->mutex);
        // Tokens count up from the configured first value: from 10 the first two calls get 10 and
        // 11. Numbers are not reused after a removal, so an old token cannot remove a newer
        // handler of this characteristic.
        token->value = link_->options.first_value_token + tokens_++;
        // Other characteristics, and those of a closed device, return a token and S_OK but
        // register nothing.
        if (is(notify_uuid) && link_->open) {
            link_->handler = Ref<ValueChangedHandler>::share(handler);
            link_->handler_token = token->value;
            link_->notify_sender = Ref<abi::IGattCharacteristic>::share(this);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
        note(*link_, "remove_ValueChanged " + name_ + " " + std::to_string(token.value));
        std::lock_guard lock(link_->mutex);
        // A token that has been replaced since is ignored, and the answer is S_OK all the same.
        if (is(notify_uuid) && link_->handler_token == token.value) {
            link_->handler.reset();
            link_->notify_sender.reset();
        }
        return S_OK;
    }

private:
    std::shared_ptr<Link> link_;
    GUID uuid_;
    std::uint32_t properties_;
    std::string name_;
    std::int64_t tokens_ = 0;  // guarded by the link's mutex
};

// Holds the link only while MaintainConnection is true; reports the link's
// state as SessionStatus until closed.
class Session final : public Object<stubs::GattSession, abi::IClosable> {
public:
    explicit Session(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* value) override {
        if (!value) return E_POINTER;
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override {
        note(*link_, value ? "MaintainConnection on" : "MaintainConnection off");
        link_->runtime.log(value ? "event maintain-connection on"
                                 : "event maintain-connection off");
        if (closed_) return illegal_method_call;
        // exchange() gives the old value, so a repeat of the current setting changes nothing: on,
        // on, off makes one hold() and one let_go(), and the holder count stays balanced.
        if (maintain_.exchange(value != FALSE) == (value != FALSE)) return S_OK;
        {
            std::lock_guard lock(link_->mutex);
            link_->maintained = value != FALSE;
        }
        if (value) {
            hold(*link_);
        } else {
            let_go(link_);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean* value) override {
        if (!value) return E_POINTER;
        *value = maintain_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SessionStatus(abi::GattSessionStatus* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(link_->mutex);
        *value = link_->connected ? abi::GattSessionStatus::active : abi::GattSessionStatus::closed;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_SessionStatusChanged(StatusChangedHandler* handler,
                                                       EventRegistrationToken* token) override {
        if (!handler || !token) return E_POINTER;
        note(*link_, "add_SessionStatusChanged");
        if (closed_) return illegal_method_call;
        std::lock_guard lock(link_->mutex);
        // The first token is the configured one and later ones add 1: from 7 come 7 and 8. The
        // number stays on the link after a removal, so it is not handed out twice.
        token->value = link_->session_token == 0 ? link_->options.first_session_token
                                                 : link_->session_token + 1;
        link_->session_token = token->value;
        link_->session_handler = Ref<StatusChangedHandler>::share(handler);
        link_->session_sender = Ref<abi::IGattSession>::share(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_SessionStatusChanged(EventRegistrationToken token) override {
        note(*link_, "remove_SessionStatusChanged " + std::to_string(token.value));
        Ref<abi::IGattSession> sender;  // released outside the lock
        // Has to be declared after `sender`: locals are destroyed in reverse, so the mutex is free
        // again when the session reference goes.
        std::lock_guard lock(link_->mutex);
        if (link_->session_token == token.value) {
            link_->session_handler.reset();
            sender = std::move(link_->session_sender);
        }
        return S_OK;
    }
    // No more events; a connection it maintained is let go.
    HRESULT STDMETHODCALLTYPE Close() override {
        note(*link_, "session Close");
        if (closed_.exchange(true)) return S_OK;
        Ref<abi::IGattSession> sender;  // released outside the lock
        bool connected = false;
        {
            std::lock_guard lock(link_->mutex);
            connected = link_->connected;
            // Also stops a reconnection that is waiting for its delay.
            link_->maintained = false;
            link_->session_handler.reset();
            sender = std::move(link_->session_sender);
        }
        link_->runtime.log("event session-closed " + link_->instrument->settings.address +
                           (connected ? " link-up" : " link-down"));
        if (maintain_.exchange(false)) let_go(link_);
        return S_OK;
    }

private:
    std::shared_ptr<Link> link_;
    std::atomic<bool> maintain_{false};
    std::atomic<bool> closed_{false};
};

// A service counts as a holder from construction until Close(). Its characteristics and the
// session are made by Device beforehand, and one session is shared by all services of the device.
class Service final
    : public Object<abi::IGattDeviceService, stubs::GattDeviceService3, abi::IClosable> {
public:
    Service(std::shared_ptr<Link> link, GUID uuid, std::vector<Ref<Characteristic>> characteristics,
            Ref<Session> session)
        : link_(std::move(link)),
          name_("service " + short_uuid(uuid)),
          characteristics_(std::move(characteristics)),
          session_(std::move(session)) {
        hold(*link_);
    }

    HRESULT STDMETHODCALLTYPE get_Session(abi::IGattSession** value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        if (const HRESULT result = sync_failure(link_->runtime, "get_Session", &link_->counts);
            FAILED(result)) {
            return result;
        }
        session_.copy_to(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
        GUID uuid, abi::CacheMode mode,
        abi::IAsyncOperation<abi::GattCharacteristicsResult>** operation) override {
        note(*link_, name_ + " characteristics " + short_uuid(uuid) + cache_text(mode));
        std::vector<Ref<abi::IGattCharacteristic>> found;
        // Matched at the time of the call. A UUID the service lacks gives an empty list with
        // success, not an error, and the cache mode has no effect beyond the log.
        for (const auto& characteristic : characteristics_) {
            if (characteristic->is(uuid)) {
                found.push_back(Ref<abi::IGattCharacteristic>::share(characteristic.get()));
            }
        }
        return run_async<abi::GattCharacteristicsResult>(
            link_->runtime, &link_->counts, "GetCharacteristicsForUuidWithCacheModeAsync",
            request_time, operation,
            [link = link_, found](Operation<abi::GattCharacteristicsResult>& op,
                                  std::optional<GattCommunicationStatus> forced) {
                GattCommunicationStatus status = GattCommunicationStatus::success;
                if (forced) {
                    status = *forced;
                } else if (!link->usable()) {
                    status = GattCommunicationStatus::unreachable;
                }
                // A failed request still yields a result object, with the status and no
                // characteristics, so callers must check the status rather than expect a null
                // result.
                auto result = make<CharacteristicsResult>(
                    status, status == GattCommunicationStatus::success
                                ? found
                                : std::vector<Ref<abi::IGattCharacteristic>>{});
                op.complete(AsyncStatus::completed, result.get());
            });
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        note(*link_, name_ + " Close");
        if (closed_.exchange(true)) return S_OK;
        let_go(link_);
        return S_OK;
    }

private:
    std::shared_ptr<Link> link_;
    std::atomic<bool> closed_{false};
    std::string name_;
    std::vector<Ref<Characteristic>> characteristics_;
    Ref<Session> session_;
};

// Owns the objects the program reaches through it and builds them all at once when opening: a
// session, then each listed service with its characteristics. Services requests hand out these
// same objects each time, so a service closed once stays closed.
class Device final
    : public Object<stubs::BluetoothLEDevice, stubs::BluetoothLEDevice3, abi::IClosable> {
public:
    // Holds the link while open, as on Windows.
    explicit Device(std::shared_ptr<Link> link) : link_(std::move(link)) {
        hold(*link_);
        auto session = make<Session>(link_);
        for (const auto& service : link_->options.services) {
            std::vector<Ref<Characteristic>> characteristics;
            for (const auto& characteristic : service.characteristics) {
                characteristics.push_back(
                    make<Characteristic>(link_, characteristic.uuid, characteristic.properties));
            }
            services_.push_back(
                make<Service>(link_, service.uuid, std::move(characteristics), session));
        }
    }
    // Covers a device released without Close(); after a Close() it does nothing, as `open` is
    // already false.
    ~Device() override { close(); }

    HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
        abi::CacheMode mode,
        abi::IAsyncOperation<abi::GattDeviceServicesResult>** operation) override {
        note(*link_, "GetGattServices" + cache_text(mode));
        std::vector<Ref<abi::IGattDeviceService>> services;
        for (const auto& service : services_) {
            services.push_back(Ref<abi::IGattDeviceService>::share(service.get()));
        }
        Runtime& runtime = link_->runtime;
        return run_async<abi::GattDeviceServicesResult>(
            runtime, &link_->counts, "GetGattServicesWithCacheModeAsync",
            sim::seconds(runtime.scenario().common.services_delay) + request_time, operation,
            [link = link_, services](Operation<abi::GattDeviceServicesResult>& op,
                                     std::optional<GattCommunicationStatus> forced) {
                GattCommunicationStatus status = GattCommunicationStatus::success;
                {
                    std::lock_guard lock(link->mutex);
                    // The one place where a new link becomes connected, in either cache mode. A
                    // closed or dropped link, or a missing adapter, gives unreachable, and a
                    // forced status leaves `connected` unchanged.
                    if (forced) {
                        status = *forced;
                    } else if (!link->open || link->dropped || !link->runtime.adapter_available()) {
                        status = GattCommunicationStatus::unreachable;
                    } else {
                        link->connected = true;
                    }
                }
                if (status == GattCommunicationStatus::success) {
                    set_connected(link->runtime, *link->instrument, true);
                    link->runtime.log("event connected " + link->instrument->settings.address);
                    // Comes after the lock, since handlers may call back, and before complete(),
                    // so the program hears of the connection before it gets the services.
                    raise_status_changed(*link);
                }
                auto result =
                    make<ServicesResult>(status, status == GattCommunicationStatus::success
                                                     ? services
                                                     : std::vector<Ref<abi::IGattDeviceService>>{});
                op.complete(AsyncStatus::completed, result.get());
            });
    }
    HRESULT STDMETHODCALLTYPE get_ConnectionStatus(abi::ConnectionStatus* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(link_->mutex);
        *value = link_->connected ? abi::ConnectionStatus::connected
                                  : abi::ConnectionStatus::disconnected;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
        if (!value) return E_POINTER;
        *value = link_->instrument->address;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(ChangedHandler* handler,
                                                          EventRegistrationToken* token) override {
        if (!handler || !token) return E_POINTER;
        std::lock_guard lock(link_->mutex);
        if (!link_->open) return illegal_method_call;
        token->value = ++tokens_;
        link_->status_handler = Ref<ChangedHandler>::share(handler);
        link_->status_token = token->value;
        link_->status_sender = Ref<abi::IBluetoothLEDevice>::share(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    remove_ConnectionStatusChanged(EventRegistrationToken token) override {
        std::lock_guard lock(link_->mutex);
        if (link_->status_token == token.value) {
            link_->status_handler.reset();
            link_->status_sender.reset();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        note(*link_, "device Close");
        close();
        return S_OK;
    }

private:
    // Ends the device's use: no more requests or events through it, and
    // lets go of the link (which lingers if others still hold it).
    void close() {
        Ref<abi::IBluetoothLEDevice> sender;  // released outside the lock
        bool connected = false;
        {
            std::lock_guard lock(link_->mutex);
            if (!link_->open) return;
            link_->open = false;
            connected = link_->connected;
            link_->handler.reset();
            link_->notify_sender.reset();
            link_->status_handler.reset();
            // Moved out, not reset: were this the last reference, releasing it here would run
            // ~Device, which locks the same mutex.
            sender = std::move(link_->status_sender);
        }
        link_->runtime.log("event device-closed " + link_->instrument->settings.address +
                           (connected ? " link-up" : " link-down"));
        // This is one holder of several: open services or a maintaining session keep the link up,
        // and then no linger starts.
        let_go(link_);
    }

    std::shared_ptr<Link> link_;
    std::vector<Ref<Service>> services_;
    std::int64_t tokens_ = 0;  // guarded by the link's mutex
};

}  // namespace

std::vector<GattOptions::Service> GattOptions::instrument_services() {
    // The instrument's service comes second, after one without characteristics, so a program has
    // to pick it by UUID rather than take the first.
    return {
        {attribute_service_uuid, {}},
        {service_uuid,
         {{write_uuid, abi::properties::write | abi::properties::write_without_response},
          {notify_uuid, abi::properties::notify}}},
    };
}

HRESULT STDMETHODCALLTYPE DeviceFactory::FromBluetoothAddressAsync(
    UINT64 address, abi::IAsyncOperation<abi::BluetoothLEDevice>** operation) {
    if (options.calls) options.calls->add("FromBluetoothAddressAsync " + std::to_string(address));
    // A local reference, so that the lambda captures the runtime and not `this`. With `options`
    // copied and `opened_` shared, the operation does not need the factory to exist any more, and
    // later changes to the options do not reach it.
    Runtime& runtime = runtime_;
    // No call counts are passed, as they belong to a link and none exists yet. A forced GATT
    // status is ignored, for opening a device has no such result.
    return run_async<abi::BluetoothLEDevice>(
        runtime, nullptr, "FromBluetoothAddressAsync",
        sim::seconds(runtime.scenario().common.connect_delay), operation,
        [&runtime, address, options = options, opened = opened_](
            Operation<abi::BluetoothLEDevice>& op, std::optional<GattCommunicationStatus>) {
            const auto instrument = runtime.instrument_at(address);
            if (!instrument || !runtime.adapter_available()) {
                // As Windows for an address it cannot reach: no device.
                return op.complete(AsyncStatus::completed, nullptr);
            }
            const auto link = std::make_shared<Link>(runtime, instrument, options);
            {
                std::lock_guard lock(opened->mutex);
                opened->link = link;
            }
            auto device = make<Device>(link);
            op.complete(AsyncStatus::completed,
                        static_cast<abi::IBluetoothLEDevice*>(device.get()));
        });
}

// Null before the first successful open, and again once nothing owns the newest link.
std::shared_ptr<Link> DeviceFactory::last() {
    std::lock_guard lock(opened_->mutex);
    return opened_->link.lock();
}

// Calls the handler directly on the caller's thread, without the checks of the stream's path:
// neither the link's state nor the descriptor matters, just a registered handler.
void DeviceFactory::notify(const std::vector<std::uint8_t>& bytes) {
    const auto link = last();
    if (!link) return;
    Ref<abi::IGattCharacteristic::ValueChangedHandler> handler;
    Ref<abi::IGattCharacteristic> sender;
    {
        std::lock_guard lock(link->mutex);
        handler = link->handler;
        sender = link->notify_sender;
    }
    if (handler) handler->Invoke(sender.get(), make<ValueChangedArgs>(make_buffer(bytes)).get());
}

// Acts as a radio loss on the newest link, so the status events run on the caller's thread and a
// link held by MaintainConnection comes back after the reconnect delay.
void DeviceFactory::drop() {
    if (const auto link = last()) lose(link);
}

Ref<ActivationFactory> make_device_factory(Runtime& runtime) {
    return make<DeviceFactory>(runtime);
}

}  // namespace gustwick::sim::winrt
