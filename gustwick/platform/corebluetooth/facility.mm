// The CoreBluetooth facility: make_platform_facility() on macOS (and on
// Linux against the simulated CoreBluetooth).
//
// One central manager with a serial queue of its own. Its delegate runs on
// that queue's thread: it copies what an event carries into C++ values and
// hands the event to the cycle's thread through the EventQueue, where the
// facility's waits run it. Objective-C objects are retained and released by
// hand (no ARC).
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gustwick/logging/log.h"
#include "gustwick/platform/corebluetooth/api.h"
#include "gustwick/platform/corebluetooth/error_text.h"
#include "gustwick/platform/corebluetooth/event_queue.h"
#include "gustwick/platform/corebluetooth/uuid.h"
#include "gustwick/platform/platform_facility.h"
#include "gustwick/platform/wait_loop.h"
#include "gustwick/stopping/stop_gate.h"

namespace gustwick::platform::corebluetooth {
class CoreBluetoothBle;
}

@interface GWCentralDelegate : NSObject <CBCentralManagerDelegate, CBPeripheralDelegate> {
    gustwick::platform::corebluetooth::EventQueue* events_;
    gustwick::platform::corebluetooth::CoreBluetoothBle* ble_;
}
- (instancetype)initWithEvents:(gustwick::platform::corebluetooth::EventQueue*)events
                           ble:(gustwick::platform::corebluetooth::CoreBluetoothBle*)ble;
@end

namespace gustwick::platform::corebluetooth {

namespace {

using namespace std::chrono_literals;

// How long any one operation may take before the facility gives up on it.
constexpr std::chrono::milliseconds operation_limit = 10s;
// How long each step of a release may take (within the stop's budget).
constexpr std::chrono::milliseconds release_step_limit = 2s;

// A retained Objective-C object.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) { [object_ retain]; }
    Ref(const Ref& other) : Ref(other.object_) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nil)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { [object_ release]; }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nil; }

private:
    T* object_ = nil;
};

class Pool {
public:
    Pool() : pool_([NSAutoreleasePool new]) {}
    ~Pool() { [pool_ drain]; }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    NSAutoreleasePool* pool_;
};

std::string text_of(NSString* string) {
    if (string == nil) return {};
    const char* utf8 = [string UTF8String];
    return utf8 != nullptr ? std::string(utf8) : std::string();
}

}  // namespace

std::optional<ErrorInfo> info_of(NSError* error) {
    if (error == nil) return std::nullopt;
    return ErrorInfo{text_of([error domain]), static_cast<std::int64_t>([error code]),
                     text_of([error localizedDescription])};
}

std::string identifier_of(CBPeripheral* peripheral) {
    return text_of([[peripheral identifier] UUIDString]);
}

std::string uuid_of(CBAttribute* attribute) {
    return full_uuid(text_of([[attribute UUID] UUIDString]));
}

class CoreBluetoothBle final : public BleFacility {
public:
    explicit CoreBluetoothBle(const stopping::StopRequest* stop)
        : gate_(stop), events_(gate_), loop_(events_, gate_) {}

    ~CoreBluetoothBle() override {
        Pool pool;
        if (manager_ != nil) {
            if (scanning_) [manager_ stopScan];
            [manager_ release];
        }
        if (queue_ != nil) dispatch_release(queue_);
        // The delegate is not released: a call of it may still be under way
        // on the manager's queue, and the facility lives as long as the
        // program.
        peripherals_.clear();
    }

    void pause(Duration duration) override {
        loop_.run_until([] { return false; }, gate_.now() + duration);
    }
    void wait_until(const std::function<bool()>& done) override {
        loop_.run_until(done, std::nullopt);
    }

    std::unique_ptr<Scan> start_scan(AdvertisementHandler on_advertisement) override;
    std::unique_ptr<Link> connect(const DeviceHandle& device) override;

    // --- events, on the cycle's thread --------------------------------------

