// The part of Foundation the CoreBluetooth backend uses, declared by hand for
// macOS builds without an SDK. NSObject, BOOL, YES, NO, SEL, id,
// NSInteger and NSUInteger come from the Objective-C runtime's own headers
// (<objc/NSObject.h>, which the cross toolchain ships); the classes below are
// declared with the selectors and argument types Foundation publishes, and
// implemented by the system's Foundation at run time. Objective-C++ only,
// manual retain and release.
#pragma once

#include <objc/NSObject.h>
#include <objc/objc.h>

@interface NSAutoreleasePool : NSObject
+ (instancetype)new;
- (void)drain;
@end

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
- (const char*)UTF8String;
- (NSUInteger)length;
@end

@interface NSData : NSObject
+ (instancetype)dataWithBytes:(const void*)bytes length:(NSUInteger)length;
- (const void*)bytes;
- (NSUInteger)length;
@end

@interface NSArray : NSObject
+ (instancetype)arrayWithObject:(id)anObject;
+ (instancetype)arrayWithObjects:(const id[])objects count:(NSUInteger)cnt;
- (NSUInteger)count;
- (id)objectAtIndex:(NSUInteger)index;
@end

@interface NSDictionary : NSObject
+ (instancetype)dictionaryWithObjects:(const id[])objects
                              forKeys:(const id[])keys
                                count:(NSUInteger)cnt;
- (id)objectForKey:(id)aKey;
@end

@interface NSValue : NSObject
@end

@interface NSNumber : NSValue
+ (NSNumber*)numberWithBool:(BOOL)value;
- (NSInteger)integerValue;
- (BOOL)boolValue;
@end

@interface NSError : NSObject
- (NSString*)domain;
- (NSInteger)code;
- (NSString*)localizedDescription;
@end

@interface NSUUID : NSObject
- (NSString*)UUIDString;
@end
