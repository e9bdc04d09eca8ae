// The DLL's entry points: the Windows Runtime loads the DLL named in a
// class's registration and asks it for the class's activation factory.
#include <string_view>

#include <winstring.h>

#include "sim/winrt/factories.h"
#include "sim/winrt/runtime.h"

using gustwick::sim::winrt::ActivationFactory;
using gustwick::sim::winrt::Ref;
using gustwick::sim::winrt::Runtime;

extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetActivationFactory(HSTRING class_id, ActivationFactory** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // The runtime's thread lives as long as the process, so the DLL must
    // too: combase frees the library after a failed request (wine 8.0 does),
    // which would leave that thread running in unmapped code.
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return GetModuleHandleExW(
                   GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                   reinterpret_cast<LPCWSTR>(&DllGetActivationFactory), &self) != FALSE;
    }();
    if (!pinned) return E_UNEXPECTED;
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(class_id, &length);
    const std::wstring_view name(raw, length);
    try {
        Runtime& runtime = Runtime::instance();
        Ref<ActivationFactory> made;
        const char* rule = nullptr;  // the call's name in the scenario's rules
        if (name == gustwick::platform::winrt::watcher_class) {
            made = gustwick::sim::winrt::make_watcher_factory(runtime);
            rule = "ActivationFactory.BluetoothLEAdvertisementWatcher";
        } else if (name == gustwick::platform::winrt::device_class) {
            made = gustwick::sim::winrt::make_device_factory(runtime);
            rule = "ActivationFactory.BluetoothLEDevice";
        } else if (name == gustwick::platform::winrt::buffer_class) {
            made = gustwick::sim::winrt::make_buffer_factory(runtime);
            rule = "ActivationFactory.Buffer";
        } else {
            return CLASS_E_CLASSNOTAVAILABLE;
        }
        const auto decision = runtime.decide(rule);
        if (decision.outcome == gustwick::sim::winrt::Decision::Outcome::fail &&
            decision.failure.hresult) {
            return *decision.failure.hresult;
        }
        made.copy_to(factory);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Pinned (above): never unloaded.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
    return S_FALSE;
}
