// The CoreBluetooth interfaces the backend uses, declared by hand: the
// classes, protocols, enumerations and constants, with the names, argument
// types and values the framework publishes. On macOS the framework supplies
// the implementations; on Linux the simulated CoreBluetooth in
// sim/corebluetooth does, over GNUstep's Foundation.
//
// Also the three dispatch functions the backend needs to give its manager a
// serial queue of its own, and libc's sysctlbyname for the system's release.
#pragma once

#ifdef GNUSTEP
#import <Foundation/Foundation.h>
#else
#include "gustwick/platform/corebluetooth/foundation_subset.h"
#endif

// --- dispatch --------------------------------------------------------------

// Dispatch objects are Objective-C objects to Objective-C code.
typedef NSObject* dispatch_queue_t;
// An object pointer as well, so that the null DISPATCH_QUEUE_SERIAL can be passed for it.
typedef NSObject* dispatch_queue_attr_t;
// A serial queue runs its blocks one at a time in the order they were submitted, so delegate calls
// delivered on it do not overlap.
#define DISPATCH_QUEUE_SERIAL nullptr

extern "C" {
// The caller owns the returned queue and balances this call with dispatch_release.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// Gives up one reference. Blocks already submitted hold the queue too, so it is not destroyed
// under them.
void dispatch_release(dispatch_queue_t object);
// libc's, as <sys/sysctl.h> declares it: "kern.osproductversion" names the
// macOS release ("12.1").
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
}

// --- enumerations ----------------------------------------------------------

typedef NSInteger CBManagerState;
// The same numbers appear in ManagerState (central.h) and as the cases of unusable_state_text
// (error_text.cpp), so the three have to stay in step.
enum : NSInteger {
    // The state a new manager has until its first centralManagerDidUpdateState:, so reading it
    // right after creation says nothing about the radio.
    CBManagerStateUnknown = 0,
    CBManagerStateResetting = 1,
    CBManagerStateUnsupported = 2,
    CBManagerStateUnauthorized = 3,
    CBManagerStatePoweredOff = 4,
    CBManagerStatePoweredOn = 5,
};

typedef NSInteger CBManagerAuthorization;
// unusable_state_text tests for 1 to tell a restriction from a denial, and Authorization in
// central.h repeats these values.
enum : NSInteger {
    CBManagerAuthorizationNotDetermined = 0,
    CBManagerAuthorizationRestricted = 1,
    CBManagerAuthorizationDenied = 2,
    CBManagerAuthorizationAllowedAlways = 3,
};

typedef NSInteger CBPeripheralState;
// Connecting and disconnecting are the steps in between: a request moves the peripheral there, and
// the matching delegate call reports the outcome.
enum : NSInteger {
    CBPeripheralStateDisconnected = 0,
    CBPeripheralStateConnecting = 1,
    CBPeripheralStateConnected = 2,
    CBPeripheralStateDisconnecting = 3,
};

typedef NSInteger CBCharacteristicWriteType;
enum : NSInteger {
    // Answered by peripheral:didWriteValueForCharacteristic:error:, with an error if the
    // peripheral refused the write.
    CBCharacteristicWriteWithResponse = 0,
    // Gets no answer of its own, so the sender has to watch canSendWriteWithoutResponse instead.
    CBCharacteristicWriteWithoutResponse = 1,
};

typedef NSUInteger CBCharacteristicProperties;
// Bits to be combined and tested with &, not values to compare: a characteristic with Write and
// Notify has 0x08 | 0x10 = 0x18.
enum : NSUInteger {
    CBCharacteristicPropertyBroadcast = 0x01,
    CBCharacteristicPropertyRead = 0x02,
    CBCharacteristicPropertyWriteWithoutResponse = 0x04,
    CBCharacteristicPropertyWrite = 0x08,
    // Notify and Indicate are both switched on through setNotifyValue:forCharacteristic:. They
    // differ in that the receiver confirms each indication.
    CBCharacteristicPropertyNotify = 0x10,
    CBCharacteristicPropertyIndicate = 0x20,
    CBCharacteristicPropertyAuthenticatedSignedWrites = 0x40,
    CBCharacteristicPropertyExtendedProperties = 0x80,
    // This flag and the next lie above the eight bits of the properties field that a peripheral
    // sends, so a single byte cannot hold the whole set.
    CBCharacteristicPropertyNotifyEncryptionRequired = 0x100,
    CBCharacteristicPropertyIndicateEncryptionRequired = 0x200,
};

typedef NSInteger CBError;
// The codes run from 0 to 18 without a gap. cb_errors in error_text.cpp uses them as indexes, so a
// code added here needs its name at the same position there.
enum : NSInteger {
    CBErrorUnknown = 0,
    CBErrorInvalidParameters = 1,
    CBErrorInvalidHandle = 2,
    CBErrorNotConnected = 3,
    CBErrorOutOfSpace = 4,
    CBErrorOperationCancelled = 5,
    CBErrorConnectionTimeout = 6,
    CBErrorPeripheralDisconnected = 7,
    CBErrorUUIDNotAllowed = 8,
    CBErrorAlreadyAdvertising = 9,
    CBErrorConnectionFailed = 10,
    CBErrorConnectionLimitReached = 11,
    CBErrorUnknownDevice = 12,
    CBErrorOperationNotSupported = 13,
    CBErrorPeerRemovedPairingInformation = 14,
    CBErrorEncryptionTimedOut = 15,
    CBErrorTooManyLEPairedDevices = 16,
    CBErrorLeGattExceededBackgroundNotificationLimit = 17,
    CBErrorLeGattNearBackgroundNotificationLimit = 18,
};

