// The small COM / Windows Runtime toolkit of the WinRT facility: owning
// references, HSTRING conversions, HRESULT text, and delegate objects that
// forward WinRT callbacks to C++ functions.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <hstring.h>
#include <unknwn.h>
#include <windows.h>

#include "gustwick/platform/winrt/abi.h"

namespace gustwick::platform::winrt {

// An owned reference to a COM interface: released when dropped.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(std::nullptr_t) {}
    // Takes over a reference that the caller owns (an [out] parameter).
    static ComRef adopt(T* pointer) {
        ComRef ref;
        ref.pointer_ = pointer;
        return ref;
    }
    // Adds a reference of its own.
    static ComRef share(T* pointer) {
        if (pointer) pointer->AddRef();
        return adopt(pointer);
    }
    ComRef(const ComRef& other) : pointer_(other.pointer_) {
        if (pointer_) pointer_->AddRef();
    }
    ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    // From a reference to a derived type (an implementation, a sub-interface).
    template <class U>
    requires std::is_convertible_v<U*, T*> ComRef(const ComRef<U>& other) : pointer_(other.get()) {
        if (pointer_) pointer_->AddRef();
    }
    ComRef& operator=(ComRef other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComRef() { reset(); }

    void reset() {
        if (T* pointer = std::exchange(pointer_, nullptr)) pointer->Release();
    }
    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For an [out] parameter: releases what is held first.
    T** put() {
        reset();
        return &pointer_;
    }
    // Hands out a reference of its own through an [out] parameter, as an
    // implementation of an interface does.
    template <class I>
    void copy_to(I** out) const {
        *out = pointer_;
        if (pointer_) pointer_->AddRef();
    }

    // QueryInterface for `I`; empty when the object does not have it.
    template <class I>
    ComRef<I> as() const {
        ComRef<I> result;
        if (pointer_) pointer_->QueryInterface(I::iid, reinterpret_cast<void**>(result.put()));
        return result;
    }

private:
    T* pointer_ = nullptr;
};

// An owned HSTRING.
class HString {
public:
    HString() = default;
    explicit HString(std::wstring_view text);
    static HString adopt(HSTRING handle);
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    HString(HString&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    HString& operator=(HString&& other) noexcept;
    ~HString();

    HSTRING get() const { return handle_; }
    HSTRING* put();
    std::wstring_view view() const;

private:
    HSTRING handle_ = nullptr;
};

// UTF-8 text of a string (invalid UTF-16 becomes U+FFFD).
std::string to_utf8(std::wstring_view text);
std::string to_utf8(HSTRING text);

// "0x80040154", as messages show an HRESULT.
std::string hresult_text(HRESULT result);

// What an HRESULT that Bluetooth LE operations return means, in words
// ("element not found"; the ATT errors of 0x8065xxxx by name); empty for
// one this table does not know.
std::string_view hresult_meaning(HRESULT result);

// "HRESULT 0x80650003: ATT write not permitted", or without the meaning when
// none is known: how failure messages show an HRESULT.
std::string hresult_description(HRESULT result);

// The COM side of a delegate object for `Interface` (a handler interface
// with one Invoke): answers IUnknown, IAgileObject (WinRT may call it from
// any thread) and Interface, and counts its references atomically. A
// derived class implements Invoke.
template <class Interface>
class DelegateObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (same_guid(iid, IID_IUnknown) || same_guid(iid, agile_object_iid) ||
            same_guid(iid, Interface::iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    DelegateObject() = default;
    virtual ~DelegateObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// A delegate object that forwards Invoke to `function`. An exception from
// `function` never reaches the caller, which is the runtime's C code: Invoke
// then returns E_FAIL.
template <class Interface, class... Arguments>
class Delegate final : public DelegateObject<Interface> {
public:
    using Function = std::function<void(Arguments...)>;

    static ComRef<Interface> make(Function function) {
        return ComRef<Interface>::adopt(new Delegate(std::move(function)));
    }

    HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
        try {
            function_(arguments...);
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    explicit Delegate(Function function) : function_(std::move(function)) {}
    ~Delegate() override = default;

    Function function_;
};

// The delegate types the facility uses.
template <class T>
using CompletedDelegate =
    Delegate<IAsyncOperationCompletedHandler<T>, IAsyncOperation<T>*, AsyncStatus>;
template <class S, class A>
using EventDelegate = Delegate<ITypedEventHandler<S, A>, typename S::abi, typename A::abi>;

}  // namespace gustwick::platform::winrt
