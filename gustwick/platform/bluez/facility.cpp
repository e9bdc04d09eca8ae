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
#include "gustwick/platform/bluez/proxies.h"
#include "gustwick/platform/platform_facility.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop) {
    return std::make_unique<bluez::BluezFacility>(&bluez::Bus::open_system_bus,
                                                  bluez::BluezTimeouts{}, stop);
}

namespace bluez {

namespace {

constexpr std::string_view no_reply = "org.freedesktop.DBus.Error.NoReply";
constexpr std::string_view in_progress = "org.bluez.Error.InProgress";
constexpr std::string_view not_permitted = "org.bluez.Error.NotPermitted";
constexpr std::string_view bearer_le = "org.bluez.Bearer.LE1";
constexpr std::string_view bearer_bredr = "org.bluez.Bearer.BREDR1";
constexpr std::string_view log_component = "bluez";

// While releasing after a stop, each StopNotify may take this much of the
// budget, so that Disconnect always gets the rest of it.
constexpr Milliseconds stop_notify_share{700};

// The D-Bus error name at the head of a failure's text.
std::string_view error_name(const BleFailure& failure) {
    const std::string_view text = failure.what();
    return text.substr(0, text.find(": "));
}

bool is_one_of(const BleFailure& failure, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), error_name(failure)) != names.end();
}

