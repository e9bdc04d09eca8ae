// The arguments of the runtime's events (an advertisement received, the
// watcher stopped, a characteristic's value changed, a session's status
// changed), as the simulated runtime raises them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <winstring.h>

#include "sim/winrt/object.h"
#include "sim/winrt/stubs.h"

namespace gustwick::sim::winrt {

// Advertisement data reduced to the local name: flags read as absent and cannot be set.
class Advertisement final : public Object<abi::IBluetoothLEAdvertisement> {
public:
    explicit Advertisement(std::wstring name) : name_(std::move(name)) {}
    // Succeeds with a null reference, which is how the runtime says that an optional value is
    // absent.
    HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Flags(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
        if (!value) return E_POINTER;
        // Makes a new string on each call, which the caller must free with WindowsDeleteString. An
        // empty name comes back as a null HSTRING, the runtime's form of the empty string.
        return WindowsCreateString(name_.data(), static_cast<UINT32>(name_.size()), value);
    }

private:
    std::wstring name_;
};

// BluetoothLEAdvertisementType
namespace advertisement_type {
inline constexpr std::int32_t connectable_undirected = 0;
inline constexpr std::int32_t scan_response = 4;
}  // namespace advertisement_type

// One received advertisement (or scan response), stamped with the time it
// was made.
class ReceivedArgs final : public Object<abi::IBluetoothLEAdvertisementReceivedEventArgs> {
public:
    ReceivedArgs(std::uint64_t address, INT16 rssi, std::wstring name,
                 std::int32_t type = advertisement_type::connectable_undirected)
        : address_(address),
          rssi_(rssi),
          type_(type),
          advertisement_(make<Advertisement>(std::move(name))) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // FILETIME and the runtime's DateTime both count 100 ns steps from 1601, so the halves
        // only need joining. The high half is widened before the shift because shifting a 32-bit
        // value by 32 is undefined; high 1 and low 5 give 4294967301.
        timestamp_.universal_time = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    }
    HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
        if (!value) return E_POINTER;
        *value = rssi_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
        if (!value) return E_POINTER;
        *value = address_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AdvertisementType(std::int32_t* value) override {
        if (!value) return E_POINTER;
        *value = type_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Timestamp(abi::DateTime* value) override {
        if (!value) return E_POINTER;
        *value = timestamp_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Advertisement(abi::IBluetoothLEAdvertisement** value) override {
        if (!value) return E_POINTER;
        // Hands out the one advertisement object made in the constructor, so repeated calls return
        // the same object.
        advertisement_.copy_to(value);
        return S_OK;
    }

private:
    std::uint64_t address_;
    INT16 rssi_;
    std::int32_t type_;
    abi::DateTime timestamp_{};
    Ref<Advertisement> advertisement_;
};

// Carries the error given by whoever raises the event; it is fixed at construction.
class StoppedArgs final : public Object<abi::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
public:
    explicit StoppedArgs(abi::BluetoothError error) : error_(error) {}
    HRESULT STDMETHODCALLTYPE get_Error(abi::BluetoothError* value) override {
        if (!value) return E_POINTER;
        *value = error_;
        return S_OK;
    }

private:
    abi::BluetoothError error_;
};

// Holds the notified bytes as a buffer built beforehand. Each read of the value gives that same
// buffer, so a handler that changes it changes what later readers of these arguments see.
class ValueChangedArgs final : public Object<stubs::GattValueChangedEventArgs> {
public:
    explicit ValueChangedArgs(Ref<abi::IBuffer> value) : value_(std::move(value)) {}
    HRESULT STDMETHODCALLTYPE get_CharacteristicValue(abi::IBuffer** value) override {
        if (!value) return E_POINTER;
        value_.copy_to(value);
        return S_OK;
    }

private:
    Ref<abi::IBuffer> value_;
};

// The status is a snapshot taken when the event is raised, so it can differ from what the session
// reports by the time a handler reads it.
class SessionStatusArgs final : public Object<abi::IGattSessionStatusChangedEventArgs> {
public:
    explicit SessionStatusArgs(abi::GattSessionStatus status) : status_(status) {}
    // Reports success for both statuses: a closed session is not treated as an error here.
    HRESULT STDMETHODCALLTYPE get_Error(abi::BluetoothError* value) override {
        if (!value) return E_POINTER;
        *value = abi::BluetoothError::success;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Status(abi::GattSessionStatus* value) override {
        if (!value) return E_POINTER;
        *value = status_;
        return S_OK;
    }

private:
    abi::GattSessionStatus status_;
};

}  // namespace gustwick::sim::winrt