    void on_state(std::int64_t state);
    void on_discovered(const Ref<CBPeripheral>& peripheral, const std::string& id,
                       const std::optional<std::string>& name, std::optional<std::int16_t> rssi);
    void on_connected(const std::string& id);
    void on_connect_failed(const std::string& id, const std::optional<ErrorInfo>& error);
    void on_disconnected(const std::string& id, const std::optional<ErrorInfo>& error);
    void on_services(const std::string& id, const std::optional<ErrorInfo>& error);
    void on_characteristics(const std::string& id, const std::optional<ErrorInfo>& error);
    void on_notify_state(const std::string& id, const std::string& uuid,
                         const std::optional<ErrorInfo>& error);
    void on_value(const std::string& id, const std::string& uuid,
                  const std::vector<std::uint8_t>& value);
    void on_written(const std::string& id, const std::string& uuid,
                    const std::optional<ErrorInfo>& error);

private:
    class ScanImpl;
    class LinkImpl;
    friend class ScanImpl;
    friend class LinkImpl;

    // Creates the manager on first use and waits for its state; throws
    // BleFailure unless it is powered on.
    void require_powered_on();

    stopping::StopGate gate_;
    EventQueue events_;
    WaitLoop loop_;
    dispatch_queue_t queue_ = nil;
    CBCentralManager* manager_ = nil;
    GWCentralDelegate* delegate_ = nil;
    std::int64_t state_ = CBManagerStateUnknown;
    bool scanning_ = false;
    AdvertisementHandler* on_advertisement_ = nullptr;
    LinkImpl* link_ = nullptr;
    // Every peripheral a scan reported, by identifier.
    std::map<std::string, Ref<CBPeripheral> > peripherals_;
};

// --- scan ---------------------------------------------------------------------

class CoreBluetoothBle::ScanImpl final : public Scan {
public:
    ScanImpl(CoreBluetoothBle& ble, AdvertisementHandler on_advertisement)
        : ble_(ble), on_advertisement_(std::move(on_advertisement)) {}

    void start() {
        Pool pool;
        ble_.require_powered_on();
        id keys[] = {CBCentralManagerScanOptionAllowDuplicatesKey};
        id values[] = {[NSNumber numberWithBool:YES]};
        NSDictionary* options = [NSDictionary dictionaryWithObjects:values forKeys:keys count:1];
        ble_.on_advertisement_ = &on_advertisement_;
        ble_.scanning_ = true;
        [ble_.manager_ scanForPeripheralsWithServices:nil options:options];
    }

    ~ScanImpl() override { end(); }

    void stop() override {
        {
            const stopping::StopGate::Release release(ble_.gate_);
            end();
        }
        ble_.gate_.check();
    }

private:
    void end() {
        if (ble_.on_advertisement_ != &on_advertisement_) return;
        ble_.on_advertisement_ = nullptr;
        if (ble_.scanning_) {
            Pool pool;
            [ble_.manager_ stopScan];
            ble_.scanning_ = false;
        }
    }

    CoreBluetoothBle& ble_;
    AdvertisementHandler on_advertisement_;
};

std::unique_ptr<Scan> CoreBluetoothBle::start_scan(AdvertisementHandler on_advertisement) {
    auto scan = std::make_unique<ScanImpl>(*this, std::move(on_advertisement));
    scan->start();
    return scan;
}

// --- link ---------------------------------------------------------------------

class CoreBluetoothBle::LinkImpl final : public Link {
public:
    LinkImpl(CoreBluetoothBle& ble, Ref<CBPeripheral> peripheral, std::string id)
        : ble_(ble), peripheral_(std::move(peripheral)), id_(std::move(id)) {
        ble_.link_ = this;
    }

    ~LinkImpl() override {
        try {
            release();
        } catch (...) {
            // Quiet: a destroyed link's failures are not reported.
        }
        if (ble_.link_ == this) ble_.link_ = nullptr;
    }

    // Connects and discovers services and characteristics.
    void open() {
        Pool pool;
        [ble_.manager_ connectPeripheral:device() options:nil];
        connecting_ = true;
        await([this] { return connected_; }, "connecting to " + id_);
        [device() setDelegate:ble_.delegate_];
        pending_ = Pending{};
        [device() discoverServices:nil];
        await_pending("discovering the services of " + id_);
        NSArray* list = [device() services];
        const NSUInteger count = list != nil ? [list count] : 0;
        if (count == 0)
            throw BleFailure("discovering the services of " + id_ + " failed: no services");
        for (NSUInteger i = 0; i < count; ++i) {
            pending_ = Pending{};
            [device() discoverCharacteristics:nil forService:[list objectAtIndex:i]];
            await_pending("discovering the characteristics of " + id_);
        }
    }

