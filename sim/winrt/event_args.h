// The arguments of the GATT events (a characteristic's value changed, a
// session's status changed), for the simulated runtime and the test fakes
// alike.
#pragma once

#include <utility>

#include "sim/winrt/object.h"
#include "sim/winrt/stubs.h"

namespace gustwick::sim::winrt {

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

class SessionStatusArgs final : public Object<abi::IGattSessionStatusChangedEventArgs> {
public:
    explicit SessionStatusArgs(abi::GattSessionStatus status) : status_(status) {}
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
