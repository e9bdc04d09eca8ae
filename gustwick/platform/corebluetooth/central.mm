#include "gustwick/platform/corebluetooth/central.h"

#include <mutex>

#include "gustwick/platform/corebluetooth/api.h"
#include "gustwick/platform/corebluetooth/uuid.h"
#include "gustwick/platform/recently_seen.h"

namespace cb = gustwick::platform::corebluetooth;

static_assert(static_cast<NSInteger>(cb::ManagerState::unknown) == CBManagerStateUnknown);
static_assert(static_cast<NSInteger>(cb::ManagerState::resetting) == CBManagerStateResetting);
static_assert(static_cast<NSInteger>(cb::ManagerState::unsupported) == CBManagerStateUnsupported);
static_assert(static_cast<NSInteger>(cb::ManagerState::unauthorized) == CBManagerStateUnauthorized);
static_assert(static_cast<NSInteger>(cb::ManagerState::powered_off) == CBManagerStatePoweredOff);
static_assert(static_cast<NSInteger>(cb::ManagerState::powered_on) == CBManagerStatePoweredOn);
static_assert(static_cast<NSInteger>(cb::Authorization::not_determined) ==
              CBManagerAuthorizationNotDetermined);
static_assert(static_cast<NSInteger>(cb::Authorization::restricted) ==
              CBManagerAuthorizationRestricted);
static_assert(static_cast<NSInteger>(cb::Authorization::denied) == CBManagerAuthorizationDenied);
static_assert(static_cast<NSInteger>(cb::Authorization::allowed_always) ==
              CBManagerAuthorizationAllowedAlways);

namespace gustwick::platform::corebluetooth {
namespace {

std::string text_of(NSString* string) {
    if (string == nil) return {};
    const char* utf8 = [string UTF8String];
    return utf8 != nullptr ? std::string(utf8) : std::string();
}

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

// The peripherals the manager reported, by identifier, retained: the 1,024
// heard most recently (recently_seen.h), the oldest let go. Written on the
// manager's queue, read on the cycle's thread.
class Peripherals {
public:
    Peripherals() = default;
    Peripherals(const Peripherals&) = delete;
    Peripherals& operator=(const Peripherals&) = delete;
    ~Peripherals() { clear(); }
    // Records a report carrying `local_name` (nothing when it carried
    // none) and returns the name to report: the advertised one, else the
    // one this peripheral advertised last. The peripheral's own `name` is
    // the system's cache of its GAP name, possibly stale: never reported.
    std::optional<std::string> add(const std::string& peer, CBPeripheral* peripheral,
                                   const std::optional<std::string>& local_name) {
        const std::lock_guard lock(mutex_);
        std::optional<Known> let_go;
        Known& slot = known_.heard(peer, &let_go);
        if (let_go) [let_go->peripheral release];
        if (slot.peripheral != peripheral) {
            [peripheral retain];
            [slot.peripheral release];
            slot.peripheral = peripheral;
        }
        if (local_name) slot.advertised = local_name;
        return slot.advertised;
    }
    // Below powered on the manager's peripheral objects are invalid: they
    // are let go, and the next scan reports new ones.
    void clear() {
        const std::lock_guard lock(mutex_);
        known_.clear([](Known& known) { [known.peripheral release]; });
    }
    // Retained for the caller (autoreleased), or nil.
    CBPeripheral* find(const std::string& peer) {
        const std::lock_guard lock(mutex_);
        const Known* found = known_.find(peer);
        return found != nullptr ? [[found->peripheral retain] autorelease] : nil;
    }

private:
    struct Known {
        CBPeripheral* peripheral = nil;  // retained
        std::optional<std::string> advertised;
    };
    std::mutex mutex_;
    RecentlySeen<std::string, Known> known_;
};

}  // namespace
}  // namespace gustwick::platform::corebluetooth

// The delegate of the manager and of its peripherals, on the manager's
// queue: copies what each call carries and hands it on.
@interface GWCentralDelegate : NSObject <CBCentralManagerDelegate, CBPeripheralDelegate> {
    cb::CentralEvents* events_;
    cb::Peripherals* peripherals_;
}
- (instancetype)initWithEvents:(cb::CentralEvents*)events peripherals:(cb::Peripherals*)peripherals;
@end

@implementation GWCentralDelegate

