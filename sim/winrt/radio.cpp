// The advertisement watcher: advertisements of the instruments in range,
// raised on the runtime's threads while the watcher runs.
#include "sim/winrt/watcher.h"

#include <string>

#include "sim/winrt/event_args.h"
#include "sim/winrt/factories.h"
#include "sim/winrt/runtime.h"

namespace gustwick::sim::winrt {

namespace {

using abi::BluetoothError;
using abi::WatcherStatus;

// HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE): Windows 11's Start with the
// radio off.
constexpr HRESULT device_not_available = static_cast<HRESULT>(0x800710DF);

}  // namespace

// The runtime is kept by reference, so it must outlive the watcher and any task the watcher has
// left with its dispatcher.
Watcher::Watcher(Runtime& runtime) : runtime_(runtime) {}

// Hands one advertisement to the Received handler on the caller's own thread, without the
// dispatcher. The handler is copied under mutex_ and invoked after the lock is gone: the mutex is
// not recursive, so a handler that calls Stop or remove_Received would otherwise deadlock. The
// copied reference also keeps the handler alive if it is removed meanwhile.
void Watcher::receive(std::uint64_t address, std::wstring name, INT16 rssi) {
    Ref<ReceivedHandler> handler;
    {
        std::lock_guard lock(mutex_);
        if (status_ != WatcherStatus::started) return;
        handler = received_.handler;
    }
    if (handler) handler->Invoke(this, make<ReceivedArgs>(address, rssi, std::move(name)).get());
}

// Ends the watcher as the system would. Raising generation_ makes advertisement tasks already
// scheduled return without effect. Unlike raise_stopped, this invokes the Stopped handler before
// it returns, on the caller's thread.
void Watcher::stop_on_its_own(BluetoothError error) {
    Ref<StoppedHandler> handler;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        status_ = WatcherStatus::aborted;
        handler = stopped_.handler;
    }
    runtime_.log("event watcher-aborted");
    if (handler) handler->Invoke(this, make<StoppedArgs>(error).get());
}

bool Watcher::has_handlers() {
    std::lock_guard lock(mutex_);
    return received_.handler || stopped_.handler;
}

