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
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(class_id, &length);
    const std::wstring_view name(raw, length);
    try {
        Runtime& runtime = Runtime::instance();
        Ref<ActivationFactory> made;
        if (name == gustwick::platform::winrt::watcher_class) {
            made = gustwick::sim::winrt::make_watcher_factory(runtime);
        } else if (name == gustwick::platform::winrt::device_class) {
            made = gustwick::sim::winrt::make_device_factory(runtime);
        } else if (name == gustwick::platform::winrt::buffer_class) {
            made = gustwick::sim::winrt::make_buffer_factory(runtime);
        } else {
            return CLASS_E_CLASSNOTAVAILABLE;
        }
        made.copy_to(factory);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The runtime's threads live as long as the process: never unloaded.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
    return S_FALSE;
}