    void enable_notifications(std::string_view uuid, NotificationHandler on_notification) override {
        Pool pool;
        const std::string what = "enabling notifications of " + std::string(uuid);
        CBCharacteristic* characteristic = find(uuid);
        handlers_[full_uuid(uuid)] = std::move(on_notification);
        pending_ = Pending{full_uuid(uuid), false, std::nullopt};
        [device() setNotifyValue:YES forCharacteristic:characteristic];
        await_pending(what);
        notifying_.push_back(Ref<CBCharacteristic>(characteristic));
    }

    void write(std::string_view uuid, ByteView value) override {
        Pool pool;
        const std::string what = "writing " + std::string(uuid);
        CBCharacteristic* characteristic = find(uuid);
        const CBCharacteristicProperties properties = [characteristic properties];
        // With response unless the characteristic takes writes only without.
        const bool with_response = (properties & CBCharacteristicPropertyWrite) != 0 ||
                                   (properties & CBCharacteristicPropertyWriteWithoutResponse) == 0;
        NSData* data = [NSData dataWithBytes:value.data() length:value.size()];
        pending_ = Pending{full_uuid(uuid), false, std::nullopt};
        [device() writeValue:data
            forCharacteristic:characteristic
                         type:with_response ? CBCharacteristicWriteWithResponse
                                            : CBCharacteristicWriteWithoutResponse];
        if (with_response) await_pending(what);
    }

    void close() override {
        {
            const stopping::StopGate::Release release_scope(ble_.gate_);
            release();
        }
        ble_.gate_.check();
    }

    // --- events -----------------------------------------------------------

    const std::string& identifier() const { return id_; }

    void connected() { connected_ = true; }
    void connect_failed(const std::optional<ErrorInfo>& error) {
        connecting_ = false;
        throw BleFailure(error ? failure_text("connecting to " + id_, *error)
                               : "connecting to " + id_ + " failed");
    }
    // Throws when the link was in use: the wait under way fails.
    void disconnected(const std::optional<ErrorInfo>& error) {
        const bool was_up = connected_ || connecting_;
        connected_ = connecting_ = false;
        if (closing_ || !was_up) return;
        lost_ = true;
        throw BleFailure(error ? failure_text("the link to " + id_, *error)
                               : "the link to " + id_ + " was lost");
    }
    void operation_done(const std::string& uuid, const std::optional<ErrorInfo>& error) {
        if (pending_.done || pending_.uuid != uuid) return;
        pending_.done = true;
        pending_.error = error;
    }
    void value(const std::string& uuid, const std::vector<std::uint8_t>& bytes) {
        if (closing_) return;
        const auto handler = handlers_.find(uuid);
        if (handler != handlers_.end()) handler->second(uuid, ByteView(bytes.data(), bytes.size()));
    }

private:
    struct Pending {
        std::string uuid;  // empty for discoveries
        bool done = false;
        std::optional<ErrorInfo> error;
    };

    void await(const std::function<bool()>& done, const std::string& what,
               std::chrono::milliseconds limit = operation_limit) {
        if (lost_) throw BleFailure("the link to " + id_ + " was lost");
        const bool finished = ble_.loop_.run_until(done, ble_.gate_.now() + limit);
        if (!finished) {
            throw BleFailure(what + " did not answer within " +
                             std::to_string(limit.count() / 1000) + " s");
        }
    }

    void await_pending(const std::string& what, std::chrono::milliseconds limit = operation_limit) {
        await([this] { return pending_.done; }, what, limit);
        if (pending_.error) throw BleFailure(failure_text(what, *pending_.error));
    }

    CBCharacteristic* find(std::string_view uuid) {
        if (closing_ || !connected_) throw BleFailure("the link to " + id_ + " is closed");
        const std::string wanted = full_uuid(uuid);
        NSArray* list = [device() services];
        const NSUInteger service_count = list != nil ? [list count] : 0;
        for (NSUInteger s = 0; s < service_count; ++s) {
            NSArray* found = [[list objectAtIndex:s] characteristics];
            const NSUInteger count = found != nil ? [found count] : 0;
            for (NSUInteger c = 0; c < count; ++c) {
                CBCharacteristic* characteristic = [found objectAtIndex:c];
                if (uuid_of(characteristic) == wanted) return characteristic;
            }
        }
        throw BleFailure("characteristic " + std::string(uuid) + " not found on " + id_);
    }

