// Start-up and the device cycle: search for the instrument, connect, start
// it, hold the link while velocity readings arrive, report, start over.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/reporting/sink.h"
#include "gustwick/waiting/waiting.h"

namespace gustwick {

inline constexpr std::chrono::milliseconds pause_before_connecting{2000};
inline constexpr std::chrono::milliseconds reading_window{1500};
inline constexpr int final_reports = 6;
inline constexpr std::chrono::milliseconds report_spacing{500};

// The program-wide state, created at start-up and living for the whole run.
struct SharedState {
    bool is_windows = false;
    std::string instance_id;
    std::string match_string = "T410i";
    // The found device, named after the default instrument model.
    std::optional<platform::DeviceHandle> T410i;
    bool stop_event = false;   // found flag
    bool notify_event = true;  // reading-seen flag
};

// What the process starts from: whether it runs on Windows, and the positional arguments
// (instance id, then name prefix; later arguments are ignored).
SharedState start_up(int argc, const char* const* argv);

class DeviceCycle {
public:
    DeviceCycle(SharedState& state, reporting::Sink& sink, platform::BleFacility& ble,
                waiting::WaitingReports& reports);

    // The device cycle: passes forever. Only a stop (platform::Stopped), or
    // a failure that is not a BleFailure, leaves it, as an exception; a stop
    // leaves nothing more said and the radio released.
    [[noreturn]] void main();

    // One pass: search, connect, start the stream and report readings until a
    // reading window passes without a velocity, then close and report the
    // disconnection; or, on a BLE failure, release and report the error.
    void run_pass();

    // The discovery match, called by the facility for every advertisement.
    void advertisement_handler(const platform::DeviceHandle& device,
                               const platform::AdvertisementData& advertising_data);

private:
    void guarded_part();

    SharedState& state_;
    reporting::Sink& sink_;
    platform::BleFacility& ble_;
    waiting::WaitingReports& reports_;
};

}  // namespace gustwick
