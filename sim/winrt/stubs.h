// One stub per interface that the simulated runtime implements: every method
// answers E_NOTIMPL, so that an implementation derives from the stubs
// (inside Object<>) and overrides only the methods it serves. A stub keeps
// its interface's iid, which Object<> answers.
#pragma once

#include "gustwick/platform/winrt/abi.h"

namespace gustwick::sim::winrt::stubs {

namespace abi = gustwick::platform::winrt;

// Methods that an implementation leaves alone keep the answer given here. Watcher overrides the
// status, scanning mode, start, stop and event methods, so a client that asks it for a sampling
// interval or sets a filter gets E_NOTIMPL. The override keyword makes a signature that drifts
// from the interface a compile error, where it would otherwise declare a new method and leave the
// class abstract.
struct AdvertisementWatcher : abi::IBluetoothLEAdvertisementWatcher {
    // The out parameter is not written, here or in the other stubs, so a caller has to check the
    // HRESULT before it reads the value.
    HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(abi::TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(abi::TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(abi::TimeSpan*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(abi::TimeSpan*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Status(abi::WatcherStatus*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ScanningMode(abi::ScanningMode*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ScanningMode(abi::ScanningMode) override { return E_NOTIMPL; }
    // Filters pass as plain IInspectable, so an override that wants to use one has to query it for
    // a more specific interface.
    HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    // No handler is kept and no token is written, so after this failure the caller has nothing to
    // pass to remove_Received.
    HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken) override { return E_NOTIMPL; }
};

// Name, service and connection changes share one ChangedHandler type, so a handler's type does not
// tell which event it was registered for.
struct BluetoothLEDevice : abi::IBluetoothLEDevice {
    // No string is created on failure, which leaves the caller nothing to delete.
    HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Name(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ConnectionStatus(abi::ConnectionStatus*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGattService(GUID, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NameChanged(ChangedHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_GattServicesChanged(ChangedHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(ChangedHandler*,
                                                          EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
};

// The Windows Runtime extends a class through further interfaces, which a client reaches from the
// device with QueryInterface. That is why these methods have a stub apart from BluetoothLEDevice.
struct BluetoothLEDevice3 : abi::IBluetoothLEDevice3 {
    HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
    // Failing here means the call itself fails: no operation object exists, so there is no
    // completion to wait for and nothing to release.
    HRESULT STDMETHODCALLTYPE
    GetGattServicesAsync(abi::IAsyncOperation<abi::GattDeviceServicesResult>**) override {
        return E_NOTIMPL;
    }
    // The binary interface has no overloads, so the variant with a cache mode is a method of its
    // own. Overriding it does not serve GetGattServicesAsync, which keeps its own E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
        abi::CacheMode, abi::IAsyncOperation<abi::GattDeviceServicesResult>**) override {
        return E_NOTIMPL;
    }
};

// Static methods of a runtime class belong to an interface of its activation factory, so this stub
// is for the factory object and not for a device.
struct BluetoothLEDeviceStatics : abi::IBluetoothLEDeviceStatics {
    HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING,
                                          abi::IAsyncOperation<abi::BluetoothLEDevice>**) override {
        return E_NOTIMPL;
    }
    // The stub consults no scenario. A rule such as "hang FromBluetoothAddressAsync 2" can act
    // only through an override that applies it.
    HRESULT STDMETHODCALLTYPE
    FromBluetoothAddressAsync(UINT64, abi::IAsyncOperation<abi::BluetoothLEDevice>**) override {
        return E_NOTIMPL;
    }
};

struct GattSession : abi::IGattSession {
    // The session's id is an object, unlike the device's get_DeviceId, which gives an HSTRING.
    HRESULT STDMETHODCALLTYPE get_DeviceId(IInspectable**) override { return E_NOTIMPL; }
    // boolean is the one-byte Windows type, not C++ bool; an override has to spell it the same way
    // to match.
    HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SessionStatus(abi::GattSessionStatus*) override {
        return E_NOTIMPL;
    }
    // The handler is typed only as IUnknown, the base of Windows Runtime delegates, which do not
    // derive from IInspectable. An override that wants to invoke it has to query for the
    // delegate's interface first.
    HRESULT STDMETHODCALLTYPE add_MaxPduSizeChanged(IUnknown*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_MaxPduSizeChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_SessionStatusChanged(StatusChangedHandler*,
                                                       EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_SessionStatusChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
};

struct GattDeviceService3 : abi::IGattDeviceService3 {
    HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Session(abi::IGattSession**) override { return E_NOTIMPL; }
    // Windows Runtime enums are 32 bits wide, so a plain std::int32_t keeps the call's layout
    // without declaring the enum. OpenAsync takes its mode the same way.
    HRESULT STDMETHODCALLTYPE get_SharingMode(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenAsync(std::int32_t, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    GetCharacteristicsAsync(abi::IAsyncOperation<abi::GattCharacteristicsResult>**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(
        abi::CacheMode, abi::IAsyncOperation<abi::GattCharacteristicsResult>**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidAsync(
        GUID, abi::IAsyncOperation<abi::GattCharacteristicsResult>**) override {
        return E_NOTIMPL;
    }
    // This is the lookup that the scenario tests name in their rules. The three other
    // GetCharacteristics variants are separate slots, and each needs its own override to be
    // served.
    HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
        GUID, abi::CacheMode, abi::IAsyncOperation<abi::GattCharacteristicsResult>**) override {
        return E_NOTIMPL;
    }
};

// Writes return a typed StatusOperation, while reads and the descriptor read return bare
// IInspectable, so an implementation that serves reads must hand out its operation through that
// base.
struct GattCharacteristic : abi::IGattCharacteristic {
    HRESULT STDMETHODCALLTYPE GetDescriptors(GUID, IInspectable**) override { return E_NOTIMPL; }
    // The properties are a set of bit flags, hence unsigned, where the protection level below is
    // signed.
    HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(std::uint32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ProtectionLevel(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ProtectionLevel(std::int32_t) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(abi::CacheMode, IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE WriteValueAsync(abi::IBuffer*, StatusOperation**) override {
        return E_NOTIMPL;
    }
    // The option chooses between a write with response and one without. WriteValueAsync has no
    // such parameter and does not forward here, so overriding one leaves the other unimplemented.
    HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(abi::IBuffer*, abi::GattWriteOption,
                                                        StatusOperation**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable**) override {
        return E_NOTIMPL;
    }
    // Writing this descriptor is what asks the peripheral to send notifications or indications;
    // add_ValueChanged only registers the local handler. A client needs both to succeed before
    // values arrive.
    HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
        abi::CccdValue, StatusOperation**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueChangedHandler*,
                                               EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
};

// What a ValueChanged handler receives. The interface has getters only, so an implementation has
// to hold the value and timestamp before it raises the event.
struct GattValueChangedEventArgs : abi::IGattValueChangedEventArgs {
    // The buffer is an interface pointer, so an override that succeeds has to return it with a
    // reference that the caller releases.
    HRESULT STDMETHODCALLTYPE get_CharacteristicValue(abi::IBuffer**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Timestamp(abi::DateTime*) override { return E_NOTIMPL; }
};

}  // namespace gustwick::sim::winrt::stubs