// A connection attempt the controller gave up on, which a new attempt may
// well win: BlueZ 5.62 and later say so in the first form, 5.53 to 5.61 in
// the second.
bool is_connect_abort(const BleFailure& failure) {
    const std::string_view text = failure.what();
    return text == "org.bluez.Error.Failed: le-connection-abort-by-local" ||
           text == "org.bluez.Error.Failed: Software caused connection abort";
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
    // BlueZ 5.80 and later say which bearers a device has; older ones do not.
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

// BlueZ 5.51 and later hand out a datagram socket, one notification per
// datagram; 5.46 to 5.50 a pipe, which runs notifications together.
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

    Bus bus;
    BluezTimeouts timeouts;
    stopping::StopGate gate;  // how the waits answer a stop
    Bus::Subscription subscription;
    int open_objects = 0;  // scans not stopped and links not closed
    std::optional<std::string> failure;
    BluezScan* scan = nullptr;  // the running scan, which needs upkeep between dispatches
    BluezLink* link = nullptr;  // the open link, which may need upkeep too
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
            // A discovery session of ours is registered already.
            if (error_name(failure) == in_progress) return;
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

    bool needs_upkeep() const { return restart_due_ || !already_connected_.empty(); }

    // Runs between dispatches, never inside a bus callback.
    void upkeep() {
        if (restart_due_) {
            restart_due_ = false;
            logging::info(log_component, [&] {
                return "discovery on " + adapter_.path() + " stopped by itself; starting it again";
            });
            try {
                start_discovery();
            } catch (const BleFailure& failure) {
                // Our session is still registered with BlueZ, which resumes it.
                if (error_name(failure) != in_progress) throw;
                logging::info(log_component, [&] {
                    return std::string("StartDiscovery: ") + failure.what() + "; BlueZ resumes it";
                });
            }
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
            if (changed_value<bool>(changed, "Discovering") == false) restart_due_ = true;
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
        // An RSSI key of its own makes BlueZ report every advertisement of a
        // device it knows; without one it reports a new RSSI only when it
        // moved by 8 dB or more, so a device re-advertising at about the
        // same strength while another program keeps discovery running
        // would never be seen. -127 dBm excludes nobody.
        const Options filter{{"Transport", dbus::Variant(std::string("le"))},
                             {"DuplicateData", dbus::Variant(true)},
                             {"RSSI", dbus::Variant(std::int16_t{-127})}};
        adapter_.set_discovery_filter(filter, session_.timeouts.discovery);
        logging::info(log_component, [&] {
            return "discovery filter set on " + adapter_.path() +
                   ": Transport le, DuplicateData true";
        });
        adapter_.start_discovery(session_.timeouts.discovery);
    }

    void report(const std::string& path, std::optional<std::int16_t> rssi) {
        const DeviceHandle device{Device1(session_.bus, path).name(), path};
        on_advertisement_(device, AdvertisementData{rssi});
    }

    void end(bool quiet) {
        stopped_ = true;
        subscription_.reset();
        already_connected_.clear();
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
            const bool gone =
                is_one_of(failure, {"org.bluez.Error.NotReady",
                                    "org.freedesktop.DBus.Error.UnknownObject"}) ||
                std::string_view(failure.what()) == "org.bluez.Error.Failed: No discovery started";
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
    bool restart_due_ = false;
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
            for (int attempt = 1;; ++attempt) {
                connect_unanswered_ = true;
                try {
                    device_.connect(timeouts.connect);
                    connect_unanswered_ = false;
                    owns_link_ = true;
                    break;
                } catch (const BleFailure& failure) {
                    // Without an answer the attempt may still be under way.
                    connect_unanswered_ = error_name(failure) == no_reply;
                    // Someone else connected it meanwhile.
                    if (error_name(failure) == "org.bluez.Error.AlreadyConnected") break;
                    if (!is_connect_abort(failure) || attempt >= timeouts.connect_attempts) throw;
                    logging::info(log_component, [&] {
                        return "Connect attempt " + std::to_string(attempt) + " of " +
                               std::to_string(timeouts.connect_attempts) + " failed (" +
                               failure.what() + "); retrying";
                    });
                }
                // BlueZ takes the aborted attempt down before it accepts another.
                session_.wait([this] { return device_.connected() != true; },
                              Clock::now() + timeouts.connect_retry_delay);
            }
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
        notifiers_[path] = Notifier{std::string(uuid), std::move(on_notification)};
        subscribe(path);
    }

    bool needs_upkeep() const { return !resubscribe_.empty(); }

    // Runs between dispatches, never inside a bus callback.
    void upkeep() {
        while (!resubscribe_.empty() && !closed_) {
            const std::string path = std::move(resubscribe_.front());
            resubscribe_.erase(resubscribe_.begin());
            if (device_.connected() != true || !notifiers_.contains(path)) continue;
            try {
                subscribe(path);
            } catch (const BleFailure& failure) {
                // As when the device drops the link: its readings stop, and
                // the cycle closes the link.
                logging::info(log_component, [&] {
                    return "notifications on " + path + " could not be resumed: " + failure.what();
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

    void characteristic_value(const std::string& path,
                              std::span<const std::uint8_t> value) override {
        // An acquired session's notifications come from its socket only.
        if (acquired_.contains(path)) return;
        auto notifier = notifiers_.find(path);
        if (notifier == notifiers_.end()) return;
        notifier->second.handler(notifier->second.uuid, ByteView(value));
    }

private:
    struct Notifier {
        std::string uuid;
        NotificationHandler handler;
    };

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
        } catch (const BleFailure& failure) {
            if (error_name(failure) == in_progress) {
                logging::info(log_component, [&] {
                    return "AcquireNotify on " + path + ": " + failure.what() +
                           "; receiving the notifications of the sessions there are until they "
                           "end";
                });
                if (!has_flag(shared_, path)) shared_.push_back(path);
                return;
            }
            if (!is_one_of(failure, {not_permitted, "org.bluez.Error.NotSupported",
                                     "org.freedesktop.DBus.Error.UnknownMethod"})) {
                throw;
            }
            logging::info(log_component, [&] {
                return "AcquireNotify on " + path + " refused (" + failure.what() +
                       "); StartNotify instead";
            });
        }
        if (!has_flag(notifying_, path)) notifying_.push_back(path);
        try {
            characteristic.start_notify(timeouts.notify);
        } catch (const BleFailure& failure) {
            // A session of ours is still being set up; its notifications reach us all the same.
            if (error_name(failure) != in_progress) throw;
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
            auto notifier = notifiers_.find(path);
            if (notifier == notifiers_.end()) return;
            notifier->second.handler(notifier->second.uuid,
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
        if (!has_flag(resubscribe_, path)) resubscribe_.push_back(path);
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
        if (!device_.exists() || (device_.connected() == false && !connect_unanswered_)) return;
        try {
            device_.disconnect(timeouts.disconnect);
        } catch (const BleFailure& failure) {
            logging::info(log_component,
                          [&] { return std::string("Disconnect failed: ") + failure.what(); });
            const bool gone =
                is_one_of(failure, {"org.bluez.Error.NotConnected", "org.bluez.Error.DoesNotExist",
                                    "org.freedesktop.DBus.Error.UnknownObject"});
            if (!gone && !quiet) throw;
        }
    }

    BluezFacility::Session& session_;
    Device1 device_;
    std::uint64_t generation_;
    Bus::Subscription subscription_;
    Bus::Focus focus_;
    static constexpr int max_resubscribes = 8;

    std::map<std::string, Notifier> notifiers_;
    std::map<std::string, Acquired> acquired_;  // sessions of our own on a socket
    std::vector<std::string> notifying_;        // StartNotify sessions of ours
    std::vector<std::string> shared_;           // others' sessions we listen to
    std::vector<std::string> resubscribe_;      // to subscribe again between dispatches
    int resubscribes_ = 0;
    bool connect_unanswered_ = false;
    bool owns_link_ = false;  // we connected it, or took it over as left over by an earlier run
    bool dropped_ = false;
    bool removed_ = false;
    bool closed_ = false;
};

}  // namespace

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
            [&] {
                return done() || failure.has_value() || (scan != nullptr && scan->needs_upkeep()) ||
                       (link != nullptr && link->needs_upkeep());
            },
            deadline);
        throw_if_failed();
        if (scan != nullptr && scan->needs_upkeep()) continue;
        if (link != nullptr && link->needs_upkeep()) continue;
        return finished;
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
