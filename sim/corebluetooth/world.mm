#include "sim/corebluetooth/world.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "sim/call_rules.h"
#include "sim/corebluetooth/queue.h"
#include "sim/corebluetooth/scenario.h"
#include "sim/event_log.h"
#include "sim/instrument.h"
#include "sim/scenario.h"
#include "sim/timer_queue.h"

namespace gustwick::sim::corebluetooth {

namespace {

constexpr const char* notify_uuid = "0000fff2-0000-1000-8000-00805f9b34fb";
constexpr const char* write_uuid = "0000fff1-0000-1000-8000-00805f9b34fb";
// One connection event: a write without response leaves the queue.
constexpr Duration write_interval = std::chrono::milliseconds(15);
constexpr const char* default_scenario = "device AA:BB:CC:DD:EE:01 name \"T410i 0815\"\n";

// A retained object, released with the last copy.
template <class T>
class Held {
public:
    explicit Held(T* object) : object_([object retain]) {}
    Held(const Held& other) : object_([other.object_ retain]) {}
    Held& operator=(const Held&) = delete;
    ~Held() { [object_ release]; }
    T* get() const { return object_; }

private:
    T* object_;
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

Scenario load_scenario() {
    const std::string path = environment("GUSTWICK_CB_SCENARIO");
    if (path.empty()) return parse_scenario(default_scenario);
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return parse_scenario(text.str());
}

// "CBErrorDomain.10" into its domain and code.
std::pair<std::string, long> parse_error_name(const std::string& name) {
    const auto dot = name.rfind('.');
    return {name.substr(0, dot), std::strtol(name.c_str() + dot + 1, nullptr, 0)};
}

// A stable identifier per address, as the system gives each peripheral one.
std::string identifier_for(const std::string& address) {
    std::string digits;
    for (const char c : address) {
        if (c != ':') digits += c;
    }
    return "5A1D0000-0000-4000-8000-" + digits;
}

}  // namespace

class World::Impl {
public:
    Impl(Scenario scenario, const std::string& log_path)
        : macos_(std::move(scenario)),
          scenario_(macos_.common),
          rules_(scenario_.rules),
          timers_(Clock::now()),
          log_(log_path.empty() ? "/dev/null" : log_path) {
        for (std::size_t i = 0; i < scenario_.devices.size(); ++i)
            devices_.push_back(make_device(i));
        using Permission = Scenario::Permission;
        switch (macos_.permission) {
            case Permission::denied:
                authorization_ = CBManagerAuthorizationDenied;
                break;
            case Permission::restricted:
                authorization_ = CBManagerAuthorizationRestricted;
                break;
            case Permission::prompt:
                authorization_ = CBManagerAuthorizationNotDetermined;
                break;
            default:
                authorization_ = CBManagerAuthorizationAllowedAlways;
        }
        thread_ = std::thread([this] { run(); });
    }

