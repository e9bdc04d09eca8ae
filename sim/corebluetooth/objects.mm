#include "sim/corebluetooth/objects.h"

#include <cerrno>
#include <cstring>

#include "sim/corebluetooth/world.h"

namespace simcb = gustwick::sim::corebluetooth;

// --- the declared classes: what they answer ------------------------------------

@implementation CBUUID
+ (CBUUID*)UUIDWithString:(NSString*)theString {
    return [simcb::new_uuid(simcb::std_text(theString)) autorelease];
}
- (NSString*)UUIDString {
    return static_cast<GWSimUUID*>(self)->text_;
}
@end

@implementation CBAttribute
- (CBUUID*)UUID {
    return nil;
}
@end

@implementation CBCharacteristic
- (CBUUID*)UUID {
    return static_cast<GWSimCharacteristic*>(self)->uuid_;
}
- (CBService*)service {
    return static_cast<GWSimCharacteristic*>(self)->service_;
}
- (CBCharacteristicProperties)properties {
    return static_cast<GWSimCharacteristic*>(self)->properties_;
}
- (NSData*)value {
    return static_cast<GWSimCharacteristic*>(self)->value_;
}
- (BOOL)isNotifying {
    return static_cast<GWSimCharacteristic*>(self)->notifying_;
}
@end

@implementation CBService
- (CBUUID*)UUID {
    return static_cast<GWSimService*>(self)->uuid_;
}
- (NSArray*)characteristics {
    return static_cast<GWSimService*>(self)->characteristics_;
}
@end

@implementation CBPeer
- (NSUUID*)identifier {
    return nil;
}
@end

@implementation CBPeripheral
- (NSUUID*)identifier {
    return static_cast<GWSimPeripheral*>(self)->identifier_;
}
- (NSString*)name {
    return static_cast<GWSimPeripheral*>(self)->name_;
}
- (id<CBPeripheralDelegate>)delegate {
    return static_cast<GWSimPeripheral*>(self)->delegate_;
}
- (void)setDelegate:(id<CBPeripheralDelegate>)delegate {
    static_cast<GWSimPeripheral*>(self)->delegate_ = delegate;
}
- (CBPeripheralState)state {
    return static_cast<GWSimPeripheral*>(self)->state_;
}
- (NSArray*)services {
    return static_cast<GWSimPeripheral*>(self)->services_;
}
- (BOOL)canSendWriteWithoutResponse {
    return simcb::World::get().can_send_without_response(static_cast<GWSimPeripheral*>(self)) ? YES
                                                                                              : NO;
}
- (void)discoverServices:(NSArray*)serviceUUIDs {
    simcb::World::get().discover_services(static_cast<GWSimPeripheral*>(self));
}
- (void)discoverCharacteristics:(NSArray*)characteristicUUIDs forService:(CBService*)service {
    simcb::World::get().discover_characteristics(static_cast<GWSimPeripheral*>(self),
                                                 static_cast<GWSimService*>(service));
}
- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic {
    simcb::World::get().set_notify(static_cast<GWSimPeripheral*>(self),
                                   static_cast<GWSimCharacteristic*>(characteristic), enabled);
}
- (void)writeValue:(NSData*)data
    forCharacteristic:(CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type {
    simcb::World::get().write(static_cast<GWSimPeripheral*>(self),
                              static_cast<GWSimCharacteristic*>(characteristic), data, type);
}
@end

@implementation CBManager
- (CBManagerState)state {
    return CBManagerStateUnknown;
}
+ (CBManagerAuthorization)authorization {
    return simcb::World::get().authorization();
}
@end

@implementation CBCentralManager
+ (id)allocWithZone:(NSZone*)zone {
    if (self == [CBCentralManager class]) return [GWSimCentralManager allocWithZone:zone];
    return [super allocWithZone:zone];
}
- (CBManagerState)state {
    return static_cast<GWSimCentralManager*>(self)->state_;
}
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary*)options {
    self = [super init];
    if (self != nil) {
        GWSimCentralManager* manager = static_cast<GWSimCentralManager*>(self);
        manager->delegate_ = delegate;
        manager->queue_ = [queue retain];
        manager->state_ = CBManagerStateUnknown;
        simcb::World::get().manager_created(manager);
    }
    return self;
}
- (void)scanForPeripheralsWithServices:(NSArray*)serviceUUIDs options:(NSDictionary*)options {
    const BOOL duplicates =
        [[options objectForKey:CBCentralManagerScanOptionAllowDuplicatesKey] boolValue];
    simcb::World::get().scan(static_cast<GWSimCentralManager*>(self), true, duplicates,
                             serviceUUIDs != nil && [serviceUUIDs count] > 0);
}
- (void)stopScan {
    simcb::World::get().scan(static_cast<GWSimCentralManager*>(self), false, false, false);
}
- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options {
    simcb::World::get().connect(static_cast<GWSimPeripheral*>(peripheral));
}
- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral {
    simcb::World::get().cancel(static_cast<GWSimPeripheral*>(peripheral));
}
@end