HRESULT STDMETHODCALLTYPE Watcher::get_Status(WatcherStatus* value) {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = status_;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE Watcher::get_ScanningMode(abi::ScanningMode* value) {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = mode_;
    return S_OK;
}
// May be called while the watcher runs: advertise reads mode_ anew each time, so the change counts
// from the next advertisement. The call is recorded before the rules are asked, so a failed one is
// in calls_ too.
HRESULT STDMETHODCALLTYPE Watcher::put_ScanningMode(abi::ScanningMode value) {
    calls_.add(value == abi::ScanningMode::active ? "mode active" : "mode passive");
    if (const HRESULT result = failure("put_ScanningMode"); FAILED(result)) return result;
    std::lock_guard lock(mutex_);
    mode_ = value;
    return S_OK;
}
// Records the call, applies the rules, settles the status under the lock, and then either reports
// the missing radio or schedules a first advertisement per instrument. The log and the events come
// after the lock is released.
HRESULT STDMETHODCALLTYPE Watcher::Start() {
    calls_.add("Start");
    if (const HRESULT result = failure("Start"); FAILED(result)) return result;
    const RadioOff radio_off = runtime_.scenario().radio_off;
    std::uint64_t generation = 0;
    // Once: the adapter may appear between two looks.
    const bool available = runtime_.adapter_available();
    {
        std::lock_guard lock(mutex_);
        // A second Start while running changes nothing; scheduling again would give each
        // instrument two chains of advertisements.
        if (status_ == WatcherStatus::started) return S_OK;
        // Ties the scheduled tasks to this run. If generation_ is 0, Start makes it 1, Stop 2 and
        // the next Start 3; a task left over from run 1 then finds 3 and ends, even though the
        // status is started again.
        generation = ++generation_;
        // Without a usable radio Windows 10 starts the watcher and
        // aborts it; Windows 11 refuses the start, with or without a
        // Stopped event.
        if (available) {
            status_ = WatcherStatus::started;
        } else if (radio_off != RadioOff::windows11_silent) {
            // The silent variant leaves the status as it was, which is created for a new watcher.
            status_ = WatcherStatus::aborted;
        }
    }
    if (!available) {
        switch (radio_off) {
            case RadioOff::windows10:
                runtime_.log("event watcher-aborted radio-not-available");
                // Posted to the dispatcher, so the Stopped event may arrive before or after Start
                // returns.
                raise_stopped(BluetoothError::radio_not_available);
                return S_OK;
            case RadioOff::windows11:
                runtime_.log("event watcher-refused radio-not-available stopped-event");
                raise_stopped(BluetoothError::radio_not_available);
                return device_not_available;
            case RadioOff::windows11_silent:
                runtime_.log("event watcher-refused radio-not-available");
                return device_not_available;
        }
    }
    runtime_.log("event watcher-started");
    // The first advertisement comes after half an interval and later ones a full interval apart:
    // with 0.02 s, at about 10, 30 and 50 ms. The list needs no lock, as it is filled in Runtime's
    // constructor and not changed afterwards.
    for (const auto& instrument : runtime_.instruments()) {
        const auto interval = sim::seconds(instrument->settings.interval);
        advertise_later(instrument, generation, interval / 2);
    }
    return S_OK;
}
// A fail rule changes the returned HRESULT but not the effect: a running watcher is stopped and
// raises Stopped all the same. The rule is asked before locking because it may sleep.
HRESULT STDMETHODCALLTYPE Watcher::Stop() {
    calls_.add("Stop");
    const HRESULT result = failure("Stop");
    {
        std::lock_guard lock(mutex_);
        // A watcher that is not running raises no event, so a repeated Stop gives no second
        // Stopped.
        if (status_ != WatcherStatus::started) return FAILED(result) ? result : S_OK;
        ++generation_;
        status_ = WatcherStatus::stopped;
    }
    runtime_.log("event watcher-stopped");
    raise_stopped(BluetoothError::success);
    return result;
}
HRESULT STDMETHODCALLTYPE Watcher::add_Received(ReceivedHandler* handler,
                                                EventRegistrationToken* token) {
    return add("add_Received", received_, handler, token);
}
HRESULT STDMETHODCALLTYPE Watcher::remove_Received(EventRegistrationToken token) {
    return remove("remove_Received", received_, token);
}
HRESULT STDMETHODCALLTYPE Watcher::add_Stopped(StoppedHandler* handler,
                                               EventRegistrationToken* token) {
    return add("add_Stopped", stopped_, handler, token);
}
HRESULT STDMETHODCALLTYPE Watcher::remove_Stopped(EventRegistrationToken token) {
    return remove("remove_Stopped", stopped_, token);
}

// Each event has one slot: a second add replaces the first handler and its token. Tokens come from
// one counter for both events, so a token of Received does not match the Stopped slot. Null
// arguments are refused before the rules are asked and do not use up a call number.
template <class Handler>
HRESULT Watcher::add(std::string_view method, Slot<Handler>& slot, Handler* handler,
                     EventRegistrationToken* token) {
    calls_.add(std::string(method));
    if (!handler || !token) return E_POINTER;
    if (const HRESULT result = failure(method); FAILED(result)) return result;
    std::lock_guard lock(mutex_);
    slot.handler = Ref<Handler>::share(handler);
    token->value = ++tokens_;
    slot.token = token->value;
    return S_OK;
}
// A token that does not match, such as that of a replaced handler, leaves the slot alone and still
// gives S_OK. The fail rules are not asked here.
template <class Handler>
HRESULT Watcher::remove(std::string_view method, Slot<Handler>& slot,
                        EventRegistrationToken token) {
    calls_.add(std::string(method) + " " + std::to_string(token.value));
    std::lock_guard lock(mutex_);
    if (token.value == slot.token) slot.handler.reset();
    return S_OK;
}

// The HRESULT a fail rule gives this call, or S_OK.
HRESULT Watcher::failure(std::string_view method) {
    const Decision decision = runtime_.decide(method);
    // The delay blocks the calling thread. Callers must not hold mutex_ here, or events would wait
    // as well. Fractions of a millisecond are cut off.
    if (decision.delay.count() > 0)
        Sleep(static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count()));
    // A hang, or a failure without an HRESULT, lets the call go on as successful.
    if (decision.outcome == Decision::Outcome::fail && decision.failure.hresult) {
        return *decision.failure.hresult;
    }
    return S_OK;
}

