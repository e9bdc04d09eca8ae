// The simulated framework's objects: the CoreBluetooth classes declared in
// gustwick/platform/corebluetooth/api.h, each backed by a private subclass
// that holds its state. Instances are made only by the simulation (the
// central manager by +alloc, which hands out the subclass).
//
// Properties that the delegate is told about change on the manager's queue
// thread just before the delegate call, as the framework does it.
#pragma once

#include <cstddef>
#include <string>

#include "gustwick/platform/corebluetooth/api.h"

@interface GWSimUUID : CBUUID {
@public
    NSString* text_;
}
@end

@interface GWSimCharacteristic : CBCharacteristic {
@public
    CBUUID* uuid_;
    CBService* service_;  // not retained: the service owns its characteristics
    CBCharacteristicProperties properties_;
    NSData* value_;
    BOOL notifying_;
}
@end

@interface GWSimService : CBService {
@public
    CBUUID* uuid_;
    NSArray* offered_;          // what discovery finds
    NSArray* characteristics_;  // nil until discovered
}
@end

@interface GWSimPeripheral : CBPeripheral {
@public
    NSUUID* identifier_;
    NSString* name_;
    id<CBPeripheralDelegate> delegate_;  // not retained
    CBPeripheralState state_;
    NSArray* services_;   // nil until discovered
    NSArray* offered_;    // what discovery finds
    std::size_t device_;  // the scenario's device
}
@end

@interface GWSimCentralManager : CBCentralManager {
@public
    id<CBCentralManagerDelegate> delegate_;  // not retained
    dispatch_queue_t queue_;                 // retained
    CBManagerState state_;
}
@end

namespace gustwick::sim::corebluetooth {

NSString* ns_text(const std::string& text);
std::string std_text(NSString* text);
CBUUID* new_uuid(const std::string& text);  // retained
// A characteristic of `service` (retained).
GWSimCharacteristic* new_characteristic(const std::string& uuid,
                                        CBCharacteristicProperties properties);
// A service offering `characteristics` (retained); sets their service.
GWSimService* new_service(const std::string& uuid, NSArray* characteristics);
NSError* error_with(const std::string& domain, long code, const std::string& text);

}  // namespace gustwick::sim::corebluetooth
