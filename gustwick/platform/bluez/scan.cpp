#include "gustwick/platform/bluez/scan.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "gustwick/logging/log.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/left_over.h"
#include "gustwick/platform/bluez/lookup.h"
#include "gustwick/platform/bluez/quirks.h"

namespace gustwick::platform::bluez {
namespace {

constexpr std::string_view log_component = "bluez";

bool is_due(const std::optional<Clock::time_point>& at) {
    return at && Clock::now() >= *at;
}

}  // namespace

std::string choose_adapter(Bus& bus) {
    std::vector<std::string> adapters = bus.objects().paths_with(adapter_interface);
    if (adapters.empty()) throw BleFailure("No Bluetooth adapter found");
    std::stable_partition(adapters.begin(), adapters.end(),
                          [](const std::string& path) { return last_element(path) == "hci0"; });
    for (const auto& path : adapters) {
        if (Adapter1(bus, path).powered() == true) {
            logging::info(log_component, [&] { return "adapter " + path + " chosen"; });
            return path;
        }
    }
    throw BleFailure("Bluetooth adapter " + std::string(last_element(adapters.front())) +
                     " is powered off");
}

BluezScan::BluezScan(Session& session, std::string adapter, AdvertisementHandler on_advertisement)
    : session_(session),
      adapter_(session.bus, std::move(adapter)),
      on_advertisement_(std::move(on_advertisement)),
      generation_(session.bus.generation()),
      rssi_trial_(session.timeouts.unheard_rssi_filter) {
    subscription_ = session_.bus.subscribe(*this);
    session_.opened();
    session_.scanning = true;
}

BluezScan::~BluezScan() {
    if (stopped_) return;
    try {
        end(/*quiet=*/true);
    } catch (...) {
        // Stopping quietly: a failed pass must not fail again here.
    }
}

void BluezScan::begin() {
    for (const auto& path : session_.bus.objects().paths_with(device_interface, adapter_.path())) {
        if (is_left_over_instrument(session_.bus, path, session_.instrument)) {
            already_connected_.push_back(path);
        }
    }
    schedule_upkeep();
    discovery_requested_ = true;
    try {
        start_discovery();
    } catch (const BleFailure& failure) {
        const auto* error = dynamic_cast<const CallError*>(&failure);
        if (error != nullptr && quirks::is_discovery_busy(*error)) {
            // Ours already, or a start the kernel refused, whose session
            // BlueZ dropped as it answered: the adapter tells which.
            logging::info(log_component, [&] {
                return std::string("StartDiscovery: ") + failure.what() +
                       "; looking at the adapter's Discovering shortly";
            });
            refused_starts_ = 1;  // unless the adapter shows discovery running
            check_discovery_soon();
            return;
        }
        discovery_requested_ = false;
        if (already_connected_.empty()) throw;
        // A link left over may be what is looked for: it is reported
        // first, and the failure only if that does not end the wait.
        start_failure_ = failure.what();
    }
}

void BluezScan::stop() {
    if (stopped_) return;
    session_.throw_if_failed();
    end(/*quiet=*/false);
    session_.gate.check();  // a stop seen meanwhile leaves now
}

// The scan's work for the waits: its timers when one is set, at once when
// left-over links wait to be looked at.
void BluezScan::schedule_upkeep() {
    const std::optional<Clock::time_point> rssi_check_at = rssi_trial_.due();
    std::optional<Clock::time_point> due;
    if (discovery_check_at_ && rssi_check_at) {
        due = std::min(*discovery_check_at_, *rssi_check_at);
    } else {
        due = discovery_check_at_ ? discovery_check_at_ : rssi_check_at;
    }
    if (stopped_ || (already_connected_.empty() && !due)) {
        upkeep_.reset();
        return;
    }
    if (!already_connected_.empty()) due.reset();
    upkeep_ = session_.bus.defer([this] { upkeep(); }, due);
}

// Runs in the session's waits, never inside a bus callback.
void BluezScan::upkeep() {
    try {
        if (is_due(discovery_check_at_)) {
            discovery_check_at_.reset();
            if (adapter_.discovering() == true) {
                refused_starts_ = 0;
            } else {
                restart_discovery();
            }
        }
        if (rssi_trial_.key_goes(Clock::now()) && session_.rssi_key) drop_rssi_key();
        while (!already_connected_.empty() && !stopped_) {
            const std::string path = std::move(already_connected_.front());
            already_connected_.pop_front();
            if (is_left_over_instrument(session_.bus, path, session_.instrument)) {
                report(path, Device1(session_.bus, path).rssi());
            }
        }
    } catch (...) {
        schedule_upkeep();
        throw;
    }
    // StartDiscovery failed, and the left-over links have been reported.
    if (start_failure_ && already_connected_.empty() && !stopped_) {
        session_.fail_unless_done(*std::exchange(start_failure_, std::nullopt));
    }
    schedule_upkeep();
}

void BluezScan::interfaces_added(const std::string& path, const Interfaces& interfaces) {
    auto device = interfaces.find(std::string(device_interface));
    if (device == interfaces.end() || !is_below(path, adapter_.path())) return;
    rssi_trial_.device_added();
    report(path, changed_value<std::int16_t>(device->second, "RSSI"));
}

void BluezScan::interfaces_removed(const std::string& path,
                                   const std::vector<std::string>& interfaces) {
    if (path == adapter_.path() && has_flag(interfaces, adapter_interface)) {
        session_.fail("Bluetooth adapter " + std::string(last_element(path)) + " was removed");
    }
}

void BluezScan::properties_changed(const std::string& path, const std::string& interface,
                                   const Properties& changed) {
    if (interface == adapter_interface && path == adapter_.path()) {
        if (changed_value<bool>(changed, "Discovering") == false) check_discovery_soon();
        return;
    }
    if (interface == characteristic_interface && is_below(path, adapter_.path()) &&
        (changed_value<bool>(changed, "Notifying") == false ||
         changed_value<bool>(changed, "NotifyAcquired") == false)) {
        // The program that held a connected instrument let go of it (or
        // left the bus): its link may now be a left-over one, which does
        // not advertise.
        recheck_device_of(path);
        return;
    }
    if (interface != device_interface || !is_below(path, adapter_.path())) return;
    if (!rssi_trial_.advertised(changed)) return;
    auto rssi = changed_value<std::int16_t>(changed, "RSSI");
    report(path, rssi ? rssi : Device1(session_.bus, path).rssi());
}

void BluezScan::recheck_device_of(const std::string& characteristic) {
    for (const auto& device :
         session_.bus.objects().paths_with(device_interface, adapter_.path())) {
        if (!is_below(characteristic, device)) continue;
        if (std::find(already_connected_.begin(), already_connected_.end(), device) ==
            already_connected_.end()) {
            already_connected_.push_back(device);  // upkeep reports it if it qualifies
        }
    }
    schedule_upkeep();
}

void BluezScan::start_discovery() {
    set_filter();
    last_start_ = Clock::now();
    adapter_.start_discovery(session_.timeouts.discovery);
    // Started or not, nothing heard so far: the RSSI key is on trial.
    if (session_.rssi_key && rssi_trial_.started(last_start_)) schedule_upkeep();
}

// With the RSSI key while the session keeps it (quirks::rssi_key_row);
// a scan that hears nothing with it drops it (quirks::unheard_rssi_key_row).
void BluezScan::set_filter() {
    Options filter{{"Transport", dbus::Variant(std::string("le"))},
                   {"DuplicateData", dbus::Variant(true)}};
    if (session_.rssi_key) filter.emplace("RSSI", dbus::Variant(quirks::rssi_key_dbm));
    adapter_.set_discovery_filter(filter, session_.timeouts.discovery);
    logging::info(log_component, [&] {
        return "discovery filter set on " + adapter_.path() + ": Transport le, DuplicateData true" +
               (session_.rssi_key ? ", RSSI -127 (" + quirks::log_text(quirks::rssi_key_row()) + ")"
                                  : std::string());
    });
}

void BluezScan::drop_rssi_key() {
    session_.rssi_key = false;
    logging::info(log_component, [&] {
        return "nothing heard on " + adapter_.path() + " within " +
               std::to_string(session_.timeouts.unheard_rssi_filter.count()) +
               " ms with an RSSI threshold; the controller may report no RSSI (127), which "
               "the kernel drops under a threshold: discovery goes on without one (" +
               quirks::log_text(quirks::unheard_rssi_key_row()) + ")";
    });
    set_filter();
}

// Discovering turned false, or StartDiscovery answered InProgress: look
// again once a start of ours has had time to show.
void BluezScan::check_discovery_soon() {
    if (discovery_check_at_) return;
    discovery_check_at_ = std::max(Clock::now(), last_start_ + session_.timeouts.discovery_settle);
    schedule_upkeep();
}

// The adapter is not discovering although we asked it to: our session
// stopped, or the kernel refused to start it (busy; BlueZ then answers
// InProgress and drops the session). StopDiscovery ends whatever is
// left of ours, and a new session starts; refused again, it is looked
// at again later, and after `discovery_attempts` refusals in a row the
// scan fails, so that no search goes on without a scan.
void BluezScan::restart_discovery() {
    logging::info(log_component, [&] {
        return "discovery on " + adapter_.path() + " is not running; starting it again";
    });
    try {
        adapter_.stop_discovery(session_.timeouts.discovery);
    } catch (const CallError& error) {
        if (!quirks::means_no_discovery(error)) throw;
    }
    try {
        start_discovery();
        refused_starts_ = 0;
    } catch (const CallError& error) {
        if (!quirks::is_discovery_busy(error) ||
            ++refused_starts_ >= session_.timeouts.discovery_attempts) {
            throw;
        }
        logging::info(log_component, [&] {
            return std::string("StartDiscovery: ") + error.what() + "; trying again";
        });
        discovery_check_at_ = Clock::now() + session_.timeouts.discovery_retry_delay;
        schedule_upkeep();
    }
}

void BluezScan::report(const std::string& path, std::optional<std::int16_t> rssi) {
    const DeviceHandle device{Device1(session_.bus, path).name(), path};
    on_advertisement_(device, AdvertisementData{rssi});
}

void BluezScan::end(bool quiet) {
    stopped_ = true;
    subscription_.reset();
    already_connected_.clear();
    discovery_check_at_.reset();
    rssi_trial_.end();
    upkeep_.reset();
    session_.drop_failure_unless_done();
    session_.scanning = false;
    session_.closed();
    // After BlueZ or the bus went away there is no discovery session left.
    if (!discovery_requested_ || session_.bus.generation() != generation_ ||
        !session_.bus.is_open()) {
        return;
    }
    const stopping::StopGate::Release release(session_.gate);
    // No discovery to stop: what stop() is for has happened.
    end_on_bluez(
        "StopDiscovery", [this] { adapter_.stop_discovery(session_.timeouts.discovery); },
        &quirks::means_no_discovery, quiet);
}

}  // namespace gustwick::platform::bluez
