// Hand-declared Windows Runtime ABI of the Bluetooth LE classes that the
// WinRT facility uses; mingw-w64 ships the runtime's plumbing (roapi.h,
// winstring.h) but not these declarations.
//
// Every interface id and every vtable slot below is taken from Microsoft's
// published metadata (the Windows SDK's windows.devices.bluetooth*.idl,
// windows.foundation.idl and windows.storage.streams.idl): methods appear in
// metadata order, property getters as get_X, setters as put_X, event
// registrations as add_X / remove_X. An interface is declared up to the last
// slot that gustwick calls; slots before it are declared even when unused,
// since a slot out of place only shows on a real Windows machine. The ids of
// parameterized instances are computed (iid.h), and iid_test
// checks them against the SDK's published values.
#pragma once

#include <cstdint>
#include <string>

#include <eventtoken.h>
#include <hstring.h>
#include <inspectable.h>
#include <windows.h>

#include "gustwick/platform/winrt/iid.h"

namespace gustwick::platform::winrt {

// --- enumerations (int32 on the ABI) -----------------------------------------

enum class AsyncStatus : std::int32_t { started = 0, completed = 1, canceled = 2, error = 3 };

// The fixed 32-bit type matters because getters write through a pointer to it. Such an enumeration
// can also hold a number that has no name here, so a switch over it needs a way out for unknown
// values.
enum class WatcherStatus : std::int32_t {  // BluetoothLEAdvertisementWatcherStatus
    created = 0,
    started = 1,
    stopping = 2,
    stopped = 3,
    aborted = 4,
};
// Passed by value to put_ScanningMode. An active scan also asks devices for their scan response,
// where a name is often carried.
enum class ScanningMode : std::int32_t { passive = 0, active = 1 };  // BluetoothLEScanningMode
// Reported in two places, when a watcher stops and when a session changes its status. Success is
// zero, so a zeroed variable looks like success until the getter's HRESULT has been checked.
enum class BluetoothError : std::int32_t {
    success = 0,
    radio_not_available = 1,
    resource_in_use = 2,
    device_not_connected = 3,
    other_error = 4,
    disabled_by_policy = 5,
    not_supported = 6,
    disabled_by_user = 7,
    consent_required = 8,
    transport_not_supported = 9,
};
// Cached answers may come from what the system remembers of a device; uncached ones are asked of
// the device itself.
enum class CacheMode : std::int32_t { cached = 0, uncached = 1 };  // BluetoothCacheMode
enum class ConnectionStatus : std::int32_t {
    disconnected = 0,
    connected = 1
};  // BluetoothConnectionStatus
enum class GattSessionStatus : std::int32_t { closed = 0, active = 1 };
// A second layer of outcome: a call and its operation can both succeed as HRESULTs while this
// value says that the device was not reached. It arrives inside the result objects, or as the
// whole result of a write.
enum class GattCommunicationStatus : std::int32_t {
    success = 0,
    unreachable = 1,
    protocol_error = 2,
    access_denied = 3,
};
// The numbers are the bits of the client configuration descriptor; none switches delivery off
// again.
enum class CccdValue : std::int32_t { none = 0, notify = 1, indicate = 2 };
enum class GattWriteOption : std::int32_t { with_response = 0, without_response = 1 };
// GattCharacteristicProperties, a [flags] enumeration (uint32).
namespace properties {
// Bits to be tested with &, not values to compare. A characteristic that reports 0x18 has write
// (0x8) and notify (0x10) but neither of the other two.
inline constexpr std::uint32_t write_without_response = 0x4;
inline constexpr std::uint32_t write = 0x8;
inline constexpr std::uint32_t notify = 0x10;
inline constexpr std::uint32_t indicate = 0x20;
}  // namespace properties

// In ticks of 100 ns, so one second is 10,000,000.
struct TimeSpan {
    std::int64_t duration;
};
// Also 100 ns ticks, counted from the Windows file time epoch and not from the Unix one.
struct DateTime {
    std::int64_t universal_time;
};

// --- parameterized interfaces ------------------------------------------------
// T, S, A: type descriptors below (runtime classes, enumerations) with
// `abi`, the type on the ABI, and `signature()`.

inline constexpr GUID async_operation_generic = guid("9fc2b0bb-e446-44e2-aa61-9cab8f636af2");
// The generic ids name a template, not an interface that can be queried for. Each is combined with
// the signatures of the type arguments to give the id of one instance.
inline constexpr GUID async_completed_handler_generic =
    guid("fcdcf02c-e5d8-4478-915a-4d90b74b83a5");
inline constexpr GUID typed_event_handler_generic = guid("9de1c534-6ae1-11e0-84e1-18a905bcc53f");
inline constexpr GUID vector_view_generic = guid("bbe1fa4c-b0e3-4583-baef-1f1b2e483e56");

// Declared ahead because the operation and its completion handler name each other in their
// methods.
template <class T>
struct IAsyncOperation;

// A handler is a delegate and derives from IUnknown directly, so Invoke is slot 3, counted from
// zero. Deriving from IInspectable would push it to slot 6 and Windows would call the wrong
// function.
template <class T>
struct IAsyncOperationCompletedHandler : IUnknown {
    // Computed at compile time from T's signature. A handler object must answer QueryInterface for
    // this id, and a wrong signature still compiles but gives an id that Windows does not know.
    static constexpr GUID iid =
        iid_from_signature(pinterface_signature(async_completed_handler_generic, T::signature()));
    // `operation` is borrowed for the length of the call. Results are there to fetch only when
    // `status` is completed.
    virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<T>* operation, AsyncStatus status) = 0;
};

