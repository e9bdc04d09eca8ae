// The hand-declared ABI against the official Windows metadata.
//
// The simulated runtime is built from the same declarations as the
// facility, so a method declared in the wrong vtable slot, or an
// interface with a wrong id, would pass every other test and fail only on
// Windows. This test takes each slot from the method pointer itself and
// compares it, and each interface id, with the metadata's values.
//
// Source of the expected values: the Windows metadata as generated into
// Microsoft's Rust bindings, the `windows` crate (github.com/microsoft/
// windows-rs, crates/libs/windows). There an interface's id is the u128 of
// its define_interface! line, and its methods are the fields of its _Vtbl
// struct in slot order after `base__`, which holds IInspectable's six slots
// (IUnknown's three for delegates and IBufferByteAccess). Modules:
//   Windows::Devices::Bluetooth::Advertisement, Windows::Devices::Bluetooth,
//   Windows::Devices::Bluetooth::GenericAttributeProfile, Windows::Foundation,
//   Windows::Foundation::Collections, Windows::Storage::Streams,
//   Windows::Win32::System::WinRT (IBufferByteAccess).
// The ids of parameterized instances are derived from these (iid_test).
#include "gustwick/platform/winrt/abi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace gustwick::platform::winrt {
namespace {

// The vtable slot of a virtual method, from its member pointer: in the
// Itanium C++ ABI (GCC, also for Windows targets) the pointer of a virtual
// function holds 1 + its byte offset in the vtable.
template <class Method>
std::ptrdiff_t slot_of(Method method) {
    struct Raw {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(Method) == sizeof(Raw));
    Raw raw{};
    std::memcpy(&raw, &method, sizeof raw);
    if ((raw.pointer & 1) == 0) return -1;  // not a virtual function
    return static_cast<std::ptrdiff_t>((raw.pointer - 1) / sizeof(void*));
}

struct SlotRow {
    const char* method;
    std::ptrdiff_t declared;
    std::ptrdiff_t metadata;
};

#define GUSTWICK_SLOT(Interface, method, metadata)                     \
    SlotRow {                                                          \
#Interface "::" #method, slot_of(&Interface::method), metadata \
    }

TEST(WinrtAbi, TheSlotOfEveryMethodGustwickCallsIsTheMetadatas) {
    using Watcher = IBluetoothLEAdvertisementWatcher;
    using ReceivedArgs = IBluetoothLEAdvertisementReceivedEventArgs;
    using StoppedArgs = IBluetoothLEAdvertisementWatcherStoppedEventArgs;
    using DeviceOperation = IAsyncOperation<BluetoothLEDevice>;
    using ServicesOperation = IAsyncOperation<GattDeviceServicesResult>;
    using CharacteristicsOperation = IAsyncOperation<GattCharacteristicsResult>;
    using StatusOperation = IAsyncOperation<GattCommunicationStatusType>;
    using ServicesView = IVectorView<GattDeviceService>;
    using CharacteristicsView = IVectorView<GattCharacteristic>;
    const SlotRow rows[] = {
        // IUnknown and IInspectable, the base of every interface.
        {"IUnknown::QueryInterface",
         slot_of(static_cast<HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**)>(
             &IUnknown::QueryInterface)),
         0},
        GUSTWICK_SLOT(IUnknown, AddRef, 1),
        GUSTWICK_SLOT(IUnknown, Release, 2),
        GUSTWICK_SLOT(IInspectable, GetTrustLevel, 5),
        // Advertisement: IBluetoothLEAdvertisementWatcher_Vtbl.
        GUSTWICK_SLOT(Watcher, get_Status, 10),        // Status
        GUSTWICK_SLOT(Watcher, put_ScanningMode, 12),  // SetScanningMode
        GUSTWICK_SLOT(Watcher, Start, 17),
        GUSTWICK_SLOT(Watcher, Stop, 18),
        GUSTWICK_SLOT(Watcher, add_Received, 19),     // Received
        GUSTWICK_SLOT(Watcher, remove_Received, 20),  // RemoveReceived
        GUSTWICK_SLOT(Watcher, add_Stopped, 21),      // Stopped
        GUSTWICK_SLOT(Watcher, remove_Stopped, 22),   // RemoveStopped
        // IBluetoothLEAdvertisementReceivedEventArgs_Vtbl.
        GUSTWICK_SLOT(ReceivedArgs, get_RawSignalStrengthInDBm, 6),
        GUSTWICK_SLOT(ReceivedArgs, get_BluetoothAddress, 7),
        GUSTWICK_SLOT(ReceivedArgs, get_Advertisement, 10),
        // IBluetoothLEAdvertisement_Vtbl: Flags, SetFlags, LocalName.
        GUSTWICK_SLOT(IBluetoothLEAdvertisement, get_LocalName, 8),
        // IBluetoothLEAdvertisementWatcherStoppedEventArgs_Vtbl.
        GUSTWICK_SLOT(StoppedArgs, get_Error, 6),
        // Bluetooth: IBluetoothLEDevice_Vtbl (DeviceId, Name, GattServices,
        // ConnectionStatus, BluetoothAddress, GetGattService, NameChanged,
        // RemoveNameChanged, GattServicesChanged, RemoveGattServicesChanged,
        // ConnectionStatusChanged, RemoveConnectionStatusChanged),
        // IBluetoothLEDeviceStatics_Vtbl, IBluetoothLEDevice3_Vtbl. The
        // connection status is served by the simulated runtime, which the
        // same declarations build.
        GUSTWICK_SLOT(IBluetoothLEDevice, get_ConnectionStatus, 9),
        GUSTWICK_SLOT(IBluetoothLEDevice, add_ConnectionStatusChanged, 16),
        GUSTWICK_SLOT(IBluetoothLEDevice, remove_ConnectionStatusChanged, 17),
        GUSTWICK_SLOT(IBluetoothLEDeviceStatics, FromBluetoothAddressAsync, 7),
        GUSTWICK_SLOT(IBluetoothLEDevice3, GetGattServicesWithCacheModeAsync, 9),
        // GenericAttributeProfile.
        GUSTWICK_SLOT(IGattDeviceServicesResult, get_Status, 6),
        GUSTWICK_SLOT(IGattDeviceServicesResult, get_Services, 8),
        GUSTWICK_SLOT(IGattDeviceService3, get_Session, 7),
        GUSTWICK_SLOT(IGattDeviceService3, GetCharacteristicsForUuidWithCacheModeAsync, 14),
        // IGattSession_Vtbl (DeviceId, CanMaintainConnection,
        // SetMaintainConnection, MaintainConnection, MaxPduSize,
        // SessionStatus, MaxPduSizeChanged, RemoveMaxPduSizeChanged,
        // SessionStatusChanged, RemoveSessionStatusChanged),
        // IGattSessionStatusChangedEventArgs_Vtbl (Error, Status).
        GUSTWICK_SLOT(IGattSession, put_MaintainConnection, 8),  // SetMaintainConnection
        GUSTWICK_SLOT(IGattSession, get_SessionStatus, 11),
        GUSTWICK_SLOT(IGattSession, add_SessionStatusChanged, 14),
        GUSTWICK_SLOT(IGattSession, remove_SessionStatusChanged, 15),
        GUSTWICK_SLOT(IGattSessionStatusChangedEventArgs, get_Error, 6),
        GUSTWICK_SLOT(IGattSessionStatusChangedEventArgs, get_Status, 7),
        GUSTWICK_SLOT(IGattCharacteristicsResult, get_Status, 6),
        GUSTWICK_SLOT(IGattCharacteristicsResult, get_Characteristics, 8),
        GUSTWICK_SLOT(IGattCharacteristic, get_CharacteristicProperties, 7),
        GUSTWICK_SLOT(IGattCharacteristic, WriteValueWithOptionAsync, 17),
        GUSTWICK_SLOT(IGattCharacteristic, WriteClientCharacteristicConfigurationDescriptorAsync,
                      19),
        GUSTWICK_SLOT(IGattCharacteristic, add_ValueChanged, 20),     // ValueChanged
        GUSTWICK_SLOT(IGattCharacteristic, remove_ValueChanged, 21),  // RemoveValueChanged
        GUSTWICK_SLOT(IGattValueChangedEventArgs, get_CharacteristicValue, 6),
        // Foundation: IAsyncOperation_Vtbl (SetCompleted, Completed,
        // GetResults) for each result type, IAsyncInfo_Vtbl, IClosable_Vtbl,
        // and the delegates' Invoke after IUnknown.
        GUSTWICK_SLOT(DeviceOperation, put_Completed, 6),
        GUSTWICK_SLOT(DeviceOperation, GetResults, 8),
        GUSTWICK_SLOT(ServicesOperation, put_Completed, 6),
        GUSTWICK_SLOT(ServicesOperation, GetResults, 8),
        GUSTWICK_SLOT(CharacteristicsOperation, put_Completed, 6),
        GUSTWICK_SLOT(CharacteristicsOperation, GetResults, 8),
        GUSTWICK_SLOT(StatusOperation, put_Completed, 6),
        GUSTWICK_SLOT(StatusOperation, GetResults, 8),
        GUSTWICK_SLOT(IAsyncOperationCompletedHandler<BluetoothLEDevice>, Invoke, 3),
        GUSTWICK_SLOT(IAsyncOperationCompletedHandler<GattCommunicationStatusType>, Invoke, 3),
        GUSTWICK_SLOT(Watcher::ReceivedHandler, Invoke, 3),
        GUSTWICK_SLOT(Watcher::StoppedHandler, Invoke, 3),
        GUSTWICK_SLOT(IGattCharacteristic::ValueChangedHandler, Invoke, 3),
        GUSTWICK_SLOT(IBluetoothLEDevice::ChangedHandler, Invoke, 3),
        GUSTWICK_SLOT(IGattSession::StatusChangedHandler, Invoke, 3),
        GUSTWICK_SLOT(IAsyncInfo, get_ErrorCode, 8),
        GUSTWICK_SLOT(IAsyncInfo, Cancel, 9),
        GUSTWICK_SLOT(IAsyncInfo, Close, 10),
        GUSTWICK_SLOT(IClosable, Close, 6),
        // Collections: IVectorView_Vtbl (GetAt, Size).
        GUSTWICK_SLOT(ServicesView, GetAt, 6),
        GUSTWICK_SLOT(ServicesView, get_Size, 7),
        GUSTWICK_SLOT(CharacteristicsView, GetAt, 6),
        GUSTWICK_SLOT(CharacteristicsView, get_Size, 7),
        // Storage.Streams: IBuffer_Vtbl (Capacity, Length, SetLength),
        // IBufferFactory_Vtbl; Win32 System.WinRT: IBufferByteAccess_Vtbl.
        GUSTWICK_SLOT(IBuffer, get_Capacity, 6),
        GUSTWICK_SLOT(IBuffer, get_Length, 7),
        GUSTWICK_SLOT(IBuffer, put_Length, 8),
        GUSTWICK_SLOT(IBufferFactory, Create, 6),
        GUSTWICK_SLOT(IBufferByteAccess, Buffer, 3),
    };
    for (const auto& row : rows) EXPECT_EQ(row.declared, row.metadata) << row.method;
}

