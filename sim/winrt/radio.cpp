// The advertisement watcher: advertisements of the instruments in range,
// raised on the runtime's thread while the watcher runs.
#include <cstdint>
#include <memory>
#include <string>

#include <winstring.h>

#include "sim/winrt/factories.h"
#include "sim/winrt/runtime.h"

namespace gustwick::sim::winrt {

namespace {

using abi::BluetoothError;
using abi::WatcherStatus;

class Advertisement final : public Object<abi::IBluetoothLEAdvertisement> {
public:
    explicit Advertisement(std::wstring name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Flags(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
        if (!value) return E_POINTER;
        // Each call creates a new string that the caller has to delete. An empty name also
        // succeeds and gives a null HSTRING, which is how Windows represents the empty string.
        return WindowsCreateString(name_.data(), static_cast<UINT32>(name_.size()), value);
    }

private:
    std::wstring name_;
};

// Nothing changes after construction apart from the reference count, so a handler may keep the
// arguments and read them on another thread without a lock.
class ReceivedArgs final : public Object<abi::IBluetoothLEAdvertisementReceivedEventArgs> {
public:
    ReceivedArgs(std::uint64_t address, INT16 rssi, std::wstring name)
        : address_(address), rssi_(rssi), advertisement_(make<Advertisement>(std::move(name))) {}
    HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
        if (!value) return E_POINTER;
        *value = rssi_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
        if (!value) return E_POINTER;
        *value = address_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AdvertisementType(std::int32_t* value) override {
        if (!value) return E_POINTER;
        *value = 0;  // connectable undirected
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Timestamp(abi::DateTime* value) override {
        if (!value) return E_POINTER;
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // FILETIME and DateTime both count 100 ns units from 1601, so joining the two 32-bit
        // halves is the whole conversion: a high part of 1 and a low part of 5 give 4294967301.
        // The clock is read at each call, not when the event was raised.
        value->universal_time = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Advertisement(abi::IBluetoothLEAdvertisement** value) override {
        if (!value) return E_POINTER;
        advertisement_.copy_to(value);
        return S_OK;
    }

private:
    std::uint64_t address_;
    INT16 rssi_;
    Ref<Advertisement> advertisement_;
};

class StoppedArgs final : public Object<abi::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
public:
    explicit StoppedArgs(BluetoothError error) : error_(error) {}
    HRESULT STDMETHODCALLTYPE get_Error(BluetoothError* value) override {
        if (!value) return E_POINTER;
        *value = error_;
        return S_OK;
    }

private:
    BluetoothError error_;
};

// A running watcher has one chain of timed calls per instrument, in which `advertise` schedules
// its own successor. Timers are not cancelled; each carries the generation of its Start, and a
// stale one ends its chain. `mutex_` guards the status, the mode, the handlers and their tokens.
// It is not held while a handler is invoked or while the runtime's own mutex is taken, so there is
// no lock order between the two to keep.
class Watcher final : public Object<abi::IBluetoothLEAdvertisementWatcher> {
public:
    explicit Watcher(Runtime& runtime) : runtime_(runtime) {}

    HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(abi::TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(abi::TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(abi::TimeSpan*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(abi::TimeSpan*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Status(WatcherStatus* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ScanningMode(abi::ScanningMode* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = mode_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ScanningMode(abi::ScanningMode value) override {
        if (const HRESULT result = failure("put_ScanningMode"); FAILED(result)) return result;
        std::lock_guard lock(mutex_);
        // The mode is stored for get_ScanningMode only; `advertise` does not look at it.
        mode_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(IInspectable*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Start() override {
        if (const HRESULT result = failure("Start"); FAILED(result)) return result;
        std::uint64_t generation = 0;
        // Once: the adapter may appear between two looks.
        const bool available = runtime_.adapter_available();
        {
            std::lock_guard lock(mutex_);
            // Starting a running watcher succeeds without new timers. A second set would make
            // every instrument advertise twice per interval.
            if (status_ == WatcherStatus::started) return S_OK;
            // Timers left over from a run before the last Stop still carry the old number. Without
            // a new one they would join in again, since the status is back to started.
            generation = ++generation_;
            // Without a usable radio the watcher aborts, as on Windows.
            status_ = available ? WatcherStatus::started : WatcherStatus::aborted;
        }
        if (!available) {
            runtime_.log("event watcher-aborted radio-not-available");
            // Start itself still returns S_OK. The caller learns of the missing radio from the
            // aborted status and from the Stopped event, which arrives later on the dispatcher.
            raise_stopped(BluetoothError::radio_not_available);
            return S_OK;
        }
        runtime_.log("event watcher-started");
        for (const auto& instrument : runtime_.instruments()) {
            // The first advertisement comes after half an interval and the others a whole interval
            // apart: with an interval of one second, at about 0.5, 1.5 and 2.5 seconds.
            const auto interval = sim::seconds(instrument->settings.interval);
            advertise_later(instrument, generation, interval / 2);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        // A fail rule sets only the return value. A running watcher stops and raises its event all
        // the same, and the caller gets the failure; one that is not running just returns the
        // result.
        const HRESULT result = failure("Stop");
        {
            std::lock_guard lock(mutex_);
            if (status_ != WatcherStatus::started) return FAILED(result) ? result : S_OK;
            ++generation_;
            status_ = WatcherStatus::stopped;
        }
        runtime_.log("event watcher-stopped");
        raise_stopped(BluetoothError::success);
        return result;
    }
    HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler,
                                           EventRegistrationToken* token) override {
        if (!handler || !token) return E_POINTER;
        if (const HRESULT result = failure("add_Received"); FAILED(result)) return result;
        std::lock_guard lock(mutex_);
        // There is one slot for the handler: a second registration replaces the first, whose token
        // then no longer removes anything.
        received_ = Ref<ReceivedHandler>::share(handler);
        // Both events draw from the same counter, so a token of one does not match the other. The
        // first token is 1, which leaves 0 for "not registered yet".
        token->value = ++tokens_;
        received_token_ = token->value;
        return S_OK;
    }
    // An unknown token is ignored with S_OK. An `advertise` that has already copied the handler
    // can still deliver one event after this returns.
    HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) override {
        std::lock_guard lock(mutex_);
        if (token.value == received_token_) received_.reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler* handler,
                                          EventRegistrationToken* token) override {
        if (!handler || !token) return E_POINTER;
        if (const HRESULT result = failure("add_Stopped"); FAILED(result)) return result;
        std::lock_guard lock(mutex_);
        stopped_ = Ref<StoppedHandler>::share(handler);
        token->value = ++tokens_;
        stopped_token_ = token->value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) override {
        std::lock_guard lock(mutex_);
        if (token.value == stopped_token_) stopped_.reset();
        return S_OK;
    }

private:
    // The HRESULT a fail rule gives this call, or S_OK.
    HRESULT failure(std::string_view method) {
        // A hang outcome counts as S_OK here, because these calls return directly and have no
        // operation to leave unfinished.
        const Decision decision = runtime_.decide(method);
        // The delay blocks the calling thread, so the methods call `failure` before they lock
        // `mutex_`; otherwise the runtime's thread would be held up as well. Fractions of a
        // millisecond are cut off: 1.5 ms sleeps for 1.
        if (decision.delay.count() > 0)
            Sleep(static_cast<DWORD>(
                std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count()));
        if (decision.outcome == Decision::Outcome::fail && decision.failure.hresult) {
            return *decision.failure.hresult;
        }
        return S_OK;
    }

    void advertise_later(const std::shared_ptr<Instrument>& instrument, std::uint64_t generation,
                         Dispatcher::Clock::duration delay) {
        // The pending timer owns a reference, so a started watcher stays alive after its user has
        // released it, until Stop lets the chains run out.
        Ref<Watcher> self = Ref<Watcher>::share(this);
        runtime_.dispatcher().after(
            delay, [self, instrument, generation] { self->advertise(instrument, generation); });
    }

    // On the runtime's thread.
    void advertise(const std::shared_ptr<Instrument>& instrument, std::uint64_t generation) {
        Ref<ReceivedHandler> handler;
        {
            std::lock_guard lock(mutex_);
            // Returning here, before the next advertise_later, is what ends a chain.
            if (generation != generation_ || status_ != WatcherStatus::started) return;
            // Copied so that it can be invoked without the lock: the handler may call Stop or
            // remove_Received, which lock the same mutex.
            handler = received_;
        }
        bool connected = false;
        {
            std::lock_guard lock(runtime_.mutex());
            connected = instrument->connected;
        }
        if (!connected && handler) {
            // The signal strength runs through a cycle of seven values from 3 below to 3 above the
            // setting. For a setting of -60 the steps give -62, -61, -60, -59, -58, -57, -63 and
            // then start over. All instruments of the watcher share the step.
            const int rssi = instrument->settings.rssi - 3 + static_cast<int>(++rssi_step_ % 7);
            auto args = make<ReceivedArgs>(instrument->address, static_cast<INT16>(rssi),
                                           wide(instrument->settings.name.value_or("")));
            handler->Invoke(this, args.get());
        }
        // Scheduled even when nothing was raised, so that advertisements resume once the link
        // drops or a handler is registered.
        advertise_later(instrument, generation, sim::seconds(instrument->settings.interval));
    }

    // Posting keeps the handler off the thread that called Start or Stop. The handler is looked up
    // when the job runs, so one removed in the meantime is not called.
    void raise_stopped(BluetoothError error) {
        Ref<Watcher> self = Ref<Watcher>::share(this);
        runtime_.dispatcher().post([self, error] {
            Ref<StoppedHandler> handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->stopped_;
            }
            auto args = make<StoppedArgs>(error);
            if (handler) handler->Invoke(self.get(), args.get());
        });
    }

    Runtime& runtime_;
    std::mutex mutex_;
    WatcherStatus status_ = WatcherStatus::created;
    abi::ScanningMode mode_ = abi::ScanningMode::passive;
    std::uint64_t generation_ = 0;
    std::int64_t tokens_ = 0;
    std::int64_t received_token_ = 0;
    std::int64_t stopped_token_ = 0;
    Ref<ReceivedHandler> received_;
    Ref<StoppedHandler> stopped_;
    std::uint64_t rssi_step_ = 0;  // on the runtime's thread only
};

class WatcherFactory final : public Object<ActivationFactory> {
public:
    explicit WatcherFactory(Runtime& runtime) : runtime_(runtime) {}
    HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
        if (!instance) return E_POINTER;
        *instance = nullptr;
        // Only a fail outcome with an HRESULT changes the answer here; the delay of the decision
        // is not waited for.
        const Decision decision = runtime_.decide("ActivateInstance");
        if (decision.outcome == Decision::Outcome::fail && decision.failure.hresult) {
            return *decision.failure.hresult;
        }
        // `watcher` drops its reference at the end of the scope, so the AddRef below provides the
        // one that the caller owns and must release.
        auto watcher = make<Watcher>(runtime_);
        *instance = static_cast<abi::IBluetoothLEAdvertisementWatcher*>(watcher.get());
        (*instance)->AddRef();
        return S_OK;
    }

private:
    Runtime& runtime_;
};

}  // namespace

// The factory and its watchers keep a plain reference to `runtime`, which therefore has to outlive
// them all.
Ref<ActivationFactory> make_watcher_factory(Runtime& runtime) {
    return make<WatcherFactory>(runtime);
}

}  // namespace gustwick::sim::winrt
