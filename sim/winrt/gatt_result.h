// The results of the GATT lookups (services of a device, characteristics of
// a service): a communication status and the items found.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "sim/winrt/object.h"

namespace gustwick::sim::winrt {

// A result `Interface` whose items are of the runtime class `Item`; the
// class for each interface names the items' getter.
template <class Interface, class Item>
class GattResult : public Object<Interface> {
public:
    using Element = std::remove_pointer_t<typename Item::abi>;

    GattResult(abi::GattCommunicationStatus status, std::vector<Ref<Element>> items)
        : status_(status), items_(make<VectorView<Item>>(std::move(items))) {}

    HRESULT STDMETHODCALLTYPE get_Status(abi::GattCommunicationStatus* value) override {
        if (!value) return E_POINTER;
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        return S_OK;
    }

protected:
    HRESULT items(abi::IVectorView<Item>** value) const {
        if (!value) return E_POINTER;
        items_.copy_to(value);
        return S_OK;
    }

private:
    abi::GattCommunicationStatus status_;
    Ref<VectorView<Item>> items_;
};

class ServicesResult final
    : public GattResult<abi::IGattDeviceServicesResult, abi::GattDeviceService> {
public:
    using GattResult::GattResult;
    HRESULT STDMETHODCALLTYPE
    get_Services(abi::IVectorView<abi::GattDeviceService>** value) override {
        return items(value);
    }
};

class CharacteristicsResult final
    : public GattResult<abi::IGattCharacteristicsResult, abi::GattCharacteristic> {
public:
    using GattResult::GattResult;
    HRESULT STDMETHODCALLTYPE
    get_Characteristics(abi::IVectorView<abi::GattCharacteristic>** value) override {
        return items(value);
    }
};

}  // namespace gustwick::sim::winrt