// The task holds a reference to the watcher, so the watcher outlives its client's last Release
// until the task has run.
void Watcher::advertise_later(const std::shared_ptr<Instrument>& instrument,
                              std::uint64_t generation, Dispatcher::Clock::duration delay) {
    Ref<Watcher> self = Ref<Watcher>::share(this);
    runtime_.dispatcher().after(
        delay, [self, instrument, generation] { self->advertise(instrument, generation); });
}

// On the runtime's thread.
void Watcher::advertise(const std::shared_ptr<Instrument>& instrument, std::uint64_t generation) {
    Ref<ReceivedHandler> handler;
    bool active = false;
    {
        std::lock_guard lock(mutex_);
        // Returning here schedules no successor, which is how the chain of a finished run ends.
        if (generation != generation_ || status_ != WatcherStatus::started) return;
        handler = received_.handler;
        active = mode_ == abi::ScanningMode::active;
    }
    bool connected = false;
    {
        // Taken after mutex_ was released, so the two mutexes are not nested and need no order
        // between them.
        std::lock_guard lock(runtime_.mutex());
        connected = instrument->connected;
    }
    // While connected, or without a handler, the event is skipped but the chain goes on, so
    // advertisements return by themselves when the link drops.
    if (!connected && handler) {
        // Varies the signal by up to 3 either way: with a setting of -60, remainders 0 to 6 give
        // -63 to -57.
        const int rssi = instrument->settings.rssi - 3 + static_cast<int>(++rssi_step_ % 7);
        const std::wstring name = wide(instrument->settings.name.value_or(""));
        const bool in_response = runtime_.scenario().name_in_scan_response;
        handler->Invoke(this, make<ReceivedArgs>(instrument->address, static_cast<INT16>(rssi),
                                                 in_response ? std::wstring() : name,
                                                 advertisement_type::connectable_undirected)
                                  .get());
        // The scan response: an event of its own, only for an active scan.
        if (in_response && active) {
            Ref<Watcher> self = Ref<Watcher>::share(this);
            // Posted as a task of its own, so a Stop can come in between; hence the second check
            // of generation and status. It uses the handler, name and signal of the advertisement
            // it answers.
            runtime_.dispatcher().post([self, handler, instrument, generation, rssi, name] {
                {
                    std::lock_guard lock(self->mutex_);
                    if (generation != self->generation_ || self->status_ != WatcherStatus::started)
                        return;
                }
                handler->Invoke(self.get(),
                                make<ReceivedArgs>(instrument->address, static_cast<INT16>(rssi),
                                                   name, advertisement_type::scan_response)
                                    .get());
            });
        }
    }
    // Scheduled after the handler has returned, so a slow handler delays the next advertisement
    // instead of overlapping with it.
    advertise_later(instrument, generation, sim::seconds(instrument->settings.interval));
}

// Looks up the handler when the task runs, not when it is posted: one removed in between is not
// called, one added in between is.
void Watcher::raise_stopped(BluetoothError error) {
    Ref<Watcher> self = Ref<Watcher>::share(this);
    runtime_.dispatcher().post([self, error] {
        Ref<StoppedHandler> handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->stopped_.handler;
        }
        auto args = make<StoppedArgs>(error);
        if (handler) handler->Invoke(self.get(), args.get());
    });
}

namespace {

// Creates watchers that share the given runtime, which must outlive the factory and them.
class WatcherFactory final : public Object<ActivationFactory> {
public:
    explicit WatcherFactory(Runtime& runtime) : runtime_(runtime) {}
    HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
        if (!instance) return E_POINTER;
        *instance = nullptr;
        // The result was set to null first, so a caller whose activation fails by rule reads no
        // stale pointer.
        const Decision decision = runtime_.decide("ActivateInstance");
        if (decision.outcome == Decision::Outcome::fail && decision.failure.hresult) {
            return *decision.failure.hresult;
        }
        // The local reference ends with this scope; the AddRef below is the one the caller owns
        // and must release.
        auto watcher = make<Watcher>(runtime_);
        *instance = static_cast<abi::IBluetoothLEAdvertisementWatcher*>(watcher.get());
        (*instance)->AddRef();
        return S_OK;
    }

private:
    Runtime& runtime_;
};

}  // namespace

Ref<ActivationFactory> make_watcher_factory(Runtime& runtime) {
    return make<WatcherFactory>(runtime);
}

}  // namespace gustwick::sim::winrt