// IInspectable takes slots 0 to 5, so the three methods here are slots 6, 7 and 8.
template <class T>
struct IAsyncOperation : IInspectable {
    static constexpr GUID iid =
        iid_from_signature(pinterface_signature(async_operation_generic, T::signature()));
    // The handler can be set once per operation. Setting it after the operation has ended still
    // leads to a call, so there is no race between starting and registering.
    virtual HRESULT STDMETHODCALLTYPE
    put_Completed(IAsyncOperationCompletedHandler<T>* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    get_Completed(IAsyncOperationCompletedHandler<T>** handler) = 0;
    // What T::abi is decides who cleans up. For BluetoothLEDevice this writes an interface pointer
    // that the caller must release; for GattCommunicationStatusType it writes a plain number.
    virtual HRESULT STDMETHODCALLTYPE GetResults(typename T::abi* results) = 0;
};

// S is the sender and A the argument of the event. As with the completion handler, Invoke must
// stay in slot 3.
template <class S, class A>
struct ITypedEventHandler : IUnknown {
    // The order of the two signatures counts: swapping sender and argument gives a different id.
    static constexpr GUID iid = iid_from_signature(
        pinterface_signature(typed_event_handler_generic, S::signature(), A::signature()));
    // Both arguments are borrowed; a handler that keeps one past the call must add a reference. No
    // C++ exception may cross this boundary, so failures go back as an HRESULT.
    virtual HRESULT STDMETHODCALLTYPE Invoke(typename S::abi sender, typename A::abi args) = 0;
};

// Declared up to get_Size, which is enough to walk the items by index.
template <class T>
struct IVectorView : IInspectable {
    static constexpr GUID iid =
        iid_from_signature(pinterface_signature(vector_view_generic, T::signature()));
    // Valid for indexes from 0 to size - 1; a larger one gives a failing HRESULT. An interface
    // pointer written to `item` is the caller's to release.
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, typename T::abi* item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
};

// --- type descriptors (declared here, defined after the interfaces) ----------

struct BluetoothLEAdvertisementWatcher;
// Tags that stand for runtime classes in template arguments, not the objects themselves. A bare
// declaration is enough while the interfaces below only name pointers to instances; `abi` and
// `signature()` must be defined before an instance's methods or id are used.
struct BluetoothLEAdvertisementReceivedEventArgs;
struct BluetoothLEAdvertisementWatcherStoppedEventArgs;
struct BluetoothLEDevice;
struct GattDeviceServicesResult;
struct GattDeviceService;
struct GattCharacteristicsResult;
struct GattCharacteristic;
struct GattValueChangedEventArgs;
// Describes an enumeration, so it is written out by hand below instead of through the macro.
struct GattCommunicationStatusType;
struct GattSession;
struct GattSessionStatusChangedEventArgs;
struct InspectableType;

// --- Windows.Foundation, Windows.Storage.Streams -------------------------------

struct IAsyncInfo : IInspectable {
    // The untyped side of an operation, reached by QueryInterface from any IAsyncOperation. It
    // adds what the typed side lacks: the error code and a way to cancel.
    static constexpr GUID iid = guid("00000036-0000-0000-c000-000000000046");
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) = 0;
    // Only asks for an end: the operation may still complete normally, so its handler has to cope
    // with either status.
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Reached by QueryInterface on objects that hold system resources. Close() gives those up at once
// instead of waiting for the last reference to go.
struct IClosable : IInspectable {
    static constexpr GUID iid = guid("30d5a829-7fa4-4026-83bb-d75bae4ea99e");
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Capacity is the room allotted and Length the part in use. A new buffer has Length 0, so for a
// 4-byte frame the steps are Create(4), copy 4 bytes, put_Length(4); without the last step the
// buffer counts as empty.
struct IBuffer : IInspectable {
    static constexpr GUID iid = guid("905a0fe0-bc53-11df-8c49-001e4fc686da");
    virtual HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) = 0;
};

// robuffer.h: the bytes behind an IBuffer.
struct IBufferByteAccess : IUnknown {
    static constexpr GUID iid = guid("905a0fef-bc53-11df-8c49-001e4fc686da");
    // The pointer belongs to the buffer, so it is usable only while a reference to the buffer is
    // held. It comes without a size; get_Length tells how far to read and get_Capacity how far to
    // write.
    virtual HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) = 0;
};