    // Notifications off, each awaited (bounded), then the connection
    // cancelled and its end awaited; a failure of one step does not skip
    // the next.
    void release() {
        if (closing_) return;
        closing_ = true;
        Pool pool;
        handlers_.clear();
        for (const auto& characteristic : notifying_) {
            const std::string what = "turning notifications off on " + id_;
            try {
                if (!connected_) break;
                pending_ = Pending{uuid_of(characteristic.get()), false, std::nullopt};
                [device() setNotifyValue:NO forCharacteristic:characteristic.get()];
                await_pending(what, release_step_limit);
            } catch (const BleFailure& failure) {
                logging::info("corebluetooth", [&] { return std::string(failure.what()); });
            } catch (const Stopped&) {
                logging::info("corebluetooth",
                              [&] { return what + ": abandoned, the stop's time is up"; });
            }
        }
        notifying_.clear();
        if (connected_ || connecting_) {
            [ble_.manager_ cancelPeripheralConnection:device()];
            try {
                await([this] { return !connected_ && !connecting_; }, "disconnecting from " + id_,
                      release_step_limit);
            } catch (const BleFailure& failure) {
                logging::info("corebluetooth", [&] { return std::string(failure.what()); });
            } catch (const Stopped&) {
                logging::info("corebluetooth", [&] {
                    return "disconnecting from " + id_ + ": abandoned, the stop's time is up";
                });
            }
        }
        connected_ = connecting_ = false;
        if (ble_.link_ == this) ble_.link_ = nullptr;
    }

    CBPeripheral* device() const { return peripheral_.get(); }

    CoreBluetoothBle& ble_;
    Ref<CBPeripheral> peripheral_;
    std::string id_;
    bool connecting_ = false;
    bool connected_ = false;
    bool closing_ = false;
    bool lost_ = false;
    Pending pending_;
    std::map<std::string, NotificationHandler> handlers_;
    std::vector<Ref<CBCharacteristic> > notifying_;
};

std::unique_ptr<Link> CoreBluetoothBle::connect(const DeviceHandle& device) {
    require_powered_on();
    const auto known = peripherals_.find(device.id);
    if (known == peripherals_.end()) {
        throw BleFailure("device " + device.id + " is not known: no scan reported it");
    }
    if (link_ != nullptr) throw BleFailure("a link to " + link_->identifier() + " is open already");
    auto link = std::make_unique<LinkImpl>(*this, known->second, device.id);
    link->open();
    return link;
}

void CoreBluetoothBle::require_powered_on() {
    if (manager_ == nil) {
        Pool pool;
        queue_ = dispatch_queue_create("gustwick.corebluetooth", DISPATCH_QUEUE_SERIAL);
        delegate_ = [[GWCentralDelegate alloc] initWithEvents:&events_ ble:this];
        manager_ = [[CBCentralManager alloc] initWithDelegate:delegate_ queue:queue_ options:nil];
    }
    // Unknown and resetting pass: the manager reports the state it settles in.
    loop_.run_until(
        [this] { return state_ != CBManagerStateUnknown && state_ != CBManagerStateResetting; },
        gate_.now() + operation_limit);
    if (const auto text = unusable_state_text(state_)) throw BleFailure(*text);
}

// --- events -------------------------------------------------------------------

void CoreBluetoothBle::on_state(std::int64_t state) {
    state_ = state;
    logging::info("corebluetooth", [&] { return "manager state " + std::to_string(state); });
    if (state == CBManagerStatePoweredOn) return;
    // The peripherals of a manager that was not powered on are invalid.
    peripherals_.clear();
    const auto text = unusable_state_text(state);
    const bool in_use = scanning_ || (link_ != nullptr);
    scanning_ = false;
    if (in_use && text && state != CBManagerStateResetting && state != CBManagerStateUnknown) {
        throw BleFailure(*text);
    }
    if (in_use && state == CBManagerStateResetting) throw BleFailure(*text);
}

void CoreBluetoothBle::on_discovered(const Ref<CBPeripheral>& peripheral, const std::string& id,
                                     const std::optional<std::string>& name,
                                     std::optional<std::int16_t> rssi) {
    if (on_advertisement_ == nullptr) return;
    peripherals_[id] = peripheral;
    AdvertisementData data;
    data.rssi = rssi;
    (*on_advertisement_)(DeviceHandle{name, id}, data);
}

void CoreBluetoothBle::on_connected(const std::string& id) {
    if (link_ != nullptr && link_->identifier() == id) link_->connected();
}