- (instancetype)initWithEvents:(cb::CentralEvents*)events
                   peripherals:(cb::Peripherals*)peripherals {
    self = [super init];
    if (self != nil) {
        events_ = events;
        peripherals_ = peripherals;
    }
    return self;
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
    const CBManagerState state = [central state];
    if (state != CBManagerStatePoweredOn) peripherals_->clear();
    events_->state_changed(static_cast<cb::ManagerState>(state));
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::optional<std::string> local_name;
    NSString* advertised = [advertisementData objectForKey:CBAdvertisementDataLocalNameKey];
    if (advertised != nil) local_name = cb::text_of(advertised);
    std::optional<std::int16_t> rssi;
    // 127: the controller had no RSSI for this one.
    if (RSSI != nil && [RSSI integerValue] != 127) {
        rssi = static_cast<std::int16_t>([RSSI integerValue]);
    }
    const std::string peer = cb::identifier_of(peripheral);
    const auto name = peripherals_->add(peer, peripheral, local_name);
    events_->discovered(peer, name, rssi);
    [pool drain];
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    [peripheral setDelegate:self];
    events_->connected(cb::identifier_of(peripheral));
    [pool drain];
}

- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->connect_failed(cb::identifier_of(peripheral), cb::info_of(error));
    [pool drain];
}

- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->disconnected(cb::identifier_of(peripheral), cb::info_of(error));
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->services_discovered(cb::identifier_of(peripheral), cb::info_of(error));
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->characteristics_discovered(cb::identifier_of(peripheral), cb::info_of(error));
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
    if (error != nil) return;  // a failed read: the facility reads nothing
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    NSData* data = [characteristic value];
    std::vector<std::uint8_t> bytes;
    if (data != nil && [data length] > 0) {
        const auto* start = static_cast<const std::uint8_t*>([data bytes]);
        bytes.assign(start, start + [data length]);
    }
    events_->value_changed(cb::identifier_of(peripheral), cb::uuid_of(characteristic),
                           std::move(bytes));
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic*)characteristic
                             error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->written(cb::identifier_of(peripheral), cb::uuid_of(characteristic),
                     cb::info_of(error));
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->notify_state_changed(cb::identifier_of(peripheral), cb::uuid_of(characteristic),
                                  cb::info_of(error));
    [pool drain];
}

- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->ready_to_write(cb::identifier_of(peripheral));
    [pool drain];
}

- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    events_->services_changed(cb::identifier_of(peripheral));
    [pool drain];
}

@end

namespace gustwick::platform::corebluetooth {
namespace {

class Pool {
public:
    Pool() : pool_([NSAutoreleasePool new]) {}
    ~Pool() { [pool_ drain]; }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    NSAutoreleasePool* pool_;
};

class FrameworkCentral final : public Central {
public:
    explicit FrameworkCentral(CentralEvents& events) {
        Pool pool;
        queue_ = dispatch_queue_create("gustwick.corebluetooth", DISPATCH_QUEUE_SERIAL);
        delegate_ = [[GWCentralDelegate alloc] initWithEvents:&events peripherals:&peripherals_];
        manager_ = [[CBCentralManager alloc] initWithDelegate:delegate_ queue:queue_ options:nil];
    }

    ~FrameworkCentral() override {
        Pool pool;
        [manager_ stopScan];
        [manager_ release];
        dispatch_release(queue_);
        // The delegate is left alive: a call of it may still be under way on
        // the manager's queue. The central lives as long as the program.
    }

    void scan(bool on) override {
        Pool pool;
        if (!on) {
            [manager_ stopScan];
            return;
        }
        id keys[] = {CBCentralManagerScanOptionAllowDuplicatesKey};
        id values[] = {[NSNumber numberWithBool:YES]};
        [manager_ scanForPeripheralsWithServices:nil
                                         options:[NSDictionary dictionaryWithObjects:values
                                                                             forKeys:keys
                                                                               count:1]];
    }

    Authorization authorization() override {
        return static_cast<Authorization>([CBManager authorization]);
    }

    std::optional<std::string> system_version() override {
        char text[32] = {};
        size_t size = sizeof text - 1;
        if (sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) != 0) {
            return std::nullopt;
        }
        return std::string(text);
    }

