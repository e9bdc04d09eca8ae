/*
 * Ties the Windows Runtime pieces into the facility: activation creates the objects, the event
 * queue carries their callbacks to the calling thread, and the stop gate bounds the waits. Scans
 * and links share that one queue. `seen_` is handed to a scan and consulted by connect(), so
 * scanning has to come before connecting.
 */
#include "gustwick/platform/winrt/facility.h"

#include <string>
#include <utility>

#include <roapi.h>

#include "gustwick/platform/platform_facility.h"
#include "gustwick/platform/winrt/async.h"
#include "gustwick/platform/winrt/link.h"
#include "gustwick/platform/winrt/scan.h"

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop) {
    return std::make_unique<winrt::Facility>(winrt::runtime_activation(), std::chrono::seconds(30),
                                             stop, winrt::quirks::watcher_silence_limit);
}

}  // namespace gustwick::platform

namespace gustwick::platform::winrt {

Facility::Facility(Activation activation, std::chrono::milliseconds operation_limit,
                   const stopping::StopRequest* stop, std::chrono::milliseconds silence_limit)
    : activation_(std::move(activation)),
      operation_limit_(operation_limit),
      silence_limit_(silence_limit),
      gate_(stop) {
    events_->watch(gate_);
    // The closure holds its own share of the queue, so a stop request arriving from another thread
    // still finds it alive.
    if (stop != nullptr) waker_ = stop->on_request([events = events_] { events->wake(); });
    // WinRT's callbacks come on its own threads (multithreaded apartment); a
    // thread already initialised otherwise is left as it is.
    apartment_ = SUCCEEDED(RoInitialize(RO_INIT_MULTITHREADED));
    quirks::set_process_com_security();
}

Facility::~Facility() {
    // RoInitialize counts per thread and S_FALSE is a success too, so only a successful call is
    // balanced here, and it has to be on the thread that constructed the facility.
    if (apartment_) RoUninitialize();
}

void Facility::pause(Duration duration) {
    // The condition never holds, so the wait runs events for the whole duration instead of
    // returning at the first one.
    events_->run_until([] { return false; }, EventQueue::Clock::now() + duration);
}

void Facility::wait_until(const std::function<bool()>& done) {
    events_->run_until(done, EventQueue::Clock::time_point::max());
}

std::unique_ptr<Scan> Facility::start_scan(AdvertisementHandler on_advertisement) {
    auto scan = std::make_unique<WatcherScan>(activation_.new_watcher, events_, seen_,
                                              silence_limit_, std::move(on_advertisement));
    // If starting throws, the unique_ptr destroys the scan and the caller gets no half-started
    // one.
    scan->start();
    return scan;
}

std::unique_ptr<Link> Facility::connect(const DeviceHandle& device) {
    const auto address = seen_.address_of(device);
    if (!address) throw BleFailure("Bluetooth LE device " + device.id + " was not seen by a scan");
    const std::string what = "opening Bluetooth LE device " + device.id;
    ComRef<IAsyncOperation<BluetoothLEDevice>> operation;
    check(activation_.device_statics()->FromBluetoothAddressAsync(*address, operation.put()), what);
    auto le_device = await_result(events_, operation, operation_limit_, what);
    // The operation can complete without an error and still yield no device, so null is checked
    // separately.
    if (!le_device) throw BleFailure("Bluetooth LE device " + device.id + " is not available");
    auto link = std::make_unique<GattLink>(device.id, std::move(le_device), events_,
                                           operation_limit_, gate_, activation_.new_buffer);
    // A failed discovery throws while `link` still owns the device, so the destructor lets go of
    // it.
    link->discover_services();
    return link;
}

}  // namespace gustwick::platform::winrt
