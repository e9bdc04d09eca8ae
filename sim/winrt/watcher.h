// The advertisement watcher: advertisements of the instruments in range,
// raised on the runtime's threads while the watcher runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/winrt/call_log.h"
#include "sim/winrt/dispatcher.h"
#include "sim/winrt/object.h"
#include "sim/winrt/stubs.h"

namespace gustwick::sim::winrt {

class Runtime;
struct Instrument;

class Watcher final : public Object<stubs::AdvertisementWatcher> {
public:
    explicit Watcher(Runtime& runtime);

    // For tests in process: an advertisement, or the watcher's abort, raised
    // now on the calling thread, as the runtime raises them on its own.
    void receive(std::uint64_t address, std::wstring name, INT16 rssi = -60);
    void stop_on_its_own(abi::BluetoothError error);
    // Whether a Received or a Stopped handler is registered.
    bool has_handlers();
    // The calls received: "mode active", "add_Received", "Start",
    // "remove_Stopped <token>", ...
    std::vector<std::string> calls() const { return calls_.calls(); }

    HRESULT STDMETHODCALLTYPE get_Status(abi::WatcherStatus* value) override;
    HRESULT STDMETHODCALLTYPE get_ScanningMode(abi::ScanningMode* value) override;
    HRESULT STDMETHODCALLTYPE put_ScanningMode(abi::ScanningMode value) override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler,
                                           EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler* handler,
                                          EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) override;

private:
    // One event's handler and the token it was registered with.
    template <class Handler>
    struct Slot {
        Ref<Handler> handler;
        std::int64_t token = 0;
    };

    template <class Handler>
    HRESULT add(std::string_view method, Slot<Handler>& slot, Handler* handler,
                EventRegistrationToken* token);
    template <class Handler>
    HRESULT remove(std::string_view method, Slot<Handler>& slot, EventRegistrationToken token);
    HRESULT failure(std::string_view method);
    void advertise_later(const std::shared_ptr<Instrument>& instrument, std::uint64_t generation,
                         Dispatcher::Clock::duration delay);
    void advertise(const std::shared_ptr<Instrument>& instrument, std::uint64_t generation);
    void raise_stopped(abi::BluetoothError error);

    Runtime& runtime_;
    CallLog calls_;
    std::mutex mutex_;
    abi::WatcherStatus status_ = abi::WatcherStatus::created;
    abi::ScanningMode mode_ = abi::ScanningMode::passive;
    std::uint64_t generation_ = 0;
    std::int64_t tokens_ = 0;
    Slot<ReceivedHandler> received_;
    Slot<StoppedHandler> stopped_;
    std::atomic<std::uint64_t> rssi_step_{0};
};

}  // namespace gustwick::sim::winrt