#undef GUSTWICK_SLOT

TEST(WinrtAbi, TheIdOfEveryInterfaceIsTheMetadatas) {
    const struct {
        const char* name;
        GUID declared;
        const char* metadata;
    } rows[] = {
        {"IBluetoothLEAdvertisementWatcher", IBluetoothLEAdvertisementWatcher::iid,
         "{a6ac336f-f3d3-4297-8d6c-c81ea6623f40}"},
        {"IBluetoothLEAdvertisementReceivedEventArgs",
         IBluetoothLEAdvertisementReceivedEventArgs::iid, "{27987ddf-e596-41be-8d43-9e6731d4a913}"},
        {"IBluetoothLEAdvertisement", IBluetoothLEAdvertisement::iid,
         "{066fb2b7-33d1-4e7d-8367-cf81d0f79653}"},
        {"IBluetoothLEAdvertisementWatcherStoppedEventArgs",
         IBluetoothLEAdvertisementWatcherStoppedEventArgs::iid,
         "{dd40f84d-e7b9-43e3-9c04-0685d085fd8c}"},
        {"IBluetoothLEDevice", IBluetoothLEDevice::iid, "{b5ee2f7b-4ad8-4642-ac48-80a0b500e887}"},
        {"IBluetoothLEDevice3", IBluetoothLEDevice3::iid, "{aee9e493-44ac-40dc-af33-b2c13c01ca46}"},
        {"IBluetoothLEDeviceStatics", IBluetoothLEDeviceStatics::iid,
         "{c8cf1a19-f0b6-4bf0-8689-41303de2d9f4}"},
        {"IGattDeviceService", IGattDeviceService::iid, "{ac7b7c05-b33c-47cf-990f-6b8f5577df71}"},
        {"IGattDeviceService3", IGattDeviceService3::iid, "{b293a950-0c53-437c-a9b3-5c3210c6e569}"},
        {"IGattDeviceServicesResult", IGattDeviceServicesResult::iid,
         "{171dd3ee-016d-419d-838a-576cf475a3d8}"},
        {"IGattSession", IGattSession::iid, "{d23b5143-e04e-4c24-999c-9c256f9856b1}"},
        {"IGattSessionStatusChangedEventArgs", IGattSessionStatusChangedEventArgs::iid,
         "{7605b72e-837f-404c-ab34-3163f39ddf32}"},
        {"IGattCharacteristic", IGattCharacteristic::iid, "{59cb50c1-5934-4f68-a198-eb864fa44e6b}"},
        {"IGattCharacteristicsResult", IGattCharacteristicsResult::iid,
         "{1194945c-b257-4f3e-9db7-f68bc9a9aef2}"},
        {"IGattValueChangedEventArgs", IGattValueChangedEventArgs::iid,
         "{d21bdb54-06e3-4ed8-a263-acfac8ba7313}"},
        {"IAsyncInfo", IAsyncInfo::iid, "{00000036-0000-0000-c000-000000000046}"},
        {"IClosable", IClosable::iid, "{30d5a829-7fa4-4026-83bb-d75bae4ea99e}"},
        {"IBuffer", IBuffer::iid, "{905a0fe0-bc53-11df-8c49-001e4fc686da}"},
        {"IBufferFactory", IBufferFactory::iid, "{71af914d-c10f-484b-bc50-14bc623b3a27}"},
        {"IBufferByteAccess", IBufferByteAccess::iid, "{905a0fef-bc53-11df-8c49-001e4fc686da}"},
        // The generic interfaces, as their signatures in the crate spell them.
        {"IAsyncOperation`1", async_operation_generic, "{9fc2b0bb-e446-44e2-aa61-9cab8f636af2}"},
        {"AsyncOperationCompletedHandler`1", async_completed_handler_generic,
         "{fcdcf02c-e5d8-4478-915a-4d90b74b83a5}"},
        {"TypedEventHandler`2", typed_event_handler_generic,
         "{9de1c534-6ae1-11e0-84e1-18a905bcc53f}"},
        {"IVectorView`1", vector_view_generic, "{bbe1fa4c-b0e3-4583-baef-1f1b2e483e56}"},
    };
    for (const auto& row : rows) EXPECT_EQ(guid_signature(row.declared), row.metadata) << row.name;
}