void CoreBluetoothBle::on_connect_failed(const std::string& id,
                                         const std::optional<ErrorInfo>& error) {
    if (link_ != nullptr && link_->identifier() == id) link_->connect_failed(error);
}

void CoreBluetoothBle::on_disconnected(const std::string& id,
                                       const std::optional<ErrorInfo>& error) {
    if (link_ != nullptr && link_->identifier() == id) link_->disconnected(error);
}

void CoreBluetoothBle::on_services(const std::string& id, const std::optional<ErrorInfo>& error) {
    if (link_ != nullptr && link_->identifier() == id) link_->operation_done({}, error);
}

void CoreBluetoothBle::on_characteristics(const std::string& id,
                                          const std::optional<ErrorInfo>& error) {
    if (link_ != nullptr && link_->identifier() == id) link_->operation_done({}, error);
}

void CoreBluetoothBle::on_notify_state(const std::string& id, const std::string& uuid,
                                       const std::optional<ErrorInfo>& error) {
    if (link_ != nullptr && link_->identifier() == id) link_->operation_done(uuid, error);
}

void CoreBluetoothBle::on_value(const std::string& id, const std::string& uuid,
                                const std::vector<std::uint8_t>& value) {
    if (link_ != nullptr && link_->identifier() == id) link_->value(uuid, value);
}

void CoreBluetoothBle::on_written(const std::string& id, const std::string& uuid,
                                  const std::optional<ErrorInfo>& error) {
    if (link_ != nullptr && link_->identifier() == id) link_->operation_done(uuid, error);
}

}  // namespace gustwick::platform::corebluetooth

namespace gustwick::platform {

std::unique_ptr<BleFacility> make_platform_facility(const stopping::StopRequest* stop) {
    return std::make_unique<corebluetooth::CoreBluetoothBle>(stop);
}

}  // namespace gustwick::platform

// --- the delegate, on the manager's queue -------------------------------------

namespace cb = gustwick::platform::corebluetooth;

@implementation GWCentralDelegate

- (instancetype)initWithEvents:(cb::EventQueue*)events ble:(cb::CoreBluetoothBle*)ble {
    self = [super init];
    if (self != nil) {
        events_ = events;
        ble_ = ble;
    }
    return self;
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
    const std::int64_t state = [central state];
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, state] { ble->on_state(state); });
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::optional<std::string> name;
    NSString* local_name = [advertisementData objectForKey:CBAdvertisementDataLocalNameKey];
    if (local_name == nil) local_name = [peripheral name];
    if (local_name != nil) name = cb::text_of(local_name);
    std::optional<std::int16_t> rssi;
    // 127: no RSSI available.
    if (RSSI != nil && [RSSI integerValue] != 127)
        rssi = static_cast<std::int16_t>([RSSI integerValue]);
    const std::string peer = cb::identifier_of(peripheral);
    const cb::Ref<CBPeripheral> held(peripheral);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, held, peer, name, rssi] { ble->on_discovered(held, peer, name, rssi); });
    [pool drain];
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer] { ble->on_connected(peer); });
    [pool drain];
}

- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    const auto info = cb::info_of(error);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer, info] { ble->on_connect_failed(peer, info); });
    [pool drain];
}

- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    const auto info = cb::info_of(error);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer, info] { ble->on_disconnected(peer, info); });
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    const auto info = cb::info_of(error);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer, info] { ble->on_services(peer, info); });
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    const auto info = cb::info_of(error);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer, info] { ble->on_characteristics(peer, info); });
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
    if (error != nil) return;  // a failed read; the backend reads nothing
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    const std::string uuid = cb::uuid_of(characteristic);
    NSData* data = [characteristic value];
    std::vector<std::uint8_t> bytes;
    if (data != nil && [data length] > 0) {
        const auto* start = static_cast<const std::uint8_t*>([data bytes]);
        bytes.assign(start, start + [data length]);
    }
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer, uuid, bytes] { ble->on_value(peer, uuid, bytes); });
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic*)characteristic
                             error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    const std::string uuid = cb::uuid_of(characteristic);
    const auto info = cb::info_of(error);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer, uuid, info] { ble->on_written(peer, uuid, info); });
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string peer = cb::identifier_of(peripheral);
    const std::string uuid = cb::uuid_of(characteristic);
    const auto info = cb::info_of(error);
    cb::CoreBluetoothBle* ble = ble_;
    events_->post([ble, peer, uuid, info] { ble->on_notify_state(peer, uuid, info); });
    [pool drain];
}

@end