// Activation factory of Windows.Storage.Streams.Buffer.
struct IBufferFactory : IInspectable {
    static constexpr GUID iid = guid("71af914d-c10f-484b-bc50-14bc623b3a27");
    // Sets the capacity only; the caller fills the bytes and then the length.
    virtual HRESULT STDMETHODCALLTYPE Create(UINT32 capacity, IBuffer** value) = 0;
};

// IInspectable comes from the system headers and lacks the `iid` member that the interfaces here
// carry, so its id stands alone.
inline constexpr GUID inspectable_iid = guid("af86e2e0-b12d-4c6a-9c5a-d7aa65101e90");
// objidl.h: marks an object callable from any thread without marshaling.
inline constexpr GUID agile_object_iid = guid("94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90");

// --- Windows.Devices.Bluetooth.Advertisement ----------------------------------

struct IBluetoothLEAdvertisement : IInspectable {
    static constexpr GUID iid = guid("066fb2b7-33d1-4e7d-8367-cf81d0f79653");
    // Typed as a bare IInspectable. Pointers are all the same size, so a slot that is not called
    // can do without the exact type.
    virtual HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** value) = 0;  // IReference<Flags>
    virtual HRESULT STDMETHODCALLTYPE put_Flags(IInspectable* value) = 0;
    // The string handle is the caller's to delete. A null handle is a valid empty string, not an
    // error.
    virtual HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) = 0;
};