    // Any thread: runs `task` on the world's thread.
    void post(std::function<void()> task) {
        {
            const std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    void manager_created(GWSimCentralManager* manager) {
        {
            const std::lock_guard lock(delivery_mutex_);
            manager_ = manager;
        }
        post([this] {
            log_.line("call", "initWithDelegate:queue:options:");
            using Permission = Scenario::Permission;
            switch (macos_.permission) {
                case Permission::allowed:
                    adapter_state();
                    break;
                case Permission::denied:
                case Permission::restricted:
                    set_state(CBManagerStateUnauthorized);
                    break;
                case Permission::unauthorized_at_start:
                    set_state(CBManagerStateUnauthorized);
                    tasks_.after(seconds(macos_.permission_seconds), [this] { adapter_state(); });
                    break;
                case Permission::prompt:
                    // The prompt is open: not a word until the user answers.
                    log_.line("event", "prompt-open");
                    tasks_.after(seconds(macos_.permission_seconds), [this] {
                        authorization_ = CBManagerAuthorizationAllowedAlways;
                        log_.line("event", "prompt-allowed");
                        adapter_state();
                    });
                    break;
            }
        });
    }

    CBManagerAuthorization authorization() const { return authorization_; }

    std::string system_version() const {
        return std::to_string(macos_.macos_major) + "." + std::to_string(macos_.macos_minor);
    }

    bool can_send_without_response(GWSimPeripheral* peripheral) const {
        const Device& device = devices_[peripheral->device_];
        return macos_.write_queue == 0 || *device.queued < macos_.write_queue;
    }

    // The state the adapter gives, once the app may use it.
    void adapter_state() {
        const auto& adapter = scenario_.adapter;
        if (!adapter.present && !adapter.appears_after) {
            set_state(CBManagerStateUnsupported);
        } else if (!adapter.present) {
            set_state(CBManagerStatePoweredOff);
            tasks_.after(seconds(*adapter.appears_after),
                         [this] { set_state(CBManagerStatePoweredOn); });
        } else {
            set_state(adapter.powered ? CBManagerStatePoweredOn : CBManagerStatePoweredOff);
        }
    }

    void manager_gone(GWSimCentralManager* manager) {
        const std::lock_guard lock(delivery_mutex_);
        if (manager_ == manager) manager_ = nil;
    }

    void scan(bool on, bool duplicates, bool filtered) {
        post([this, on, duplicates, filtered] {
            log_.line("call", on ? "scanForPeripheralsWithServices:options:" : "stopScan");
            if (state_ != CBManagerStatePoweredOn) {
                log_.line("misuse", "not powered on");
                return;
            }
            scanning_ = on;
            duplicates_ = duplicates;
            // macOS 12.0 to 12.2: a scan without a service filter reports
            // nothing. The instrument advertises no service UUID, so a
            // filtered scan finds it on no release either.
            blind_scan_ = on && (filtered || macos_.unfiltered_scan_finds_nothing());
            if (blind_scan_) log_.line("event", "scan-reports-nothing");
            for (auto& device : devices_) {
                device.advertising->cancel();
                device.reported = 0;
                if (on) advertise_later(device, Duration::zero());
            }
        });
    }

    void connect(GWSimPeripheral* peripheral) {
        const std::size_t index = peripheral->device_;
        const Held<GWSimPeripheral> held(peripheral);
        post([this, index, held] {
            Device& device = devices_[index];
            if (invalid(device, held.get(), "connectPeripheral:options:")) return;
            const auto decision = decide("connectPeripheral:options:", device, false);
            if (device.link != LinkState::idle) return;
            device.link = LinkState::connecting;
            const auto generation = ++device.generation;
            switch (decision.outcome) {
                case CallDecision::Outcome::hang:
                    return;
                case CallDecision::Outcome::fail:
                case CallDecision::Outcome::abort:
                    device.link_tasks->after(decision.delay, [this, index, decision] {
                        Device& failed = devices_[index];
                        failed.link = LinkState::idle;
                        log_.line("event", "connect-failed " + failed.settings.address);
                        deliver_connect_failed(failed, decision);
                        if (scanning_) advertise_later(failed, Duration::zero());
                    });
                    return;
                case CallDecision::Outcome::proceed:
                    break;
            }
            device.link_tasks->after(decision.delay + seconds(scenario_.connect_delay),
                                     [this, index, generation] { link_up(index, generation); });
        });
    }

    void cancel(GWSimPeripheral* peripheral) {
        const std::size_t index = peripheral->device_;
        const Held<GWSimPeripheral> held(peripheral);
        post([this, index, held] {
            Device& device = devices_[index];
            if (invalid(device, held.get(), "cancelPeripheralConnection:")) return;
            const auto decision = decide("cancelPeripheralConnection:", device, false);
            if (device.link == LinkState::idle || device.link == LinkState::kept) return;
            device.link_tasks->cancel();
            const bool kept = decision.outcome == CallDecision::Outcome::hang;
            const bool pending = device.link == LinkState::connecting;
            device.link_tasks->after(
                decision.delay + seconds(scenario_.disconnect_delay), [this, index, kept, pending] {
                    Device& ending = devices_[index];
                    if (macos_.cancel_silent) {
                        end_link(ending, std::nullopt, false);
                        return;
                    }
                    if (pending && macos_.cancel_pending_also_disconnects) {
                        CallDecision cancelled;
                        cancelled.outcome = CallDecision::Outcome::fail;
                        cancelled.error_name = "CBErrorDomain.5";
                        cancelled.error_text = "The operation was cancelled.";
                        log_.line("event", "connect-failed " + ending.settings.address);
                        deliver_connect_failed(ending, cancelled);
                    }
                    if (kept) {
                        // Another app holds the link: this app is told it is
                        // gone, the instrument stays connected and silent.
                        ending.link = LinkState::kept;
                        ending.notifying = false;
                        log_.line("event", "link-kept " + ending.settings.address);
                        deliver_disconnected(ending, std::nullopt);
                        return;
                    }
                    end_link(ending, std::nullopt);
                });
        });
    }

    void discover_services(GWSimPeripheral* peripheral) {
        const std::size_t index = peripheral->device_;
        const Held<GWSimPeripheral> held(peripheral);
        post([this, index, held] {
            Device& device = devices_[index];
            if (invalid(device, held.get(), "discoverServices:")) return;
            const auto decision = decide("discoverServices:", device, false);
            if (decision.outcome == CallDecision::Outcome::hang || device.link != LinkState::up) {
                return;
            }
            const auto generation = device.generation;
            device.link_tasks->after(
                decision.delay + seconds(scenario_.services_delay),
                [this, index, generation, decision] {
                    Device& found = devices_[index];
                    if (found.generation != generation) return;
                    if (!error_of(decision)) found.services_changed = false;
                    const Held<GWSimPeripheral> peripheral(found.peripheral);
                    const auto error = error_of(decision);
                    peripheral_call([peripheral, error] {
                        GWSimPeripheral* p = peripheral.get();
                        if (!error) {
                            [p->services_ release];
                            p->services_ = [p->offered_ retain];
                        }
                        id<CBPeripheralDelegate> delegate = p->delegate_;
                        if ([delegate respondsToSelector:@selector(peripheral:
                                                             didDiscoverServices:)]) {
                            [delegate peripheral:p didDiscoverServices:make_error(error)];
                        }
                    });
                });
        });
    }

    void discover_characteristics(GWSimPeripheral* peripheral, GWSimService* service) {
        const std::size_t index = peripheral->device_;
        const Held<GWSimService> held(service);
        const Held<GWSimPeripheral> owner(peripheral);
        post([this, index, held, owner] {
            Device& device = devices_[index];
            if (invalid(device, owner.get(), "discoverCharacteristics:forService:")) return;
            const auto decision = decide("discoverCharacteristics:forService:", device, false);
            if (decision.outcome == CallDecision::Outcome::hang || device.link != LinkState::up) {
                return;
            }
            const auto generation = device.generation;
            device.link_tasks->after(decision.delay, [this, index, generation, decision, held] {
                Device& found = devices_[index];
                if (found.generation != generation) return;
                const Held<GWSimPeripheral> peripheral(found.peripheral);
                const auto error = error_of(decision);
                peripheral_call([peripheral, held, error] {
                    GWSimService* s = held.get();
                    if (!error) {
                        [s->characteristics_ release];
                        s->characteristics_ = [s->offered_ retain];
                    }
                    id<CBPeripheralDelegate> delegate = peripheral.get()->delegate_;
                    if ([delegate respondsToSelector:@selector
                                  (peripheral:didDiscoverCharacteristicsForService:error:)]) {
                        [delegate peripheral:peripheral.get()
                            didDiscoverCharacteristicsForService:s
                                                           error:make_error(error)];
                    }
                });
            });
        });
    }

    void set_notify(GWSimPeripheral* peripheral, GWSimCharacteristic* characteristic, bool on) {
        const std::size_t index = peripheral->device_;
        const Held<GWSimCharacteristic> held(characteristic);
        const Held<GWSimPeripheral> owner(peripheral);
        post([this, index, held, owner, on] {
            Device& device = devices_[index];
            if (invalid(device, owner.get(), "setNotifyValue:forCharacteristic:")) return;
            if (device.services_changed) {
                // Its service was invalidated: the framework never answers.
                log_.line("misuse", "setNotifyValue:forCharacteristic: on an invalidated service");
                return;
            }
            const auto decision = decide("setNotifyValue:forCharacteristic:", device, true);
            if (decision.outcome == CallDecision::Outcome::hang || device.link != LinkState::up) {
                return;
            }
            auto error = error_of(decision);
            if (!error && (held.get()->properties_ & (CBCharacteristicPropertyNotify |
                                                      CBCharacteristicPropertyIndicate)) == 0) {
                error = ErrorParts{"CBATTErrorDomain", CBATTErrorRequestNotSupported,
                                   "The request is not supported."};
            }
            const auto generation = device.generation;
            device.link_tasks->after(decision.delay, [this, index, generation, held, on, error] {
                Device& found = devices_[index];
                if (found.generation != generation) return;
                if (!error && held.get() == found.notify) found.notifying = on;
                log_.line("event", std::string(on ? "notify-on " : "notify-off ") +
                                       found.settings.address + (error ? " failed" : ""));
                const Held<GWSimPeripheral> peripheral(found.peripheral);
                peripheral_call([peripheral, held, on, error] {
                    if (!error) held.get()->notifying_ = on;
                    id<CBPeripheralDelegate> delegate = peripheral.get()->delegate_;
                    if ([delegate respondsToSelector:@selector
                                  (peripheral:
                                      didUpdateNotificationStateForCharacteristic:error:)]) {
                        [delegate peripheral:peripheral.get()
                            didUpdateNotificationStateForCharacteristic:held.get()
                                                                  error:make_error(error)];
                    }
                });
            });
        });
    }

    void write(GWSimPeripheral* peripheral, GWSimCharacteristic* characteristic, NSData* value,
               CBCharacteristicWriteType type) {
        const std::size_t index = peripheral->device_;
        const Held<GWSimCharacteristic> held(characteristic);
        Bytes bytes;
        if (value != nil && [value length] > 0) {
            const auto* start = static_cast<const std::uint8_t*>([value bytes]);
            bytes.assign(start, start + [value length]);
        }
        // The queue of writes without response is the caller's to fill: one
        // that does not fit is dropped, without a word.
        bool dropped = false;
        if (type == CBCharacteristicWriteWithoutResponse && macos_.write_queue > 0) {
            auto& queued = *devices_[index].queued;
            std::size_t now = queued.load();
            do {
                if (now >= macos_.write_queue) {
                    dropped = true;
                    break;
                }
            } while (!queued.compare_exchange_weak(now, now + 1));
        }
        const Held<GWSimPeripheral> owner(peripheral);
        post([this, index, held, owner, bytes, type, dropped] {
            Device& device = devices_[index];
            if (invalid(device, owner.get(), "writeValue:forCharacteristic:type:")) return;
            if (dropped) {
                log_.line("event", "write-dropped " + device.settings.address + " " + hex(bytes));
                return;
            }
            if (type == CBCharacteristicWriteWithoutResponse && macos_.write_queue > 0) {
                drain_later(device);
            }
            const auto decision = decide("writeValue:forCharacteristic:type:", device, true);
            if (decision.outcome == CallDecision::Outcome::hang || device.link != LinkState::up) {
                return;
            }
            const auto error = error_of(decision);
            const auto generation = device.generation;
            device.link_tasks->after(decision.delay, [this, index, generation, held, bytes, type,
                                                      error] {
                Device& found = devices_[index];
                if (found.generation != generation) return;
                log_.line("event",
                          "write " + found.settings.address + " " + hex(bytes) +
                              (type == CBCharacteristicWriteWithResponse ? " with-response"
                                                                         : " without-response") +
                              (error ? " failed" : ""));
                if (!error && held.get() == found.write && found.instrument) {
                    found.instrument->on_write(bytes);
                }
                if (type != CBCharacteristicWriteWithResponse) return;
                const Held<GWSimPeripheral> peripheral(found.peripheral);
                peripheral_call([peripheral, held, error] {
                    id<CBPeripheralDelegate> delegate = peripheral.get()->delegate_;
                    if ([delegate respondsToSelector:@selector(peripheral:
                                                         didWriteValueForCharacteristic:error:)]) {
                        [delegate peripheral:peripheral.get()
                            didWriteValueForCharacteristic:held.get()
                                                     error:make_error(error)];
                    }
                });
            });
        });
    }

private:
    enum class LinkState { idle, connecting, up, kept };

    struct Device {
        DeviceSettings settings;
        GWSimPeripheral* peripheral = nil;  // retained
        GWSimCharacteristic* write = nil;   // owned by the peripheral's services
        GWSimCharacteristic* notify = nil;
        LinkState link = LinkState::idle;
        bool notifying = false;
        // Advertisements reported in this scan: the first carries no name
        // (it comes with the scan response); without duplicates, no more
        // than the two.
        int reported = 0;
        std::uint64_t generation = 0;
        std::unique_ptr<TaskGroup> advertising;
        std::unique_ptr<TaskGroup> link_tasks;
        std::unique_ptr<Instrument> instrument;
        CallCounts link_calls;
        // Writes without response not yet sent; counted by the caller.
        std::shared_ptr<std::atomic<std::size_t> > queued =
            std::make_shared<std::atomic<std::size_t> >(0);
        TimePoint drained_at{};
        // The instrument's service invalidated on this link.
        bool services_changed = false;
    };

    struct ErrorParts {
        std::string domain;
        long code = 0;
        std::string text;
    };

    static NSError* make_error(const std::optional<ErrorParts>& parts) {
        return parts ? error_with(parts->domain, parts->code, parts->text) : nil;
    }

    static std::optional<ErrorParts> error_of(const CallDecision& decision) {
        if (decision.outcome != CallDecision::Outcome::fail) return std::nullopt;
        const auto [domain, code] = parse_error_name(decision.error_name);
        return ErrorParts{domain, code, decision.error_text};
    }

    Device make_device(std::size_t index) {
        Device device;
        device.settings = scenario_.devices[index];
        device.advertising = std::make_unique<TaskGroup>(timers_);
        device.link_tasks = std::make_unique<TaskGroup>(timers_);
        device.peripheral = new_peripheral(device, index);
        return device;
    }

    // The device's peripheral object with its services (retained). The GAP
    // and GATT services (0x1800, 0x1801) are the system's: macOS does not
    // show them.
    GWSimPeripheral* new_peripheral(Device& device, std::size_t index) {
        GWSimPeripheral* peripheral = [GWSimPeripheral new];
        const auto gap_name = macos_.gap_names.find(device.settings.address);
        if (gap_name != macos_.gap_names.end())
            peripheral->name_ = [ns_text(gap_name->second) retain];
        peripheral->identifier_ =
            [[NSUUID alloc] initWithUUIDString:ns_text(identifier_for(device.settings.address))];
        peripheral->device_ = index;
        peripheral->state_ = CBPeripheralStateDisconnected;
        NSMutableArray* services = [NSMutableArray array];
        if (!device.settings.other) {
            device.write = new_characteristic(write_uuid, command_properties(device.settings));
            device.notify = new_characteristic(notify_uuid, CBCharacteristicPropertyNotify);
            id both[] = {device.write, device.notify};
            GWSimService* instrument = new_service("0000fff0-0000-1000-8000-00805f9b34fb",
                                                   [NSArray arrayWithObjects:both count:2]);
            [device.write release];
            [device.notify release];
            [services addObject:instrument];
            [instrument release];
        }
        peripheral->offered_ = [services copy];
        return peripheral;
    }

    // The command characteristic's properties from its flags.
    static CBCharacteristicProperties command_properties(const DeviceSettings& settings) {
        CBCharacteristicProperties properties = 0;
        for (const std::string& flag : settings.command_flags) {
            if (flag == "write") properties |= CBCharacteristicPropertyWrite;
            if (flag == "write-without-response") {
                properties |= CBCharacteristicPropertyWriteWithoutResponse;
            }
        }
        return properties;
    }

    // A call on a peripheral object the framework no longer stands behind.
    bool invalid(Device& device, GWSimPeripheral* peripheral, const std::string& selector) {
        if (peripheral == device.peripheral) return false;
        log_.line("misuse", selector + " on an invalid peripheral object");
        return true;
    }

    // One write without response leaves the queue per connection event.
    void drain_later(Device& device) {
        const std::size_t index = &device - devices_.data();
        const TimePoint now = timers_.now();
        device.drained_at = std::max(now, device.drained_at) + write_interval;
        device.link_tasks->at(device.drained_at, [this, index] {
            Device& drained = devices_[index];
            if (drained.queued->fetch_sub(1) != macos_.write_queue) return;
            const Held<GWSimPeripheral> peripheral(drained.peripheral);
            peripheral_call([peripheral] {
                id<CBPeripheralDelegate> delegate = peripheral.get()->delegate_;
                if ([delegate respondsToSelector:@selector
                              (peripheralIsReadyToSendWriteWithoutResponse:)]) {
                    [delegate peripheralIsReadyToSendWriteWithoutResponse:peripheral.get()];
                }
            });
        });
    }

    // Bluetooth switched off or reset: every link ends with no word of it,
    // and every peripheral object is replaced.
    void radio_lost(bool reset, double off_for) {
        log_.line("event", reset ? "radio-reset" : "radio-off");
        state_ = reset ? CBManagerStateResetting : CBManagerStatePoweredOff;
        scanning_ = false;
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            Device& device = devices_[i];
            device.advertising->cancel();
            if (device.link != LinkState::idle) forget_link(device, false);
            [device.peripheral release];
            device.peripheral = new_peripheral(device, i);
        }
        const CBManagerState state = state_;
        central_call([state](GWSimCentralManager* manager) {
            manager->state_ = state;
            [manager->delegate_ centralManagerDidUpdateState:manager];
        });
        tasks_.after(seconds(off_for), [this] { set_state(CBManagerStatePoweredOn); });
    }

    // The instrument's service invalidated: gone from `services` until the
    // next discovery, its notifications with it.
    void change_services(std::size_t index) {
        Device& device = devices_[index];
        device.services_changed = true;
        device.notifying = false;
        log_.line("event", "services-changed " + device.settings.address);
        const Held<GWSimPeripheral> peripheral(device.peripheral);
        peripheral_call([peripheral] {
            GWSimPeripheral* p = peripheral.get();
            NSArray* invalidated =
                p->services_ != nil ? [[p->services_ retain] autorelease] : [NSArray array];
            [p->services_ release];
            p->services_ = [[NSArray alloc] init];
            id<CBPeripheralDelegate> delegate = p->delegate_;
            if ([delegate respondsToSelector:@selector(peripheral:didModifyServices:)]) {
                [delegate peripheral:p didModifyServices:invalidated];
            }
        });
    }

    CallDecision decide(const std::string& selector, Device& device, bool per_link) {
        const std::uint64_t number =
            per_link ? device.link_calls.next(selector) : calls_.next(selector);
        const CallDecision decision = rules_.decide(selector, number);
        std::string details =
            selector + " " + device.settings.address + " " + std::to_string(number);
        switch (decision.outcome) {
            case CallDecision::Outcome::fail:
                details += " fail " + decision.error_name;
                break;
            case CallDecision::Outcome::hang:
                details += " hang";
                break;
            default:
                break;
        }
        if (decision.delay > Duration::zero()) details += " delayed";
        log_.line("call", details);
        return decision;
    }

    void set_state(CBManagerState state) {
        state_ = state;
        log_.line("event", "state " + std::to_string(state));
        if (state != CBManagerStatePoweredOn) {
            scanning_ = false;
            for (auto& device : devices_) {
                device.advertising->cancel();
                if (device.link != LinkState::idle) {
                    end_link(device, ErrorParts{"CBErrorDomain", CBErrorPeripheralDisconnected,
                                                "The specified device has disconnected from us."});
                }
            }
        }
        central_call([state](GWSimCentralManager* manager) {
            manager->state_ = state;
            [manager->delegate_ centralManagerDidUpdateState:manager];
        });
    }

    void advertise_later(Device& device, Duration delay) {
        const std::size_t index = &device - devices_.data();
        device.advertising->after(delay, [this, index] { advertise(devices_[index]); });
    }

    void advertise(Device& device) {
        if (!scanning_ || device.link != LinkState::idle) return;
        if (!blind_scan_ && (duplicates_ || device.reported < 2)) {
            const Held<GWSimPeripheral> peripheral(device.peripheral);
            // The name comes with the scan response, after the first report.
            const auto name = device.reported > 0 ? device.settings.name : std::nullopt;
            if (device.reported < 2) ++device.reported;
            const int rssi = device.settings.rssi - static_cast<int>(rssi_step_++ % 5);
            central_call([peripheral, name, rssi](GWSimCentralManager* manager) {
                NSDictionary* data = [NSDictionary dictionary];
                if (name) {
                    data = [NSDictionary dictionaryWithObject:ns_text(*name)
                                                       forKey:CBAdvertisementDataLocalNameKey];
                }
                id<CBCentralManagerDelegate> delegate = manager->delegate_;
                if ([delegate respondsToSelector:@selector
                              (centralManager:didDiscoverPeripheral:advertisementData:RSSI:)]) {
                    [delegate centralManager:manager
                        didDiscoverPeripheral:peripheral.get()
                            advertisementData:data
                                         RSSI:[NSNumber numberWithInt:rssi]];
                }
            });
        }
        advertise_later(device, seconds(device.settings.interval));
    }

    void link_up(std::size_t index, std::uint64_t generation) {
        Device& device = devices_[index];
        if (device.generation != generation || device.link != LinkState::connecting) return;
        device.link = LinkState::up;
        device.link_calls = CallCounts{};
        device.advertising->cancel();
        log_.line("event", "connected " + device.settings.address);
        if (!device.settings.other) {
            device.instrument = std::make_unique<Instrument>(
                timers_, log_, device.settings.address, scenario_.stream,
                Instrument::Io{
                    .listening = [this, index] { return devices_[index].notifying; },
                    .notify = [this, index](const Bytes& value) { notify(index, value); },
                    .catch_up =
                        [this, index](std::function<void()> resume) {
                            devices_[index].link_tasks->after(Duration::zero(), std::move(resume));
                        },
                    .stream_started = [this, index,
                                       generation] { stream_started(index, generation); },
                });
        }
        const Held<GWSimPeripheral> peripheral(device.peripheral);
        const auto name = device.settings.name;
        central_call([peripheral, name](GWSimCentralManager* manager) {
            GWSimPeripheral* p = peripheral.get();
            p->state_ = CBPeripheralStateConnected;
            // The device's own name, read once connected.
            if (name && p->name_ == nil) p->name_ = [ns_text(*name) retain];
            id<CBCentralManagerDelegate> delegate = manager->delegate_;
            if ([delegate respondsToSelector:@selector(centralManager:didConnectPeripheral:)]) {
                [delegate centralManager:manager didConnectPeripheral:p];
            }
        });
    }

    void stream_started(std::size_t index, std::uint64_t generation) {
        Device& device = devices_[index];
        if (const auto loss = macos_.radio_loss) {
            device.link_tasks->after(seconds(loss->after),
                                     [this, loss] { radio_lost(loss->reset, loss->off_for); });
        }
        if (const auto after = macos_.change_services_after) {
            device.link_tasks->after(seconds(*after), [this, index] { change_services(index); });
        }
        if (!scenario_.drop_link_after) return;
        device.link_tasks->after(seconds(*scenario_.drop_link_after), [this, index, generation] {
            Device& dropped = devices_[index];
            if (dropped.generation != generation || dropped.link != LinkState::up) return;
            log_.line("event", "link-dropped " + dropped.settings.address);
            end_link(dropped, ErrorParts{"CBErrorDomain", CBErrorConnectionTimeout,
                                         "The connection has timed out unexpectedly."});
        });
    }

    void notify(std::size_t index, const Bytes& value) {
        Device& device = devices_[index];
        if (!device.notifying) return;
        const Held<GWSimPeripheral> peripheral(device.peripheral);
        const Held<GWSimCharacteristic> characteristic(device.notify);
        peripheral_call([peripheral, characteristic, value] {
            GWSimCharacteristic* c = characteristic.get();
            [c->value_ release];
            c->value_ = [[NSData alloc] initWithBytes:value.data() length:value.size()];
            id<CBPeripheralDelegate> delegate = peripheral.get()->delegate_;
            if ([delegate respondsToSelector:@selector(peripheral:
                                                 didUpdateValueForCharacteristic:error:)]) {
                [delegate peripheral:peripheral.get() didUpdateValueForCharacteristic:c error:nil];
            }
        });
    }

    // The link's own state goes; whether the app hears of it is the caller's.
    void forget_link(Device& device, bool told) {
        device.link = LinkState::idle;
        ++device.generation;
        device.notifying = false;
        device.instrument.reset();
        device.link_tasks->cancel();
        *device.queued = 0;
        device.services_changed = false;
        log_.line("event", "disconnected " + device.settings.address + (told ? "" : " silently"));
    }

    // `tell`: the app hears didDisconnectPeripheral.
    void end_link(Device& device, const std::optional<ErrorParts>& error, bool tell = true) {
        forget_link(device, tell);
        if (tell) {
            deliver_disconnected(device, error);
        } else {
            const Held<GWSimPeripheral> peripheral(device.peripheral);
            central_call([peripheral](GWSimCentralManager*) {
                GWSimPeripheral* p = peripheral.get();
                p->state_ = CBPeripheralStateDisconnected;
                [p->services_ release];
                p->services_ = nil;
            });
        }
        device.reported = 0;
        if (scanning_) advertise_later(device, Duration::zero());
    }

    void deliver_disconnected(Device& device, const std::optional<ErrorParts>& error) {
        const Held<GWSimPeripheral> peripheral(device.peripheral);
        central_call([peripheral, error](GWSimCentralManager* manager) {
            GWSimPeripheral* p = peripheral.get();
            p->state_ = CBPeripheralStateDisconnected;
            [p->services_ release];
            p->services_ = nil;
            id<CBCentralManagerDelegate> delegate = manager->delegate_;
            if ([delegate respondsToSelector:@selector(centralManager:
                                                 didDisconnectPeripheral:error:)]) {
                [delegate centralManager:manager didDisconnectPeripheral:p error:make_error(error)];
            }
        });
    }

    void deliver_connect_failed(Device& device, const CallDecision& decision) {
        const Held<GWSimPeripheral> peripheral(device.peripheral);
        auto error = error_of(decision);
        if (!error) {
            error = ErrorParts{"CBErrorDomain", CBErrorConnectionFailed,
                               decision.error_text.empty() ? "Failed to connect to peripheral."
                                                           : decision.error_text};
        }
        central_call([peripheral, error](GWSimCentralManager* manager) {
            id<CBCentralManagerDelegate> delegate = manager->delegate_;
            if ([delegate respondsToSelector:@selector(centralManager:
                                                 didFailToConnectPeripheral:error:)]) {
                [delegate centralManager:manager
                    didFailToConnectPeripheral:peripheral.get()
                                         error:make_error(error)];
            }
        });
    }

    // Runs `call` with the manager on its queue, unless the manager is gone.
    void central_call(std::function<void(GWSimCentralManager*)> call) {
        // What led to the call is in the log before the app hears of it: the
        // app may exit on what it hears.
        log_.flush();
        const std::lock_guard lock(delivery_mutex_);
        if (manager_ == nil) return;
        GWSimCentralManager* manager = manager_;
        queue_async(manager->queue_, [this, manager, call] {
            const std::lock_guard held(delivery_mutex_);
            if (manager_ == manager) call(manager);
        });
    }

    void peripheral_call(std::function<void()> call) {
        central_call([call](GWSimCentralManager*) { call(); });
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!inbox_.empty()) {
                auto task = std::move(inbox_.front());
                inbox_.pop_front();
                lock.unlock();
                {
                    NSAutoreleasePool* pool = [NSAutoreleasePool new];
                    task();
                    [pool drain];
                }
                lock.lock();
            }
            lock.unlock();
            {
                NSAutoreleasePool* pool = [NSAutoreleasePool new];
                timers_.advance_to(Clock::now());
                [pool drain];
            }
            log_.flush();
            lock.lock();
            if (!inbox_.empty()) continue;
            if (const auto due = timers_.next_due()) {
                wake_.wait_until(lock, *due);
            } else {
                wake_.wait(lock);
            }
        }
    }