// The values gustwick passes to or compares with the runtime. The
// simulation shares these declarations, so a wrong value would pass every
// other test. Expected: the crate's `pub const Name: Self = Self(value)`
// lines of each enumeration.
TEST(WinrtAbi, EveryEnumValueGustwickUsesIsTheMetadatas) {
    const struct {
        const char* name;
        std::int64_t declared;
        std::int64_t metadata;
    } rows[] = {
        {"AsyncStatus::Started", static_cast<std::int64_t>(AsyncStatus::started), 0},
        {"AsyncStatus::Completed", static_cast<std::int64_t>(AsyncStatus::completed), 1},
        {"AsyncStatus::Canceled", static_cast<std::int64_t>(AsyncStatus::canceled), 2},
        {"AsyncStatus::Error", static_cast<std::int64_t>(AsyncStatus::error), 3},
        {"BluetoothLEAdvertisementWatcherStatus::Created",
         static_cast<std::int64_t>(WatcherStatus::created), 0},
        {"BluetoothLEAdvertisementWatcherStatus::Started",
         static_cast<std::int64_t>(WatcherStatus::started), 1},
        {"BluetoothLEAdvertisementWatcherStatus::Stopping",
         static_cast<std::int64_t>(WatcherStatus::stopping), 2},
        {"BluetoothLEAdvertisementWatcherStatus::Stopped",
         static_cast<std::int64_t>(WatcherStatus::stopped), 3},
        {"BluetoothLEAdvertisementWatcherStatus::Aborted",
         static_cast<std::int64_t>(WatcherStatus::aborted), 4},
        {"BluetoothLEScanningMode::Passive", static_cast<std::int64_t>(ScanningMode::passive), 0},
        {"BluetoothLEScanningMode::Active", static_cast<std::int64_t>(ScanningMode::active), 1},
        {"BluetoothError::Success", static_cast<std::int64_t>(BluetoothError::success), 0},
        {"BluetoothError::RadioNotAvailable",
         static_cast<std::int64_t>(BluetoothError::radio_not_available), 1},
        {"BluetoothError::ResourceInUse",
         static_cast<std::int64_t>(BluetoothError::resource_in_use), 2},
        {"BluetoothError::DeviceNotConnected",
         static_cast<std::int64_t>(BluetoothError::device_not_connected), 3},
        {"BluetoothError::OtherError", static_cast<std::int64_t>(BluetoothError::other_error), 4},
        {"BluetoothError::DisabledByPolicy",
         static_cast<std::int64_t>(BluetoothError::disabled_by_policy), 5},
        {"BluetoothError::NotSupported", static_cast<std::int64_t>(BluetoothError::not_supported),
         6},
        {"BluetoothError::DisabledByUser",
         static_cast<std::int64_t>(BluetoothError::disabled_by_user), 7},
        {"BluetoothError::ConsentRequired",
         static_cast<std::int64_t>(BluetoothError::consent_required), 8},
        {"BluetoothError::TransportNotSupported",
         static_cast<std::int64_t>(BluetoothError::transport_not_supported), 9},
        {"BluetoothConnectionStatus::Disconnected",
         static_cast<std::int64_t>(ConnectionStatus::disconnected), 0},
        {"BluetoothConnectionStatus::Connected",
         static_cast<std::int64_t>(ConnectionStatus::connected), 1},
        {"BluetoothCacheMode::Cached", static_cast<std::int64_t>(CacheMode::cached), 0},
        {"BluetoothCacheMode::Uncached", static_cast<std::int64_t>(CacheMode::uncached), 1},
        {"GattSessionStatus::Closed", static_cast<std::int64_t>(GattSessionStatus::closed), 0},
        {"GattSessionStatus::Active", static_cast<std::int64_t>(GattSessionStatus::active), 1},
        {"GattCommunicationStatus::Success",
         static_cast<std::int64_t>(GattCommunicationStatus::success), 0},
        {"GattCommunicationStatus::Unreachable",
         static_cast<std::int64_t>(GattCommunicationStatus::unreachable), 1},
        {"GattCommunicationStatus::ProtocolError",
         static_cast<std::int64_t>(GattCommunicationStatus::protocol_error), 2},
        {"GattCommunicationStatus::AccessDenied",
         static_cast<std::int64_t>(GattCommunicationStatus::access_denied), 3},
        {"GattClientCharacteristicConfigurationDescriptorValue::None",
         static_cast<std::int64_t>(CccdValue::none), 0},
        {"GattClientCharacteristicConfigurationDescriptorValue::Notify",
         static_cast<std::int64_t>(CccdValue::notify), 1},
        {"GattClientCharacteristicConfigurationDescriptorValue::Indicate",
         static_cast<std::int64_t>(CccdValue::indicate), 2},
        {"GattWriteOption::WriteWithResponse",
         static_cast<std::int64_t>(GattWriteOption::with_response), 0},
        {"GattWriteOption::WriteWithoutResponse",
         static_cast<std::int64_t>(GattWriteOption::without_response), 1},
        {"GattCharacteristicProperties::WriteWithoutResponse", properties::write_without_response,
         4},
        {"GattCharacteristicProperties::Write", properties::write, 8},
        {"GattCharacteristicProperties::Notify", properties::notify, 16},
        {"GattCharacteristicProperties::Indicate", properties::indicate, 32},
    };
    for (const auto& row : rows) EXPECT_EQ(row.declared, row.metadata) << row.name;
    // The enumerations are 32-bit on the ABI (i4, and u4 for the flags).
    static_assert(
        sizeof(AsyncStatus) == 4 && sizeof(WatcherStatus) == 4 && sizeof(ScanningMode) == 4 &&
        sizeof(BluetoothError) == 4 && sizeof(CacheMode) == 4 && sizeof(ConnectionStatus) == 4 &&
        sizeof(GattSessionStatus) == 4 && sizeof(GattCommunicationStatus) == 4 &&
        sizeof(CccdValue) == 4 && sizeof(GattWriteOption) == 4 && sizeof(properties::notify) == 4);
}

// The slot reading itself: a swapped pair of declarations moves both.
struct Swapped : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
};

TEST(WinrtAbi, SlotsAreReadFromTheDeclarationOrder) {
    EXPECT_EQ(slot_of(&Swapped::Stop), 6);
    EXPECT_EQ(slot_of(&Swapped::Start), 7);
}

}  // namespace
}  // namespace gustwick::platform::winrt
