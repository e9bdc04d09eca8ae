// One scan: an advertisement watcher, started in active mode (names often
// come only in scan responses).
//
// - Advertisements reach the handler on the cycle's thread, through the
//   event queue; none once the scan stopped.
// - A watcher that stops on its own (status Aborted: radio off, Bluetooth
//   disabled), or one that is refused or aborted at Start, is a BleFailure.
// - While it runs, the scan keeps a watchdog in the event queue: a scan that
//   heard nothing for `silence_limit` replaces its watcher with a new one
//   (quirks.h), on the cycle's thread inside a wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"
#include "gustwick/platform/winrt/event_queue.h"
#include "gustwick/platform/winrt/seen_devices.h"

namespace gustwick::platform::winrt {

// The failure text for a watcher that stopped without being asked to.
std::string watcher_stopped_text(WatcherStatus status, BluetoothError error);

class WatcherScan final : public Scan {
public:
    using NewWatcher = std::function<ComRef<IBluetoothLEAdvertisementWatcher>()>;

    // `new_watcher` and `seen` outlive the scan; its watchdog runs from
    // construction until it stops or goes.
    WatcherScan(const NewWatcher& new_watcher, std::shared_ptr<EventQueue> events,
                SeenDevices& seen, std::chrono::milliseconds silence_limit,
                AdvertisementHandler on_advertisement);
    ~WatcherScan() override;
    WatcherScan(const WatcherScan&) = delete;
    WatcherScan& operator=(const WatcherScan&) = delete;

    // Separate from the constructor, so that a failure half-way is undone by
    // the destructor.
    void start();
    void stop() override;

private:
    // Replaces a watcher that went quiet with a new one. Events of the old
    // one that are still queued are dropped with its state.
    void restart();
    struct State;

    void quiet_old_watcher();
    void unregister();

    const NewWatcher& new_watcher_;
    std::shared_ptr<EventQueue> events_;
    std::chrono::milliseconds silence_limit_;
    ComRef<IBluetoothLEAdvertisementWatcher> watcher_;
    std::shared_ptr<State> state_;
    EventRegistrationToken received_token_{};
    EventRegistrationToken stopped_token_{};
    bool received_registered_ = false;
    bool stopped_registered_ = false;
    bool start_called_ = false;
    bool stop_called_ = false;
    EventQueue::Check watchdog_;  // last: goes first
};

}  // namespace gustwick::platform::winrt
