#include "gustwick/platform/bluez/facility.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gustwick/device/characteristics.h"
#include "gustwick/logging/log.h"
#include "gustwick/platform/bluez/call_error.h"
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/bluez/quirks.h"
#include "gustwick/platform/platform_facility.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop) {
    return std::make_unique<bluez::BluezFacility>(&bluez::Bus::open_system_bus,
                                                  bluez::BluezTimeouts{}, stop);
}

namespace bluez {

namespace {

constexpr std::string_view bearer_le = "org.bluez.Bearer.LE1";
constexpr std::string_view bearer_bredr = "org.bluez.Bearer.BREDR1";
constexpr std::string_view log_component = "bluez";

// While releasing after a stop, each StopNotify may take this much of the
// budget, so that Disconnect always gets the rest of it.
constexpr Milliseconds stop_notify_share{700};

bool is_due(const std::optional<Clock::time_point>& at) {
    return at && Clock::now() >= *at;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view last_element(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// "write" completes before the next write is issued, so it wins when both
// are offered.
std::string write_type(const std::optional<std::vector<std::string>>& flags) {
    if (flags && !has_flag(*flags, "write") && has_flag(*flags, "write-without-response")) {
        return "command";
    }
    return "request";
}

template <typename T>
std::optional<T> changed_value(const Properties& changed, const std::string& name) {
    auto it = changed.find(name);
    if (it == changed.end()) return std::nullopt;
    return ObjectCache::variant_as<T>(it->second);
}

// The characteristic with this UUID below the device, if BlueZ exports it.
std::optional<std::string> find_characteristic(const Bus& bus, const std::string& device,
                                               std::string_view uuid) {
    for (const auto& path : bus.objects().paths_with(characteristic_interface, device)) {
        auto found = bus.objects().get<std::string>(path, characteristic_interface, "UUID");
        if (found && equal_ignoring_case(*found, uuid)) return path;
    }
    return std::nullopt;
}

// A link left connected that is ours to take over: an LE device with the
// instrument's characteristics whose notifications nobody receives. BlueZ
// ends a client's notify session when that client leaves the bus, so a
// notifying characteristic means another live program holds the device.
bool is_left_over_instrument(Bus& bus, const std::string& device) {
    if (Device1(bus, device).connected() != true) return false;
    // BlueZ 5.84 and later say which bearers a device has; older ones do not.
    if (bus.objects().has(device, bearer_bredr) && !bus.objects().has(device, bearer_le)) {
        return false;
    }
    const auto notify = find_characteristic(bus, device, device::NOTIFY_UUID);
    const auto command = find_characteristic(bus, device, device::CHAR_UUID);
    if (!notify || !command) return false;
    const auto notify_flags = GattCharacteristic1(bus, *notify).flags();
    const auto command_flags = GattCharacteristic1(bus, *command).flags();
    if (!notify_flags || !has_flag(*notify_flags, "notify")) return false;
    if (!command_flags || (!has_flag(*command_flags, "write") &&
                           !has_flag(*command_flags, "write-without-response"))) {
        return false;
    }
    // A session acquired by another program shows as NotifyAcquired alone.
    const GattCharacteristic1 notifier(bus, *notify);
    return notifier.notifying() != true && notifier.notify_acquired() != true;
}

// BlueZ 5.51 and later hand out a datagram socket. 5.46 to 5.50 hand out a
// packet pipe (O_DIRECT), which keeps notifications apart as well, but is
// read and hung up differently; those old releases get StartNotify instead.
bool is_datagram_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// The first powered adapter, hci0 first.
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

class BluezScan;
class BluezLink;

}  // namespace

struct BluezFacility::Session final : BusListener {
    Session(Bus::Opener opener, BluezTimeouts timeouts_, const stopping::StopRequest* stop)
        : bus(std::move(opener), timeouts_.setup), timeouts(timeouts_), gate(stop) {
        subscription = bus.subscribe(*this);
        bus.watch(gate);
    }

    void bluez_lost(const std::string& reason) override { fail(reason); }

    // Keeps a failure for the cycle's next wait, while something is open.
    void fail(const std::string& text) {
        if (open_objects > 0 && !failure) failure = text;
    }
    void throw_if_failed() {
        if (failure) throw BleFailure(*std::exchange(failure, std::nullopt));
    }
    void opened() { ++open_objects; }
    void closed() {
        // A failure nobody waited for dies with what it was about.
        if (--open_objects == 0) failure.reset();
    }

    // Dispatches until done() or the deadline; throws a kept failure.
    bool wait(const std::function<bool()>& done, std::optional<Clock::time_point> deadline);
    bool upkeep_due() const;
    std::optional<Clock::time_point> next_upkeep(std::optional<Clock::time_point> deadline) const;

    Bus bus;
    BluezTimeouts timeouts;
    stopping::StopGate gate;  // how the waits answer a stop
    Bus::Subscription subscription;
    int open_objects = 0;  // scans not stopped and links not closed
    std::optional<std::string> failure;
    BluezScan* scan = nullptr;  // the running scan, which needs upkeep between dispatches
    BluezLink* link = nullptr;  // the open link, which may need upkeep too
    // Whether discovery filters carry an RSSI key; cleared for good once a
    // scan heard nothing at all with one (see BluezScan::drop_rssi_key).
    bool rssi_key = true;
};

namespace {

class BluezScan final : public Scan, public BusListener {
public:
    BluezScan(BluezFacility::Session& session, std::string adapter,
              AdvertisementHandler on_advertisement)
        : session_(session),
          adapter_(session.bus, std::move(adapter)),
          on_advertisement_(std::move(on_advertisement)),
          generation_(session.bus.generation()) {
        subscription_ = session_.bus.subscribe(*this);
        session_.opened();
        session_.scan = this;
    }

    ~BluezScan() override {
        if (stopped_) return;
        try {
            end(/*quiet=*/true);
        } catch (...) {
            // Stopping quietly: a failed pass must not fail again here.
        }
    }

    // Listening starts before discovery, so that no new device slips by.
    void begin() {
        for (const auto& path :
             session_.bus.objects().paths_with(device_interface, adapter_.path())) {
            if (is_left_over_instrument(session_.bus, path)) already_connected_.push_back(path);
        }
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

    // StartDiscovery failed, and the left-over links have been reported.
    bool start_failed() const { return start_failure_.has_value() && already_connected_.empty(); }
    void raise_start_failure() {
        if (start_failure_) session_.fail(*std::exchange(start_failure_, std::nullopt));
    }

    void stop() override {
        if (stopped_) return;
        session_.throw_if_failed();
        end(/*quiet=*/false);
        session_.gate.check();  // a stop seen meanwhile leaves now
    }

    bool needs_upkeep() const {
        return is_due(discovery_check_at_) || is_due(rssi_check_at_) || !already_connected_.empty();
    }
    // When upkeep falls due next, if a timer of the scan's is set.
    std::optional<Clock::time_point> upkeep_at() const {
        if (discovery_check_at_ && rssi_check_at_) {
            return std::min(*discovery_check_at_, *rssi_check_at_);
        }
        return discovery_check_at_ ? discovery_check_at_ : rssi_check_at_;
    }

    // Runs between dispatches, never inside a bus callback.
    void upkeep() {
        if (is_due(discovery_check_at_)) {
            discovery_check_at_.reset();
            if (adapter_.discovering() == true) {
                refused_starts_ = 0;
            } else {
                restart_discovery();
            }
        }
        if (is_due(rssi_check_at_)) {
            rssi_check_at_.reset();
            if (!heard_ && session_.rssi_key) drop_rssi_key();
        }
        while (!already_connected_.empty() && !stopped_) {
            const std::string path = std::move(already_connected_.front());
            already_connected_.pop_front();
            if (is_left_over_instrument(session_.bus, path)) {
                report(path, Device1(session_.bus, path).rssi());
            }
        }
    }

    void interfaces_added(const std::string& path, const Interfaces& interfaces) override {
        auto device = interfaces.find(std::string(device_interface));
        if (device == interfaces.end() || !is_below(path, adapter_.path())) return;
        heard_ = true;
        report(path, changed_value<std::int16_t>(device->second, "RSSI"));
    }

    void interfaces_removed(const std::string& path,
                            const std::vector<std::string>& interfaces) override {
        if (path == adapter_.path() && has_flag(interfaces, adapter_interface)) {
            session_.fail("Bluetooth adapter " + std::string(last_element(path)) + " was removed");
        }
    }

    void properties_changed(const std::string& path, const std::string& interface,
                            const Properties& changed) override {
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
        static const char* const advertised[] = {"RSSI", "ManufacturerData", "ServiceData", "Name"};
        if (std::none_of(std::begin(advertised), std::end(advertised),
                         [&changed](const char* name) { return changed.contains(name); })) {
            return;
        }
        heard_ = true;
        auto rssi = changed_value<std::int16_t>(changed, "RSSI");
        report(path, rssi ? rssi : Device1(session_.bus, path).rssi());
    }

private:
    void recheck_device_of(const std::string& characteristic) {
        for (const auto& device :
             session_.bus.objects().paths_with(device_interface, adapter_.path())) {
            if (!is_below(characteristic, device)) continue;
            if (std::find(already_connected_.begin(), already_connected_.end(), device) ==
                already_connected_.end()) {
                already_connected_.push_back(device);  // upkeep reports it if it qualifies
            }
        }
    }

    void start_discovery() {
        set_filter();
        last_start_ = Clock::now();
        adapter_.start_discovery(session_.timeouts.discovery);
        // Started or not, nothing heard so far: the RSSI key is on trial.
        if (session_.rssi_key && !heard_) {
            rssi_check_at_ = last_start_ + session_.timeouts.unheard_rssi_filter;
        }
    }

    // Released BlueZ (5.66 to 5.87) signals every advertisement of a known
    // device while any filter is set; BlueZ's master branch after 5.87
    // (unreleased) only while a filter
    // has an RSSI or Pathloss key, and otherwise a new RSSI only when it
    // moved by 8 dB or more, so a device re-advertising at about the same
    // strength while another program keeps discovery running would never
    // be seen. Hence the key, at -127 dBm. But the kernel drops every report
    // whose RSSI the controller did not measure (127) as soon as a threshold
    // is set, which leaves such a controller deaf to everything: then the
    // key goes (drop_rssi_key).
    void set_filter() {
        Options filter{{"Transport", dbus::Variant(std::string("le"))},
                       {"DuplicateData", dbus::Variant(true)}};
        if (session_.rssi_key) filter.emplace("RSSI", dbus::Variant(std::int16_t{-127}));
        adapter_.set_discovery_filter(filter, session_.timeouts.discovery);
        logging::info(log_component, [&] {
            return "discovery filter set on " + adapter_.path() +
                   ": Transport le, DuplicateData true" + (session_.rssi_key ? ", RSSI -127" : "");
        });
    }

    void drop_rssi_key() {
        session_.rssi_key = false;
        logging::info(log_component, [&] {
            return "nothing heard on " + adapter_.path() + " within " +
                   std::to_string(session_.timeouts.unheard_rssi_filter.count()) +
                   " ms with an RSSI threshold; the controller may report no RSSI (127), which "
                   "the kernel drops under a threshold: discovery goes on without one";
        });
        set_filter();
    }

    // Discovering turned false, or StartDiscovery answered InProgress: look
    // again once a start of ours has had time to show.
    void check_discovery_soon() {
        if (discovery_check_at_) return;
        discovery_check_at_ =
            std::max(Clock::now(), last_start_ + session_.timeouts.discovery_settle);
    }

    // The adapter is not discovering although we asked it to: our session
    // stopped, or the kernel refused to start it (busy; BlueZ then answers
    // InProgress and drops the session). StopDiscovery ends whatever is
    // left of ours, and a new session starts; refused again, it is looked
    // at again later, and after `discovery_attempts` refusals in a row the
    // scan fails, so that no search goes on without a scan.
    void restart_discovery() {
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
        }
    }

    void report(const std::string& path, std::optional<std::int16_t> rssi) {
        const DeviceHandle device{Device1(session_.bus, path).name(), path};
        on_advertisement_(device, AdvertisementData{rssi});
    }

    void end(bool quiet) {
        stopped_ = true;
        subscription_.reset();
        already_connected_.clear();
        discovery_check_at_.reset();
        rssi_check_at_.reset();
        session_.scan = nullptr;
        session_.closed();
        // After BlueZ or the bus went away there is no discovery session left.
        if (!discovery_requested_ || session_.bus.generation() != generation_ ||
            !session_.bus.is_open()) {
            return;
        }
        const stopping::StopGate::Release release(session_.gate);
        try {
            adapter_.stop_discovery(session_.timeouts.discovery);
        } catch (const BleFailure& failure) {
            logging::info(log_component,
                          [&] { return std::string("StopDiscovery failed: ") + failure.what(); });
            // No discovery to stop: what stop() is for has happened.
            const auto* error = dynamic_cast<const CallError*>(&failure);
            const bool gone = error != nullptr && quirks::means_no_discovery(*error);
            if (!gone && !quiet) throw;
        }
    }

    BluezFacility::Session& session_;
    Adapter1 adapter_;
    AdvertisementHandler on_advertisement_;
    std::uint64_t generation_;
    Bus::Subscription subscription_;
    bool discovery_requested_ = false;
    bool stopped_ = false;
    bool heard_ = false;  // any device below the adapter advertised since the scan began
    Clock::time_point last_start_{};
    std::optional<Clock::time_point> discovery_check_at_;
    std::optional<Clock::time_point> rssi_check_at_;
    int refused_starts_ = 0;
    std::deque<std::string> already_connected_;
    std::optional<std::string> start_failure_;
};

class BluezLink final : public Link, public BusListener {
public:
    BluezLink(BluezFacility::Session& session, std::string device)
        : session_(session),
          device_(session.bus, std::move(device)),
          generation_(session.bus.generation()) {
        subscription_ = session_.bus.subscribe(*this);
        // Only this device's (and its adapter's) changes reach us meanwhile,
        // not the notifications of other instruments on the adapter.
        focus_ = session_.bus.focus_on(device_.path());
        session_.opened();
        if (session_.link == nullptr) session_.link = this;
    }

    ~BluezLink() override {
        if (closed_) return;
        try {
            end(/*quiet=*/true);
        } catch (...) {
            // Closing quietly: a failed pass must not fail again here.
        }
    }

    void establish() {
        if (!device_.exists()) {
            throw BleFailure("Device " + device_.path() + " is not known to BlueZ");
        }
        const auto& timeouts = session_.timeouts;
        if (device_.connected() == true) {
            // Taken over only when it is a link left over by an earlier run;
            // a link another program holds is used but never ended by us.
            owns_link_ = is_left_over_instrument(session_.bus, device_.path());
        } else {
            connect_with_retries();
        }
        // Only what happens from now on counts.
        dropped_ = false;
        removed_ = false;
        const bool resolved = session_.wait(
            [this] { return dropped_ || removed_ || device_.services_resolved() == true; },
            Clock::now() + timeouts.services_resolved);
        if (removed_) {
            throw BleFailure("Device " + device_.path() + " was removed while connecting");
        }
        if (dropped_) {
            throw BleFailure("Device " + device_.path() +
                             " disconnected before its services were resolved");
        }
        if (!resolved) throw BleFailure("Timed out waiting for the services of " + device_.path());
    }

    // Connects, retrying what quirks.h says a new attempt may win: an
    // attempt that ended aborted or cancelled (at most connect_attempts in
    // all), and one refused while another attempt is pending (a killed
    // run's, say; waited out for at most the connect timeout). When the
    // other attempt brought the link up, it is taken over as an earlier
    // run's link would be.
    void connect_with_retries() {
        const auto& timeouts = session_.timeouts;
        const auto give_up_waiting_at = Clock::now() + timeouts.connect;
        int ended_attempts = 0;
        for (int attempt = 1;; ++attempt) {
            connect_unanswered_ = true;
            quirks::ConnectAnswer answer;
            try {
                // BlueZ may drop a Connect unanswered although the link comes
                // up (quirks.h): the device's state ends the wait as well.
                const bool answered = device_.connect(timeouts.connect, [this] {
                    return quirks::connect_settled(device_.connected(),
                                                   device_.services_resolved());
                });
                if (!answered) {
                    logging::info(log_component, [&] {
                        return "Connect of " + device_.path() +
                               " left unanswered; its link is up and its services resolved";
                    });
                }
                connect_unanswered_ = false;
                owns_link_ = true;
                return;
            } catch (const CallError& error) {
                // Without an answer the attempt may still be under way.
                connect_unanswered_ = quirks::is_unanswered(error);
                answer = quirks::on_connect_failure(error);
                const bool retry =
                    answer == quirks::ConnectAnswer::retry_when_link_down
                        ? ++ended_attempts < timeouts.connect_attempts
                        : answer == quirks::ConnectAnswer::retry_after_delay &&
                              Clock::now() + timeouts.connect_retry_delay < give_up_waiting_at;
                if (!retry) throw;
                logging::info(log_component, [&] {
                    return "Connect attempt " + std::to_string(attempt) + " failed (" +
                           error.what() + "); retrying";
                });
            }
            if (answer == quirks::ConnectAnswer::retry_when_link_down) {
                // BlueZ takes the ended attempt down before it accepts another.
                session_.wait([this] { return device_.connected() != true; },
                              Clock::now() + timeouts.connect_retry_delay);
            } else {
                session_.wait([] { return false; }, Clock::now() + timeouts.connect_retry_delay);
                if (device_.connected() == true) {
                    owns_link_ = is_left_over_instrument(session_.bus, device_.path());
                    logging::info(log_component, [&] {
                        return "the pending attempt connected " + device_.path() +
                               (owns_link_ ? "; taken over" : "; another program holds it");
                    });
                    return;
                }
            }
        }
    }

    // BlueZ sends a characteristic's Value PropertiesChanged once per
    // StartNotify session, so another program's session would double every
    // reading. An acquired session is ours alone: a socket that carries each
    // notification once, and while it exists BlueZ refuses other programs'
    // StartNotify. Notifications that came before the session was set up
    // are not missed: the instrument streams only after the start sequence,
    // written once this returns.
    void enable_notifications(std::string_view uuid, NotificationHandler on_notification) override {
        check_usable();
        const std::string path = characteristic(uuid);
        notifiers_[std::string(uuid)] = Notifier{path, std::move(on_notification)};
        subscribe(path);
    }

    bool needs_upkeep() const { return !resubscribe_.empty(); }

    // Runs between dispatches, never inside a bus callback. The
    // characteristic is looked up again by UUID: after Service Changed, or
    // with BlueZ's cache off, the old object may be gone.
    void upkeep() {
        while (!resubscribe_.empty() && !closed_) {
            const std::string uuid = std::move(resubscribe_.front());
            resubscribe_.erase(resubscribe_.begin());
            auto notifier = notifiers_.find(uuid);
            if (device_.connected() != true || notifier == notifiers_.end()) continue;
            const auto path = find_characteristic(session_.bus, device_.path(), uuid);
            if (!path) {
                // BlueZ exports the new objects once it has discovered them again.
                await_characteristic(uuid);
                continue;
            }
            if (*path != notifier->second.path) forget_session(notifier->second.path);
            notifier->second.path = *path;
            try {
                subscribe(*path);
            } catch (const CallError& error) {
                // The socket's end can come before BlueZ's InterfacesRemoved:
                // the object we still knew is gone, its successor not yet here.
                if (!quirks::means_object_gone(error)) {
                    logging::info(log_component, [&] {
                        return "notifications on " + *path +
                               " could not be resumed: " + error.what();
                    });
                    continue;
                }
                // Its successor may have been exported while that call was
                // under way, and then no InterfacesAdded is left to wait for.
                const auto successor = find_characteristic(session_.bus, device_.path(), uuid);
                if (successor && *successor != *path) {
                    if (!has_flag(resubscribe_, uuid)) resubscribe_.push_back(uuid);
                    continue;
                }
                await_characteristic(uuid);
            } catch (const BleFailure& failure) {
                // As when the device drops the link: its readings stop, and
                // the cycle closes the link.
                logging::info(log_component, [&] {
                    return "notifications on " + *path + " could not be resumed: " + failure.what();
                });
            }
        }
    }

    void write(std::string_view uuid, ByteView value) override {
        check_usable();
        GattCharacteristic1 characteristic(session_.bus, this->characteristic(uuid));
        const Options options{{"type", dbus::Variant(write_type(characteristic.flags()))}};
        characteristic.write_value(std::vector<std::uint8_t>(value.begin(), value.end()), options,
                                   session_.timeouts.write);
    }

    void close() override {
        if (closed_) return;
        session_.throw_if_failed();
        end(/*quiet=*/false);
        session_.gate.check();  // a stop seen meanwhile leaves now
    }

    void interfaces_added(const std::string& path, const Interfaces& interfaces) override {
        if (awaiting_.empty() || !is_below(path, device_.path()) ||
            !interfaces.contains(std::string(characteristic_interface))) {
            return;
        }
        for (auto& uuid : awaiting_) {
            if (!has_flag(resubscribe_, uuid)) resubscribe_.push_back(std::move(uuid));
        }
        awaiting_.clear();
    }

    void interfaces_removed(const std::string& path,
                            const std::vector<std::string>& interfaces) override {
        if (path == device_.path() && has_flag(interfaces, device_interface)) removed_ = true;
    }

    void properties_changed(const std::string& path, const std::string& interface,
                            const Properties& changed) override {
        if (interface == device_interface && path == device_.path()) {
            if (changed_value<bool>(changed, "Connected") == false) dropped_ = true;
        }
        // The other sessions we listened to have all ended: one of our own now.
        if (interface == characteristic_interface && has_flag(shared_, path) &&
            changed_value<bool>(changed, "Notifying") == false) {
            std::erase(shared_, path);
            resubscribe_later(path);
        }
    }

    // Every Value signal is passed on. BlueZ sends one per StartNotify
    // session: with our own session alone that is one per notification;
    // while listening to other clients' sessions it is one per session
    // there is, so two or more of them repeat each reading (a limit, see
    // RELIABILITY.md: no signal says how many sessions there are).
    void characteristic_value(const std::string& path,
                              std::span<const std::uint8_t> value) override {
        // An acquired session's notifications come from its socket only.
        if (acquired_.contains(path)) return;
        auto notifier = notifier_at(path);
        if (notifier == notifiers_.end()) return;
        notifier->second.handler(notifier->first, ByteView(value));
    }

private:
    struct Notifier {
        std::string path;  // the characteristic's object, as last looked up
        NotificationHandler handler;
    };

    std::map<std::string, Notifier>::iterator notifier_at(const std::string& path) {
        return std::find_if(notifiers_.begin(), notifiers_.end(),
                            [&](const auto& entry) { return entry.second.path == path; });
    }

    // Subscribed again once BlueZ exports a characteristic below the device.
    void await_characteristic(const std::string& uuid) {
        logging::info(log_component, [&] {
            return "notifications of " + uuid + " wait for " + device_.path() +
                   " to export that characteristic again";
        });
        if (!has_flag(awaiting_, uuid)) awaiting_.push_back(uuid);
    }

    // What we held on a characteristic object that is gone.
    void forget_session(const std::string& path) {
        acquired_.erase(path);
        std::erase(notifying_, path);
        std::erase(shared_, path);
    }

    struct Acquired {
        dbus::UnixFd socket;
        Bus::FdWatch watch;
    };

    // A session acquired, or refused for a reason that StartNotify does not
    // share, goes to StartNotify; while other clients' StartNotify sessions
    // exist (AcquireNotify answers InProgress) their signals are received
    // instead, since a session of ours would double them.
    void subscribe(const std::string& path) {
        const auto& timeouts = session_.timeouts;
        GattCharacteristic1 characteristic(session_.bus, path);
        try {
            auto acquired = characteristic.acquire_notify(timeouts.notify);
            if (is_datagram_socket(acquired.socket.get())) {
                logging::info(log_component, [&] {
                    return "notifications on " + path + " from an acquired socket (MTU " +
                           std::to_string(acquired.mtu) + ")";
                });
                keep_acquired(path, std::move(acquired.socket));
                return;
            }
            acquired.socket.reset();  // which releases the session
            logging::info(log_component, [&] {
                return "AcquireNotify on " + path +
                       " gave no datagram socket (BlueZ before 5.51); released, StartNotify "
                       "instead";
            });
            session_.wait([&] { return characteristic.notify_acquired() != true; },
                          Clock::now() + timeouts.notify);
        } catch (const CallError& error) {
            switch (quirks::on_acquire_notify_failure(error)) {
                case quirks::AcquireAnswer::others_sessions:
                    logging::info(log_component, [&] {
                        return "AcquireNotify on " + path + ": " + error.what() +
                               "; receiving the notifications of the sessions there are until they "
                               "end";
                    });
                    if (!has_flag(shared_, path)) shared_.push_back(path);
                    return;
                case quirks::AcquireAnswer::held_by_another:
                    throw BleFailure(std::string(error.what()) + " (" +
                                     std::string(quirks::held_by_another_text) + ")");
                case quirks::AcquireAnswer::use_start_notify:
                    logging::info(log_component, [&] {
                        return "AcquireNotify on " + path + " not offered (" + error.what() +
                               "); StartNotify instead";
                    });
                    break;
                case quirks::AcquireAnswer::fail:
                    if (quirks::is_unanswered(error)) {
                        // BlueZ 5.66 to 5.83 never answer when enabling
                        // notifications fails, and keep the session marked
                        // acquired until bluetoothd restarts (fixed in 5.84).
                        logging::info(log_component, [&] {
                            return "AcquireNotify on " + path +
                                   " unanswered; on BlueZ before 5.84 the characteristic stays "
                                   "NotifyAcquired until bluetoothd restarts";
                        });
                    }
                    throw;
            }
        }
        if (!has_flag(notifying_, path)) notifying_.push_back(path);
        try {
            characteristic.start_notify(timeouts.notify);
        } catch (const CallError& error) {
            // A session of ours is still being set up; its notifications reach us all the same.
            if (!quirks::is_notify_setup_pending(error)) throw;
        }
    }

    void keep_acquired(const std::string& path, dbus::UnixFd socket) {
        Acquired& acquired = acquired_[path];
        acquired.watch.reset();
        acquired.socket = std::move(socket);
        acquired.watch = session_.bus.watch_fd(
            acquired.socket.get(), [this, path](short revents) { on_socket(path, revents); });
    }

    // One datagram per call, so that the wait looks at its condition after
    // each notification, as after each bus message.
    void on_socket(const std::string& path, short revents) {
        auto it = acquired_.find(path);
        if (it == acquired_.end()) return;
        std::array<std::uint8_t, 1024> buffer;  // BlueZ's ATT MTU is at most 517
        const ssize_t size =
            ::recv(it->second.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (size > 0 || (size == 0 && (revents & POLLHUP) == 0)) {
            auto notifier = notifier_at(path);
            if (notifier == notifiers_.end()) return;
            notifier->second.handler(notifier->first,
                                     ByteView(buffer.data(), static_cast<std::size_t>(size)));
            return;
        }
        if (size < 0 && errno == EAGAIN && (revents & (POLLHUP | POLLERR)) == 0) return;
        // BlueZ ended the session: the link dropped, or another client's
        // StopNotify released it. Resumed while the device stays connected.
        logging::info(log_component,
                      [&] { return "BlueZ ended the acquired notification session on " + path; });
        it->second.watch.reset();
        it->second.socket.reset();
        resubscribe_later(path);
    }

    void resubscribe_later(const std::string& path) {
        // Bounded, so that a session that keeps ending cannot keep us calling.
        if (++resubscribes_ > max_resubscribes) return;
        auto notifier = notifier_at(path);
        if (notifier == notifiers_.end()) return;
        if (!has_flag(resubscribe_, notifier->first)) resubscribe_.push_back(notifier->first);
    }

    void check_usable() {
        if (closed_) throw std::logic_error("BlueZ link used after close");
        session_.throw_if_failed();
        if (session_.bus.generation() != generation_) throw BleFailure(session_.bus.lost_reason());
    }

    std::string characteristic(std::string_view uuid) {
        std::optional<std::string> found = find_characteristic(session_.bus, device_.path(), uuid);
        if (found) return *found;
        // BlueZ can report the services resolved before it has exported every
        // characteristic (after an aborted connect): give it the services' time.
        dropped_ = false;
        removed_ = false;
        session_.wait(
            [&] {
                found = find_characteristic(session_.bus, device_.path(), uuid);
                return found || dropped_ || removed_;
            },
            Clock::now() + session_.timeouts.services_resolved);
        if (found) return *found;
        throw BleFailure("Characteristic " + std::string(uuid) + " not found on " + device_.path());
    }

    void end(bool quiet) {
        closed_ = true;
        subscription_.reset();
        focus_.reset();
        notifiers_.clear();
        resubscribe_.clear();
        awaiting_.clear();
        if (session_.link == this) session_.link = nullptr;
        // Closing an acquired session's socket is how BlueZ is told to end it.
        acquired_.clear();
        session_.closed();
        // After BlueZ or the bus went away there is no link left to end.
        if (session_.bus.generation() != generation_ || !session_.bus.is_open()) return;
        const stopping::StopGate::Release release(session_.gate);
        const auto& timeouts = session_.timeouts;
        // BlueZ keeps a notification session per client connection across
        // links; ending it here makes the next link start like this one.
        // Where we listened to others' sessions, one of ours may be among
        // them. Never while another client holds an acquired session:
        // BlueZ's StopNotify would end that one, whoever asks.
        std::vector<std::string> to_stop = notifying_;
        to_stop.insert(to_stop.end(), shared_.begin(), shared_.end());
        for (const auto& path : to_stop) {
            if (GattCharacteristic1(session_.bus, path).notify_acquired() == true) continue;
            try {
                GattCharacteristic1(session_.bus, path)
                    .stop_notify(session_.gate.releasing()
                                     ? std::min(timeouts.notify, stop_notify_share)
                                     : timeouts.notify);
            } catch (const BleFailure& failure) {
                // The characteristic or the connection is gone, and the session with it.
                logging::info(log_component, [&] {
                    return "StopNotify on " + path + " failed: " + failure.what();
                });
            }
        }
        if (!owns_link_ && !connect_unanswered_) return;  // not ours to end
        // Connected may say false for a link that is up: BlueZ 5.66 and 5.82
        // never signal it when the ATT connection is handled before the
        // kernel's Device Connected event. Disconnect of a device that is not
        // connected succeeds at once, so it is always asked for.
        if (!device_.exists()) return;
        try {
            device_.disconnect(timeouts.disconnect);
        } catch (const BleFailure& failure) {
            logging::info(log_component,
                          [&] { return std::string("Disconnect failed: ") + failure.what(); });
            const auto* error = dynamic_cast<const CallError*>(&failure);
            const bool gone = error != nullptr && quirks::means_device_gone(*error);
            if (!gone && !quiet) throw;
        }
    }

    BluezFacility::Session& session_;
    Device1 device_;
    std::uint64_t generation_;
    Bus::Subscription subscription_;
    Bus::Focus focus_;
    static constexpr int max_resubscribes = 8;

    std::map<std::string, Notifier> notifiers_;  // by characteristic UUID
    std::map<std::string, Acquired> acquired_;   // sessions of our own on a socket, by path
    std::vector<std::string> notifying_;         // StartNotify sessions of ours, by path
    std::vector<std::string> shared_;            // others' sessions we listen to, by path
    std::vector<std::string> resubscribe_;       // UUIDs to subscribe again between dispatches
    std::vector<std::string> awaiting_;          // UUIDs waiting for their characteristic
    int resubscribes_ = 0;
    bool connect_unanswered_ = false;
    bool owns_link_ = false;  // we connected it, or took it over as left over by an earlier run
    bool dropped_ = false;
    bool removed_ = false;
    bool closed_ = false;
};

}  // namespace

bool BluezFacility::Session::upkeep_due() const {
    return (scan != nullptr && scan->needs_upkeep()) || (link != nullptr && link->needs_upkeep());
}

// The deadline, or earlier when a timer of the scan falls due first.
std::optional<Clock::time_point> BluezFacility::Session::next_upkeep(
    std::optional<Clock::time_point> deadline) const {
    const auto timer = scan != nullptr ? scan->upkeep_at() : std::nullopt;
    if (!timer) return deadline;
    return deadline ? std::min(*deadline, *timer) : timer;
}

bool BluezFacility::Session::wait(const std::function<bool()>& done,
                                  std::optional<Clock::time_point> deadline) {
    for (;;) {
        throw_if_failed();
        if (scan != nullptr && scan->needs_upkeep()) scan->upkeep();
        if (link != nullptr && link->needs_upkeep()) link->upkeep();
        if (scan != nullptr && scan->start_failed()) {
            if (done()) return true;
            scan->raise_start_failure();
            throw_if_failed();
        }
        const bool finished = bus.dispatch_until(
            [&] { return done() || failure.has_value() || upkeep_due(); }, next_upkeep(deadline));
        throw_if_failed();
        if (upkeep_due()) continue;
        if (finished) return true;
        // Woken for a timer of the scan's that another wait already served.
        if (!deadline || Clock::now() < *deadline) continue;
        return false;
    }
}

BluezFacility::BluezFacility(Bus::Opener opener, BluezTimeouts timeouts,
                             const stopping::StopRequest* stop)
    : session_(std::make_unique<Session>(std::move(opener), timeouts, stop)) {}

BluezFacility::~BluezFacility() = default;

void BluezFacility::pause(Duration duration) {
    session_->wait([] { return false; }, Clock::now() + duration);
}

void BluezFacility::wait_until(const std::function<bool()>& done) {
    session_->wait(done, std::nullopt);
}

std::unique_ptr<Scan> BluezFacility::start_scan(AdvertisementHandler on_advertisement) {
    if (session_->scan != nullptr) throw std::logic_error("A BlueZ scan is already running");
    session_->bus.ensure_ready();
    auto scan = std::make_unique<BluezScan>(*session_, choose_adapter(session_->bus),
                                            std::move(on_advertisement));
    scan->begin();
    return scan;
}

std::unique_ptr<Link> BluezFacility::connect(const DeviceHandle& device) {
    session_->bus.ensure_ready();
    auto link = std::make_unique<BluezLink>(*session_, device.id);
    link->establish();
    return link;
}

}  // namespace bluez
}  // namespace gustwick::platform
