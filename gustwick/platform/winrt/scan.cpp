/*
 * Runs a Bluetooth LE advertisement watcher and hands what it hears to a handler on the thread
 * that runs the event queue. The watcher's events arrive on WinRT threads, where delegates only
 * copy data and post a step; the posted steps share a State with the scan. Constructing the scan
 * creates the watcher, and start() registers the delegates and starts it. A watchdog replaces a
 * watcher that has been silent too long, together with its State. Clearing `running` in a State
 * turns the steps still queued for it into no-ops.
 */
#include "gustwick/platform/winrt/scan.h"

#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/winrt/async.h"
#include "gustwick/platform/winrt/quirks.h"

namespace gustwick::platform::winrt {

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
    // Reached when the error has no text of its own, success included: an abort is then read as
    // the radio being off, and only other statuses show the error's number.
    if (status == WatcherStatus::aborted) return "Bluetooth LE is unavailable: the radio is off";
    return "Bluetooth LE scan stopped unexpectedly (Bluetooth error " +
           std::to_string(static_cast<int>(error)) + ")";
}

namespace {

std::string radio_off_text(HRESULT result) {
    return "Bluetooth LE is unavailable: the radio is off or unavailable (" +
           hresult_description(result) + ")";
}

}  // namespace

// Lives as long as the scan or a queued event of it, whichever is longer.
struct WatcherScan::State {
    // Shared so that restart() can pass the handler on to a new State while queued steps still
    // hold the old one.
    std::shared_ptr<AdvertisementHandler> on_advertisement;
    // Touched only while `running` is true, so it has to outlive the running scan, not the steps
    // left in the queue.
    SeenDevices& seen;
    // Goes from true to false once and never back; a restart makes a new State instead.
    bool running = true;
    // When the scan last heard an advertisement (or started), on the
    // cycle's thread.
    EventQueue::Clock::time_point heard = EventQueue::Clock::now();
};

// The watchdog's functions read state_ when called, so they follow the State that restart()
// installs. With a limit of 20 s, an advertisement heard at second 5 puts the deadline at 25, and
// another at 15 moves it to 35.
WatcherScan::WatcherScan(const NewWatcher& new_watcher, std::shared_ptr<EventQueue> events,
                         SeenDevices& seen, std::chrono::milliseconds silence_limit,
                         AdvertisementHandler on_advertisement)
    : new_watcher_(new_watcher),
      events_(std::move(events)),
      silence_limit_(silence_limit),
      watcher_(new_watcher_()),
      state_(std::make_shared<State>(
          State{std::make_shared<AdvertisementHandler>(std::move(on_advertisement)), seen})),
      watchdog_(events_->check_at([this] { return state_->heard + silence_limit_; },
                                  [this] { restart(); })) {}

void WatcherScan::restart() {
    logging::info("winrt", [] {
        return std::string("no advertisement heard for a while: restarting the scan");
    });
    quiet_old_watcher();
    // quiet_old_watcher() has just set this; left true, a later stop() would return at once and
    // the new watcher would go on running.
    stop_called_ = false;
    start_called_ = false;
    // Steps queued by the old watcher keep the old State and stay silent. The new one sets `heard`
    // to now, which gives the new watcher a full silence limit.
    state_ = std::make_shared<State>(State{state_->on_advertisement, state_->seen});
    watcher_ = new_watcher_();
    start();
}

void WatcherScan::start() {
    using Watcher = IBluetoothLEAdvertisementWatcher;
    // Active scanning also asks devices for their scan response, where many of them put their
    // name.
    check(watcher_->put_ScanningMode(ScanningMode::active), "selecting active scanning");

    auto received =
        EventDelegate<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementReceivedEventArgs>::
            make([events = events_, state = state_](
                     Watcher*, IBluetoothLEAdvertisementReceivedEventArgs* args) {
                // On a WinRT thread: copy what is needed, hand it over.
                UINT64 address = 0;
                INT16 rssi = 0;
                // Only the address is indispensable. A missing signal strength leaves data.rssi
                // unset, and a missing name is passed on as an empty string.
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
                    state->heard = EventQueue::Clock::now();
                    AdvertisementData data;
                    if (has_rssi) data.rssi = rssi;
                    (*state->on_advertisement)(state->seen.advertised(address, name), data);
                });
            });
    check(watcher_->add_Received(received.get(), &received_token_),
          "registering for Bluetooth LE advertisements");
    // Each flag is set right after its registration succeeds, so a throw further down leaves
    // unregister() exactly what there is to undo.
    received_registered_ = true;

    auto stopped = EventDelegate<BluetoothLEAdvertisementWatcher,
                                 BluetoothLEAdvertisementWatcherStoppedEventArgs>::
        make([events = events_, state = state_](
                 Watcher* sender, IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
            // These defaults stand if the event brings no arguments or sender; the text is then
            // that of an unexpected stop.
            BluetoothError error = BluetoothError::success;
            if (args) args->get_Error(&error);
            WatcherStatus status = WatcherStatus::stopped;
            if (sender) sender->get_Status(&status);
            events->post([state, status, error] {
                if (!state->running) return;  // stopped on request
                // Cleared before the throw, so advertisements queued behind this step are dropped.
                // The exception is raised in the posted step, where it reaches whoever runs the
                // queue, and not on the WinRT thread.
                state->running = false;
                throw BleFailure(watcher_stopped_text(status, error));
            });
        });
    check(watcher_->add_Stopped(stopped.get(), &stopped_token_),
          "registering for the end of the Bluetooth LE scan");
    stopped_registered_ = true;

    // Comes after both registrations, so that no event is missed. If it fails, start_called_ stays
    // false and neither stop() nor the destructor calls Stop().
    const HRESULT started = watcher_->Start();
    if (quirks::start_failure_means_radio_off(started)) {
        state_->running = false;
        throw BleFailure(radio_off_text(started));
    }
    check(started, "starting the Bluetooth LE scan");
    start_called_ = true;
    WatcherStatus status = WatcherStatus::created;
    // Start() can succeed on a watcher that is aborted already. That is reported here at once, and
    // with `running` cleared a Stopped event that follows does not report it again.
    if (SUCCEEDED(watcher_->get_Status(&status)) && status == WatcherStatus::aborted) {
        state_->running = false;
        throw BleFailure(watcher_stopped_text(status, BluetoothError::success));
    }
}

WatcherScan::~WatcherScan() {
    // Also after a failed start: quiet.
    watchdog_.reset();
    quiet_old_watcher();
}

// `running` is cleared before Stop(), so the Stopped event it causes counts as requested. The
// result is checked last: even when this throws, the handlers are unregistered and a second call
// does nothing.
void WatcherScan::stop() {
    if (stop_called_) return;
    watchdog_.reset();
    state_->running = false;
    stop_called_ = true;
    const HRESULT result = start_called_ ? watcher_->Stop() : S_OK;
    unregister();
    check(result, "stopping the Bluetooth LE scan");
}

// Like stop(), but ignores what Stop() returns, since the destructor must not throw and a restart
// should go on regardless. It leaves the watchdog in place, because restart() is called by it and
// the new watcher needs it.
void WatcherScan::quiet_old_watcher() {
    state_->running = false;
    if (start_called_ && !stop_called_) watcher_->Stop();
    stop_called_ = true;
    unregister();
}

void WatcherScan::unregister() {
    if (received_registered_) watcher_->remove_Received(received_token_);
    if (stopped_registered_) watcher_->remove_Stopped(stopped_token_);
    // Makes a second call harmless, as when the destructor runs after stop().
    received_registered_ = stopped_registered_ = false;
}

}  // namespace gustwick::platform::winrt