typedef NSInteger CBATTError;
// Codes of the Attribute Protocol, 0x00 to 0x11 without a gap, which index att_errors in
// error_text.cpp. They overlap the CBError codes: 5 is a cancelled operation there and
// insufficient authentication here, so a code means nothing without its domain.
enum : NSInteger {
    CBATTErrorSuccess = 0x00,
    CBATTErrorInvalidHandle = 0x01,
    CBATTErrorReadNotPermitted = 0x02,
    CBATTErrorWriteNotPermitted = 0x03,
    CBATTErrorInvalidPdu = 0x04,
    CBATTErrorInsufficientAuthentication = 0x05,
    CBATTErrorRequestNotSupported = 0x06,
    CBATTErrorInvalidOffset = 0x07,
    CBATTErrorInsufficientAuthorization = 0x08,
    CBATTErrorPrepareQueueFull = 0x09,
    CBATTErrorAttributeNotFound = 0x0A,
    CBATTErrorAttributeNotLong = 0x0B,
    CBATTErrorInsufficientEncryptionKeySize = 0x0C,
    CBATTErrorInvalidAttributeValueLength = 0x0D,
    CBATTErrorUnlikelyError = 0x0E,
    CBATTErrorInsufficientEncryption = 0x0F,
    CBATTErrorUnsupportedGroupType = 0x10,
    CBATTErrorInsufficientResources = 0x11,
};

// --- constants -------------------------------------------------------------

extern "C" {
// Key into the advertisementData dictionary of a discovery. Not every advertisement carries a
// name, so the lookup can give nil.
extern NSString* const CBAdvertisementDataLocalNameKey;
// Without this option set to YES, a scan merges repeated advertisements of a peripheral into one
// discovery. Central::scan promises each advertisement, which depends on it.
extern NSString* const CBCentralManagerScanOptionAllowDuplicatesKey;
// The two domains are strings to compare by content, and error_name does so with their texts.
extern NSString* const CBErrorDomain;
extern NSString* const CBATTErrorDomain;
}

// --- classes ---------------------------------------------------------------

@class CBCentralManager;
// Declared ahead because the interfaces refer to each other: a characteristic returns its service,
// and a service its characteristics.
@class CBPeripheral;
@class CBService;
@class CBCharacteristic;

// UUIDString gives a 16-bit UUID in its short form, such as "180F", so texts have to be brought to
// one form before they are compared.
@interface CBUUID : NSObject
+ (CBUUID*)UUIDWithString:(NSString*)theString;
- (NSString*)UUIDString;
@end

@interface CBAttribute : NSObject
- (CBUUID*)UUID;
@end

@interface CBCharacteristic : CBAttribute
- (CBService*)service;
- (CBCharacteristicProperties)properties;
- (NSData*)value;
- (BOOL)isNotifying;
@end

@interface CBService : CBAttribute
- (NSArray*)characteristics;  // of CBCharacteristic, nil until discovered
@end

@interface CBPeer : NSObject
- (NSUUID*)identifier;
@end

@protocol CBPeripheralDelegate <NSObject>
@optional
- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic*)characteristic
                             error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error;
- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral;
// `invalidatedServices`: of CBService, gone from `services`.
- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices;
@end

@interface CBPeripheral : CBPeer
- (NSString*)name;
- (id<CBPeripheralDelegate>)delegate;
- (void)setDelegate:(id<CBPeripheralDelegate>)delegate;  // not retained
- (CBPeripheralState)state;
- (NSArray*)services;  // of CBService, nil until discovered
// NO while a write without response would be dropped; YES again comes with
// peripheralIsReadyToSendWriteWithoutResponse:.
- (BOOL)canSendWriteWithoutResponse;
- (void)discoverServices:(NSArray*)serviceUUIDs;
- (void)discoverCharacteristics:(NSArray*)characteristicUUIDs forService:(CBService*)service;
- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic;
- (void)writeValue:(NSData*)data
    forCharacteristic:(CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type;
// Discovery goes in steps: discoverServices: fills services, then
// discoverCharacteristics:forService: fills one service's characteristics. Only then is there a
// characteristic to subscribe to or write.
@end

@protocol CBCentralManagerDelegate <NSObject>
@required
- (void)centralManagerDidUpdateState:(CBCentralManager*)central;
// The framework asks whether the delegate responds to an optional method before calling it. A
// misspelled selector therefore causes no error; the event just never arrives.
@optional
- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI;
- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral;
- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error;
- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error;
@end

@interface CBManager : NSObject
- (CBManagerState)state;
// This process's (its responsible app's) Bluetooth permission.
+ (CBManagerAuthorization)authorization;
@end

@interface CBCentralManager : CBManager
// `delegate` is not retained; delegate calls run on `queue`.
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary*)options;
- (void)scanForPeripheralsWithServices:(NSArray*)serviceUUIDs options:(NSDictionary*)options;
- (void)stopScan;
- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options;
- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral;
// A connection request has no time limit of its own: it stays pending until it succeeds, fails or
// is ended with cancelPeripheralConnection:.
@end