    bool can_write_without_response(const std::string& peer) override {
        Pool pool;
        CBPeripheral* peripheral = peripherals_.find(peer);
        return peripheral != nil && [peripheral canSendWriteWithoutResponse];
    }

    bool connect(const std::string& peer) override {
        Pool pool;
        CBPeripheral* peripheral = peripherals_.find(peer);
        if (peripheral == nil) return false;
        [manager_ connectPeripheral:peripheral options:nil];
        return true;
    }

    bool cancel(const std::string& peer) override {
        Pool pool;
        CBPeripheral* peripheral = peripherals_.find(peer);
        if (peripheral == nil) return false;
        [manager_ cancelPeripheralConnection:peripheral];
        return true;
    }

    bool discover_services(const std::string& peer) override {
        Pool pool;
        CBPeripheral* peripheral = peripherals_.find(peer);
        if (peripheral == nil) return false;
        [peripheral discoverServices:nil];
        return true;
    }

    std::size_t service_count(const std::string& peer) override {
        Pool pool;
        CBPeripheral* peripheral = peripherals_.find(peer);
        NSArray* list = peripheral != nil ? [peripheral services] : nil;
        return list != nil ? [list count] : 0;
    }

    bool discover_characteristics(const std::string& peer, std::size_t service) override {
        Pool pool;
        CBPeripheral* peripheral = peripherals_.find(peer);
        NSArray* list = peripheral != nil ? [peripheral services] : nil;
        if (list == nil || service >= [list count]) return false;
        [peripheral discoverCharacteristics:nil forService:[list objectAtIndex:service]];
        return true;
    }

    std::optional<CharacteristicUse> characteristic(const std::string& peer,
                                                    const std::string& uuid) override {
        Pool pool;
        CBCharacteristic* found = find(peer, uuid);
        if (found == nil) return std::nullopt;
        const CBCharacteristicProperties properties = [found properties];
        CharacteristicUse use;
        use.write = (properties & CBCharacteristicPropertyWrite) != 0;
        use.write_without_response =
            (properties & CBCharacteristicPropertyWriteWithoutResponse) != 0;
        use.notify = (properties & CBCharacteristicPropertyNotify) != 0;
        use.indicate = (properties & CBCharacteristicPropertyIndicate) != 0;
        return use;
    }

    bool set_notify(const std::string& peer, const std::string& uuid, bool on) override {
        Pool pool;
        CBCharacteristic* found = find(peer, uuid);
        if (found == nil) return false;
        [peripherals_.find(peer) setNotifyValue:on ? YES : NO forCharacteristic:found];
        return true;
    }

    bool write(const std::string& peer, const std::string& uuid,
               std::span<const std::uint8_t> value, bool with_response) override {
        Pool pool;
        CBCharacteristic* found = find(peer, uuid);
        if (found == nil) return false;
        NSData* data = [NSData dataWithBytes:value.data() length:value.size()];
        [peripherals_.find(peer) writeValue:data
                          forCharacteristic:found
                                       type:with_response ? CBCharacteristicWriteWithResponse
                                                          : CBCharacteristicWriteWithoutResponse];
        return true;
    }

private:
    // Within the caller's pool.
    CBCharacteristic* find(const std::string& peer, const std::string& uuid) {
        CBPeripheral* peripheral = peripherals_.find(peer);
        NSArray* list = peripheral != nil ? [peripheral services] : nil;
        const std::string wanted = full_uuid(uuid);
        const NSUInteger service_count = list != nil ? [list count] : 0;
        for (NSUInteger s = 0; s < service_count; ++s) {
            NSArray* found = [[list objectAtIndex:s] characteristics];
            const NSUInteger count = found != nil ? [found count] : 0;
            for (NSUInteger c = 0; c < count; ++c) {
                CBCharacteristic* characteristic = [found objectAtIndex:c];
                if (uuid_of(characteristic) == wanted) return characteristic;
            }
        }
        return nil;
    }

    Peripherals peripherals_;
    dispatch_queue_t queue_ = nil;
    GWCentralDelegate* delegate_ = nil;
    CBCentralManager* manager_ = nil;
};

}  // namespace

std::unique_ptr<Central> make_central(CentralEvents& events) {
    return std::make_unique<FrameworkCentral>(events);
}

}  // namespace gustwick::platform::corebluetooth
