// The CoreBluetooth facility: the device cycle's BLE facility over a
// Central (central.h). The central's events arrive on its own queue thread
// and are run on the cycle's thread inside the facility's waits.
//
// A manager state that waits for the user's answer to the permission
// prompt (unknown, or unauthorized while not determined) is no failure: the
// facility waits for it without limit.
//
// Failures: a manager state other than powered on, an error the framework
// reports (its domain, code and text), a peripheral that disconnects while a
// link is in use, and an operation without answer within its limit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/corebluetooth/central.h"
#include "gustwick/platform/corebluetooth/event_queue.h"
#include "gustwick/platform/corebluetooth/quirks.h"
#include "gustwick/platform/wait_loop.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform::corebluetooth {

struct Limits {
    // How long any one operation may take before the facility gives up.
    std::chrono::milliseconds operation{10000};
    // How long each step of a link's release may take.
    std::chrono::milliseconds release_step{2000};
};

class Facility final : public BleFacility, private CentralEvents {
public:
    using MakeCentral = std::function<std::unique_ptr<Central>(CentralEvents&)>;

    // `make_central` runs at the first use of the radio.
    Facility(MakeCentral make_central, const stopping::StopRequest* stop, Limits limits = {});
    ~Facility() override;

    void pause(Duration duration) override;
    void wait_until(const std::function<bool()>& done) override;
    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

private:
    class ScanImpl;
    class LinkImpl;

    // Makes the central on first use and waits for its state; throws
    // BleFailure unless it is powered on.
    Central& powered_on_central();

    // CentralEvents, on the central's thread: each handed to the cycle.
    void state_changed(ManagerState state) override;
    void discovered(const std::string& id, const std::optional<std::string>& name,
                    std::optional<std::int16_t> rssi) override;
    void connected(const std::string& id) override;
    void connect_failed(const std::string& id, const std::optional<ErrorInfo>& error) override;
    void disconnected(const std::string& id, const std::optional<ErrorInfo>& error) override;
    void services_discovered(const std::string& id, const std::optional<ErrorInfo>& error) override;
    void characteristics_discovered(const std::string& id,
                                    const std::optional<ErrorInfo>& error) override;
    void notify_state_changed(const std::string& id, const std::string& uuid,
                              const std::optional<ErrorInfo>& error) override;
    void value_changed(const std::string& id, const std::string& uuid,
                       std::vector<std::uint8_t> value) override;
    void written(const std::string& id, const std::string& uuid,
                 const std::optional<ErrorInfo>& error) override;
    void ready_to_write(const std::string& id) override;
    void services_changed(const std::string& id) override;

    // On the cycle's thread.
    void on_state(ManagerState state);
    LinkImpl* link_to(const std::string& id);

    MakeCentral make_central_;
    Limits limits_;
    stopping::StopGate gate_;
    EventQueue events_;
    WaitLoop loop_;
    ManagerState state_ = ManagerState::unknown;
    ScanImpl* scan_ = nullptr;
    LinkImpl* link_ = nullptr;
    bool quirks_noted_ = false;
    std::optional<quirks::Version> macos_;  // the release the central reports, once made
    // Last: its thread may call the events above until it is gone.
    std::unique_ptr<Central> central_;
};

}  // namespace gustwick::platform::corebluetooth