    Scenario macos_;
    sim::Scenario& scenario_;
    CallRules rules_;
    CallCounts calls_;
    TimerQueue timers_;
    EventLog log_;
    TaskGroup tasks_{timers_};
    std::vector<Device> devices_;
    CBManagerState state_ = CBManagerStateUnknown;
    bool scanning_ = false;
    bool duplicates_ = false;
    // The scan runs but reports nothing (macOS 12.0 to 12.2 unfiltered).
    bool blind_scan_ = false;
    std::uint64_t rssi_step_ = 0;
    // Read on any thread (+[CBManager authorization]).
    std::atomic<CBManagerAuthorization> authorization_{CBManagerAuthorizationAllowedAlways};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()> > inbox_;
    // Held while a delegate is called, so that a manager going away waits
    // for the call under way.
    std::recursive_mutex delivery_mutex_;
    GWSimCentralManager* manager_ = nil;
    std::thread thread_;
};

World::World() : impl_(std::make_unique<Impl>(load_scenario(), environment("GUSTWICK_CB_LOG"))) {}

World& World::get() {
    // Lives as long as the process: its thread runs until the end.
    static World* const world = new World;
    return *world;
}

void World::manager_created(GWSimCentralManager* manager) {
    impl_->manager_created(manager);
}
void World::manager_gone(GWSimCentralManager* manager) {
    impl_->manager_gone(manager);
}
void World::scan(GWSimCentralManager*, bool on, bool duplicates, bool filtered) {
    impl_->scan(on, duplicates, filtered);
}
CBManagerAuthorization World::authorization() const {
    return impl_->authorization();
}
std::string World::system_version() const {
    return impl_->system_version();
}
bool World::can_send_without_response(GWSimPeripheral* peripheral) const {
    return impl_->can_send_without_response(peripheral);
}
void World::connect(GWSimPeripheral* peripheral) {
    impl_->connect(peripheral);
}
void World::cancel(GWSimPeripheral* peripheral) {
    impl_->cancel(peripheral);
}
void World::discover_services(GWSimPeripheral* peripheral) {
    impl_->discover_services(peripheral);
}
void World::discover_characteristics(GWSimPeripheral* peripheral, GWSimService* service) {
    impl_->discover_characteristics(peripheral, service);
}
void World::set_notify(GWSimPeripheral* peripheral, GWSimCharacteristic* characteristic, bool on) {
    impl_->set_notify(peripheral, characteristic, on);
}
void World::write(GWSimPeripheral* peripheral, GWSimCharacteristic* characteristic, NSData* value,
                  CBCharacteristicWriteType type) {
    impl_->write(peripheral, characteristic, value, type);
}

}  // namespace gustwick::sim::corebluetooth
