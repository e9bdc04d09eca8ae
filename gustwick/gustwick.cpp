/*
 * Turns the command-line arguments into the shared state and runs the search, connect and read
 * cycle over it. run_pass lets guarded_part scan until advertisement_handler stores a device and
 * sets the found flag; the link then stays open as long as readings keep setting the second flag.
 * Each pass ends in repeated disconnection or error messages, unless another exception leaves it.
 */
#include "gustwick/gustwick.h"

#include "gustwick/device/characteristics.h"
#include "gustwick/device/decoder.h"
#include "gustwick/device/start_sequence.h"
#include "gustwick/reporting/messages.h"

namespace gustwick {
namespace msg = reporting::messages;

SharedState start_up(int argc, const char* const* argv) {
    SharedState state;
#ifdef _WIN32
    state.is_windows = true;
#endif
    if (argc > 1) state.instance_id = argv[1];
    // An empty argument still replaces the default, and the empty prefix then matches every device
    // that has a non-empty name.
    if (argc > 2) state.match_string = argv[2];
    return state;
}

DeviceCycle::DeviceCycle(SharedState& state, reporting::Sink& sink, platform::BleFacility& ble,
                         waiting::WaitingReports& reports)
    : state_(state), sink_(sink), ble_(ble), reports_(reports) {}

void DeviceCycle::main() {
    for (;;) run_pass();
}

void DeviceCycle::advertisement_handler(const platform::DeviceHandle& device,
                                        const platform::AdvertisementData& /*advertising_data*/) {
    if (!device.name || device.name->empty()) return;
    // Case-sensitive and anchored at the start: with the prefix T410i, "T410i 0815" matches and
    // "My T410i" does not.
    if (!device.name->starts_with(state_.match_string)) return;
    reports_.match();
    sink_.send(msg::found(*device.name));
    state_.T410i = device;
    // Set after the device is stored, because this flag ends the search and guarded_part then
    // dereferences the device.
    state_.stop_event = true;
}

void DeviceCycle::run_pass() {
    // Without this reset, the match of the previous pass would end the new search at once.
    state_.stop_event = false;
    reports_.pass_start();
    try {
        guarded_part();
    } catch (const platform::BleFailure& failure) {
        // The scan and the link were released as guarded_part unwound.
        const std::string text = failure.what();
        reports_.failure();
        for (int i = 0; i < final_reports; ++i) {
            sink_.send(msg::error(text));
            ble_.pause(report_spacing);
        }
        return;
    }
    const std::string name = state_.T410i->name.value_or("");
    for (int i = 0; i < final_reports; ++i) {
        sink_.send(msg::disconnected(name));
        ble_.pause(report_spacing);
    }
    reports_.clean_end();
}

void DeviceCycle::guarded_part() {
    {
        std::unique_ptr<platform::Scan> scan;
        try {
            scan = ble_.start_scan([this](const platform::DeviceHandle& device,
                                          const platform::AdvertisementData& data) {
                advertisement_handler(device, data);
            });
            ble_.wait_until([this] { return state_.stop_event; });
        } catch (const platform::Stopped&) {
            // Silent from the stop on; the scan is released as this unwinds.
            reports_.stop();
            throw;
        }
        scan->stop();
    }
    ble_.pause(pause_before_connecting);

    // The device stored last is the one connected.
    const platform::DeviceHandle device = *state_.T410i;
    // Declared before the link so that it outlives every callback the link can make.
    device::NotificationDecoder decoder(sink_, state_.notify_event);
    auto link = ble_.connect(device);
    sink_.send(msg::connected(device.name.value_or("")));

    link->enable_notifications(device::NOTIFY_UUID,
                               [&decoder](std::string_view sender, platform::ByteView data) {
                                   decoder.notification_handler(sender, data);
                               });
    for (const auto& frame : device::start_sequence()) link->write(device::CHAR_UUID, frame);

    // Readings during the start sequence do not count: the first window starts now.
    state_.notify_event = true;
    // Each round clears the flag, waits 1500 ms and goes on only if the flag was set meanwhile. A
    // last velocity 100 ms into a window holds the link for the remaining 1400 ms plus one silent
    // window, 2900 ms.
    while (state_.notify_event) {
        state_.notify_event = false;
        ble_.pause(reading_window);
    }
    // A failure here still reaches run_pass, which then reports an error instead of a
    // disconnection.
    link->close();
}

}  // namespace gustwick