// Holds the radio data of one advertisement; the name sits one step further, behind
// get_Advertisement.
struct IBluetoothLEAdvertisementReceivedEventArgs : IInspectable {
    static constexpr GUID iid = guid("27987ddf-e596-41be-8d43-9e6731d4a913");
    // Signed and 16 bits wide: strengths in dBm are normally negative, and a wider variable behind
    // the pointer would be filled only in part.
    virtual HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) = 0;
    // The 48-bit address in the low bits of the number, the same form that
    // FromBluetoothAddressAsync takes.
    virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) = 0;
    // An enumeration passed as its raw 32-bit number.
    virtual HRESULT STDMETHODCALLTYPE get_AdvertisementType(std::int32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Timestamp(DateTime* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Advertisement(IBluetoothLEAdvertisement** value) = 0;
};

struct IBluetoothLEAdvertisementWatcherStoppedEventArgs : IInspectable {
    static constexpr GUID iid = guid("dd40f84d-e7b9-43e3-9c04-0685d085fd8c");
    // Tells a requested stop from a failure: success after a normal Stop(), another value when the
    // system ended the scan.
    virtual HRESULT STDMETHODCALLTYPE get_Error(BluetoothError* value) = 0;
};

struct IBluetoothLEAdvertisementWatcher : IInspectable {
    static constexpr GUID iid = guid("a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
    using ReceivedHandler = ITypedEventHandler<BluetoothLEAdvertisementWatcher,
                                               BluetoothLEAdvertisementReceivedEventArgs>;
    using StoppedHandler = ITypedEventHandler<BluetoothLEAdvertisementWatcher,
                                              BluetoothLEAdvertisementWatcherStoppedEventArgs>;
    // Eleven slots stand between IInspectable's six and Start(), which makes Start slot 17.
    // Dropping any of these declarations would move Start and everything after it.
    virtual HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(WatcherStatus* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ScanningMode(ScanningMode* value) = 0;
    // To be set before Start() so that the scan begins in the wanted mode.
    virtual HRESULT STDMETHODCALLTYPE put_ScanningMode(ScanningMode value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(IInspectable* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    // Returns before the scan has ended: the status can read stopping for a while, and the Stopped
    // event marks the real end.
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // The watcher holds a reference to the handler until it is removed. The token is the only key
    // for that removal, so it has to be kept.
    virtual HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler,
                                                   EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) = 0;
    // Shares the token type with Received, but a token is good only for the event that issued it.
    virtual HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler* handler,
                                                  EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) = 0;
};

// --- Windows.Devices.Bluetooth -------------------------------------------------

struct IBluetoothLEDevice : IInspectable {
    // The device's default interface, which is what the asynchronous factory methods deliver.
    // Service discovery with a cache mode lives on IBluetoothLEDevice3.
    static constexpr GUID iid = guid("b5ee2f7b-4ad8-4642-ac48-80a0b500e887");
    // NameChanged, GattServicesChanged and ConnectionStatusChanged alike.
    using ChangedHandler = ITypedEventHandler<BluetoothLEDevice, InspectableType>;
    virtual HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable** value) = 0;
    // A snapshot at the time of the call; add_ConnectionStatusChanged reports later changes.
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionStatus(ConnectionStatus* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) = 0;
    // The GUID goes by value in the declaration, and the compiler applies the platform's rule for
    // passing a 16-byte structure. Declaring a pointer instead would rely on one architecture's
    // rule.
    virtual HRESULT STDMETHODCALLTYPE GetGattService(GUID uuid, IInspectable** service) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NameChanged(ChangedHandler* handler,
                                                      EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GattServicesChanged(ChangedHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken token) = 0;
    // The event's argument is a plain object with no status in it, so a handler has to ask the
    // sender's get_ConnectionStatus.
    virtual HRESULT STDMETHODCALLTYPE
    add_ConnectionStatusChanged(ChangedHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    remove_ConnectionStatusChanged(EventRegistrationToken token) = 0;
};

// Another interface of the same object, not an extension of the first: it derives from
// IInspectable, so its slots start at 6 again and it must be obtained by QueryInterface.
struct IBluetoothLEDevice3 : IInspectable {
    static constexpr GUID iid = guid("aee9e493-44ac-40dc-af33-b2c13c01ca46");
    virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetGattServicesAsync(IAsyncOperation<GattDeviceServicesResult>** operation) = 0;
    // Slot 9, after three methods that have to stay declared. The outcome has two steps: the
    // operation completes, then the result object carries its own status.
    virtual HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
        CacheMode cache_mode, IAsyncOperation<GattDeviceServicesResult>** operation) = 0;
};

// The static methods of the class, found on its activation factory; no device object is needed to
// call them.
struct IBluetoothLEDeviceStatics : IInspectable {
    static constexpr GUID iid = guid("c8cf1a19-f0b6-4bf0-8689-41303de2d9f4");
    // The id string stays the caller's. The operation written back carries a reference that the
    // caller must release, whether or not it waits for the end.
    virtual HRESULT STDMETHODCALLTYPE
    FromIdAsync(HSTRING device_id, IAsyncOperation<BluetoothLEDevice>** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    FromBluetoothAddressAsync(UINT64 address, IAsyncOperation<BluetoothLEDevice>** operation) = 0;
};

// --- Windows.Devices.Bluetooth.GenericAttributeProfile -------------------------

struct IGattSessionStatusChangedEventArgs : IInspectable {
    static constexpr GUID iid = guid("7605b72e-837f-404c-ab34-3163f39ddf32");
    // Here the error comes before the status; swapping the two would compile and return one number
    // as the other, since both are 32-bit enumerations.
    virtual HRESULT STDMETHODCALLTYPE get_Error(BluetoothError* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(GattSessionStatus* value) = 0;
};

struct IGattSession : IInspectable {
    static constexpr GUID iid = guid("d23b5143-e04e-4c24-999c-9c256f9856b1");
    using StatusChangedHandler = ITypedEventHandler<GattSession, GattSessionStatusChangedEventArgs>;
    // Gives an object, unlike the string that get_DeviceId of IBluetoothLEDevice returns.
    virtual HRESULT STDMETHODCALLTYPE get_DeviceId(IInspectable** value) = 0;
    // `boolean` is the one-byte Windows type. The four-byte BOOL in its place would leave three
    // bytes of the result unset.
    virtual HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* value) = 0;
    // The setter comes before the getter here, the reverse of ScanningMode. Putting them in the
    // usual order would make a set call land in the getter, which would take the flag for an
    // address to write to.
    virtual HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean* value) = 0;
    // Counts the whole protocol unit. A write carries 3 bytes of header, so a size of 23 leaves 20
    // bytes for the value.
    virtual HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SessionStatus(GattSessionStatus* value) = 0;
    // The handler's exact type is left open as IUnknown, which keeps the slot without declaring
    // another event argument.
    virtual HRESULT STDMETHODCALLTYPE add_MaxPduSizeChanged(IUnknown* handler,
                                                            EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MaxPduSizeChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SessionStatusChanged(StatusChangedHandler* handler,
                                                               EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SessionStatusChanged(EventRegistrationToken token) = 0;
};

struct IGattDeviceService : IInspectable {  // only named: gustwick uses its other interfaces
    // Has no methods of its own here, but its id goes into the signature of GattDeviceService and
    // so into the id of each parameterized interface over that class. It is also the pointer type
    // that a list of services hands out.
    static constexpr GUID iid = guid("ac7b7c05-b33c-47cf-990f-6b8f5577df71");
};

// Queried from the IGattDeviceService that the service list delivers. It leads to the session and
// to the characteristics.
struct IGattDeviceService3 : IInspectable {
    static constexpr GUID iid = guid("b293a950-0c53-437c-a9b3-5c3210c6e569");
    virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Session(IGattSession** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SharingMode(std::int32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;
    // The sharing mode is passed as its raw number, and the operation is left untyped like the one
    // in RequestAccessAsync.
    virtual HRESULT STDMETHODCALLTYPE OpenAsync(std::int32_t sharing_mode,
                                                IInspectable** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetCharacteristicsAsync(IAsyncOperation<GattCharacteristicsResult>** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(
        CacheMode cache_mode, IAsyncOperation<GattCharacteristicsResult>** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidAsync(
        GUID uuid, IAsyncOperation<GattCharacteristicsResult>** operation) = 0;
    // The fourth of four variants and the last slot declared, number 14. The UUID comes before the
    // cache mode.
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
        GUID uuid, CacheMode cache_mode,
        IAsyncOperation<GattCharacteristicsResult>** operation) = 0;
};

struct IGattDeviceServicesResult : IInspectable {
    static constexpr GUID iid = guid("171dd3ee-016d-419d-838a-576cf475a3d8");
    // To be read before the list: only success promises usable services.
    virtual HRESULT STDMETHODCALLTYPE get_Status(GattCommunicationStatus* value) = 0;
    // A boxed value that is null when there is no protocol error, so it needs a null check before
    // use.
    virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Services(IVectorView<GattDeviceService>** value) = 0;
};

struct IGattValueChangedEventArgs : IInspectable {
    static constexpr GUID iid = guid("d21bdb54-06e3-4ed8-a263-acfac8ba7313");
    // Gives the notified bytes as a buffer: take its length, then query IBufferByteAccess for the
    // address.
    virtual HRESULT STDMETHODCALLTYPE get_CharacteristicValue(IBuffer** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Timestamp(DateTime* value) = 0;
};

struct IGattCharacteristic : IInspectable {
    static constexpr GUID iid = guid("59cb50c1-5934-4f68-a198-eb864fa44e6b");
    using ValueChangedHandler = ITypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>;
    using StatusOperation = IAsyncOperation<GattCommunicationStatusType>;
    virtual HRESULT STDMETHODCALLTYPE GetDescriptors(GUID uuid, IInspectable** value) = 0;
    // Filled with the bits of the `properties` namespace, which tell how the characteristic may be
    // written and subscribed to.
    virtual HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(std::uint32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ProtectionLevel(std::int32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ProtectionLevel(std::int32_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING* value) = 0;
    // Writes a whole GUID, so a short 16-bit UUID has to be compared in its full 128-bit form.
    virtual HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(CacheMode cache_mode,
                                                                  IInspectable** value) = 0;
    // Takes no option and writes with response; the variant below lets the caller choose.
    virtual HRESULT STDMETHODCALLTYPE WriteValueAsync(IBuffer* value,
                                                      StatusOperation** operation) = 0;
    // The option should fit the properties: without_response needs bit 0x4, with_response bit 0x8.
    virtual HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(IBuffer* value,
                                                                GattWriteOption option,
                                                                StatusOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable** operation) = 0;
    // Tells the device to start or stop sending, while add_ValueChanged only registers the local
    // handler, so a subscription needs both. The value follows the properties: 0x10 allows notify
    // (1) and 0x20 allows indicate (2).
    virtual HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
        CccdValue value, StatusOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueChangedHandler* handler,
                                                       EventRegistrationToken* token) = 0;
    // Removes the local handler only; the device goes on sending until the descriptor is written
    // with none.
    virtual HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) = 0;
};

// Same layout as IGattDeviceServicesResult, with the list in slot 8, but a different id: the two
// cannot stand in for each other in a query.
struct IGattCharacteristicsResult : IInspectable {
    static constexpr GUID iid = guid("1194945c-b257-4f3e-9db7-f68bc9a9aef2");
    virtual HRESULT STDMETHODCALLTYPE get_Status(GattCommunicationStatus* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    get_Characteristics(IVectorView<GattCharacteristic>** value) = 0;
};

// --- type descriptors ----------------------------------------------------------

#define GUSTWICK_WINRT_RUNTIME_CLASS(Name, FullName, DefaultInterface)       \
    struct Name {                                                            \
        using abi = DefaultInterface*;                                       \
        static constexpr std::string signature() {                           \
            return runtime_class_signature(FullName, DefaultInterface::iid); \
        }                                                                    \
    }

// The full name and the default interface's id both enter the signature, letter by letter. A
// typing error in either compiles and shows only as an id that no Windows object answers to.
GUSTWICK_WINRT_RUNTIME_CLASS(
    BluetoothLEAdvertisementWatcher,
    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher",
    IBluetoothLEAdvertisementWatcher);
GUSTWICK_WINRT_RUNTIME_CLASS(
    BluetoothLEAdvertisementReceivedEventArgs,
    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs",
    IBluetoothLEAdvertisementReceivedEventArgs);
GUSTWICK_WINRT_RUNTIME_CLASS(
    BluetoothLEAdvertisementWatcherStoppedEventArgs,
    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcherStoppedEventArgs",
    IBluetoothLEAdvertisementWatcherStoppedEventArgs);
GUSTWICK_WINRT_RUNTIME_CLASS(BluetoothLEDevice, "Windows.Devices.Bluetooth.BluetoothLEDevice",
                             IBluetoothLEDevice);
GUSTWICK_WINRT_RUNTIME_CLASS(
    GattDeviceServicesResult,
    "Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult",
    IGattDeviceServicesResult);
// The default interface is the plain IGattDeviceService, although the calls go through
// IGattDeviceService3. Naming the latter here would change the computed ids.
GUSTWICK_WINRT_RUNTIME_CLASS(GattDeviceService,
                             "Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService",
                             IGattDeviceService);
GUSTWICK_WINRT_RUNTIME_CLASS(
    GattCharacteristicsResult,
    "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult",
    IGattCharacteristicsResult);
GUSTWICK_WINRT_RUNTIME_CLASS(GattCharacteristic,
                             "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic",
                             IGattCharacteristic);
// No method above returns a GattSession through a parameterized interface; the descriptor serves
// as the sender type in StatusChangedHandler.
GUSTWICK_WINRT_RUNTIME_CLASS(GattSession,
                             "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession",
                             IGattSession);
GUSTWICK_WINRT_RUNTIME_CLASS(
    GattSessionStatusChangedEventArgs,
    "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSessionStatusChangedEventArgs",
    IGattSessionStatusChangedEventArgs);
GUSTWICK_WINRT_RUNTIME_CLASS(
    GattValueChangedEventArgs,
    "Windows.Devices.Bluetooth.GenericAttributeProfile.GattValueChangedEventArgs",
    IGattValueChangedEventArgs);

#undef GUSTWICK_WINRT_RUNTIME_CLASS

// Its `abi` is the enumeration and not a pointer, so GetResults of a write stores a number and
// there is nothing to release.
struct GattCommunicationStatusType {
    using abi = GattCommunicationStatus;
    static constexpr std::string signature() {
        // The i4 stands for a signed 32-bit base type and must agree with the std::int32_t of
        // GattCommunicationStatus; an unsigned flags enumeration would have u4.
        return "enum(Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus;i4)";
    }
};

// An event's plain object argument (Object in the metadata).
struct InspectableType {
    using abi = IInspectable*;
    // The fixed spelling that the type system uses for a plain object; it has neither a class name
    // nor an id.
    static constexpr std::string signature() { return "cinterface(IInspectable)"; }
};

// Runtime class names, for activation.
inline constexpr wchar_t watcher_class[] =
    L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
// Wide because activation takes a Windows string, while the descriptors above use narrow text for
// the signatures. The two spellings of a class name have to agree. This one leads to
// IBluetoothLEDeviceStatics.
inline constexpr wchar_t device_class[] = L"Windows.Devices.Bluetooth.BluetoothLEDevice";
// Has no descriptor, since no parameterized interface here uses it; its factory is asked for
// IBufferFactory.
inline constexpr wchar_t buffer_class[] = L"Windows.Storage.Streams.Buffer";

}  // namespace gustwick::platform::winrt
