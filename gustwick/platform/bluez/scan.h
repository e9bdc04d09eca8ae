// A scan on one adapter: the discovery filter, StartDiscovery, and every
// advertisement reported to the handler (see facility.h for what counts as
// one). Links BlueZ reports connected and that are left over by an earlier
// run are reported too, at the start and whenever another program lets go
// of one. An adapter found not discovering is started again, and a filter
// with an RSSI key under which nothing is heard loses the key; both are
// deferred to the session's waits. Stopping ends discovery.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/bluez/rssi_key.h"
#include "gustwick/platform/bluez/session.h"

namespace gustwick::platform::bluez {

// The first powered adapter, hci0 first; BleFailure when there is none.
std::string choose_adapter(Bus& bus);

class BluezScan final : public Scan, public BusListener {
public:
    BluezScan(Session& session, std::string adapter, AdvertisementHandler on_advertisement);
    ~BluezScan() override;

    // Starts discovery. Listening starts before it, so that no new device
    // slips by. A failed start throws, unless a left-over link is there to
    // be reported first: then the failure comes in the wait, should that
    // report not end it.
    void begin();
    void stop() override;

    void interfaces_added(const std::string& path, const Interfaces& interfaces) override;
    void interfaces_removed(const std::string& path,
                            const std::vector<std::string>& interfaces) override;
    void properties_changed(const std::string& path, const std::string& interface,
                            const Properties& changed) override;

private:
    void schedule_upkeep();
    void upkeep();
    void recheck_device_of(const std::string& characteristic);
    void start_discovery();
    void set_filter();
    void drop_rssi_key();
    void check_discovery_soon();
    void restart_discovery();
    void report(const std::string& path, std::optional<std::int16_t> rssi);
    void end(bool quiet);

    Session& session_;
    Adapter1 adapter_;
    AdvertisementHandler on_advertisement_;
    std::uint64_t generation_;
    Bus::Subscription subscription_;
    Bus::Deferral upkeep_;  // set while the scan has work for the waits
    bool discovery_requested_ = false;
    bool stopped_ = false;
    RssiKeyTrial rssi_trial_;
    Clock::time_point last_start_{};
    std::optional<Clock::time_point> discovery_check_at_;
    int refused_starts_ = 0;
    std::deque<std::string> already_connected_;
    std::optional<std::string> start_failure_;
};

}  // namespace gustwick::platform::bluez