// --- the subclasses: their state's lifetime -------------------------------------

@implementation GWSimUUID
- (void)dealloc {
    [text_ release];
    [super dealloc];
}
@end

@implementation GWSimCharacteristic
- (void)dealloc {
    [uuid_ release];
    [value_ release];
    [super dealloc];
}
@end

@implementation GWSimService
- (void)dealloc {
    [uuid_ release];
    [offered_ release];
    [characteristics_ release];
    [super dealloc];
}
@end

@implementation GWSimPeripheral
- (void)dealloc {
    [identifier_ release];
    [name_ release];
    [services_ release];
    [offered_ release];
    [super dealloc];
}
@end

@implementation GWSimCentralManager
- (void)dealloc {
    simcb::World::get().manager_gone(self);
    [queue_ release];
    [super dealloc];
}
@end

// --- constants -------------------------------------------------------------------

extern "C" {
// libc's on macOS; Linux has none. Answers the simulated release only.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    if (name == nullptr || std::string(name) != "kern.osproductversion" || newp != nullptr ||
        oldlenp == nullptr) {
        errno = ENOENT;
        return -1;
    }
    const std::string version = simcb::World::get().system_version();
    if (oldp != nullptr) {
        if (*oldlenp < version.size() + 1) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(oldp, version.c_str(), version.size() + 1);
    }
    *oldlenp = version.size() + 1;
    return 0;
}

NSString* const CBAdvertisementDataLocalNameKey = @"kCBAdvDataLocalName";
NSString* const CBCentralManagerScanOptionAllowDuplicatesKey = @"kCBScanOptionAllowDuplicates";
NSString* const CBErrorDomain = @"CBErrorDomain";
NSString* const CBATTErrorDomain = @"CBATTErrorDomain";
}

namespace gustwick::sim::corebluetooth {

NSString* ns_text(const std::string& text) {
    return [NSString stringWithUTF8String:text.c_str()];
}

std::string std_text(NSString* text) {
    return text != nil ? std::string([text UTF8String]) : std::string();
}

CBUUID* new_uuid(const std::string& text) {
    GWSimUUID* uuid = [GWSimUUID new];
    std::string upper;
    for (const char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The framework names the Bluetooth base UUID's members by their short form.
    const std::string base = "-0000-1000-8000-00805F9B34FB";
    if (upper.size() == 36 && upper.compare(0, 4, "0000") == 0 && upper.compare(8, 28, base) == 0) {
        upper = upper.substr(4, 4);
    }
    uuid->text_ = [ns_text(upper) retain];
    return uuid;
}

GWSimCharacteristic* new_characteristic(const std::string& uuid,
                                        CBCharacteristicProperties properties) {
    GWSimCharacteristic* characteristic = [GWSimCharacteristic new];
    characteristic->uuid_ = new_uuid(uuid);
    characteristic->properties_ = properties;
    return characteristic;
}

GWSimService* new_service(const std::string& uuid, NSArray* characteristics) {
    GWSimService* service = [GWSimService new];
    service->uuid_ = new_uuid(uuid);
    service->offered_ = [characteristics retain];
    for (NSUInteger i = 0; i < [characteristics count]; ++i) {
        static_cast<GWSimCharacteristic*>([characteristics objectAtIndex:i])->service_ = service;
    }
    return service;
}

NSError* error_with(const std::string& domain, long code, const std::string& text) {
    NSDictionary* info = [NSDictionary dictionaryWithObject:ns_text(text)
                                                     forKey:NSLocalizedDescriptionKey];
    return [NSError errorWithDomain:ns_text(domain) code:code userInfo:info];
}

}  // namespace gustwick::sim::corebluetooth
