// The COM object kit of the simulated runtime: owned
// references, a reference-counted object base and read-only vectors. Built
// on the facility's ABI declarations and references; the facility itself
// never includes it.
#pragma once

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"

namespace gustwick::sim::winrt {

namespace abi = gustwick::platform::winrt;

// The id of IUnknown, the interface with which COM decides whether two pointers mean the same
// object; Object::QueryInterface answers it with one fixed base.
inline constexpr GUID unknown_iid = abi::guid("00000000-0000-0000-c000-000000000046");

// IActivationFactory (activation.h), with its id beside it.
struct ActivationFactory : IInspectable {
    static constexpr GUID iid = abi::guid("00000035-0000-0000-c000-000000000046");
    virtual HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) = 0;
};

// Failure codes of the Windows Runtime (winerror.h of newer SDKs).
inline constexpr HRESULT illegal_method_call = static_cast<HRESULT>(0x8000000E);
inline constexpr HRESULT illegal_delegate_assignment = static_cast<HRESULT>(0x80000018);
inline constexpr HRESULT out_of_bounds = static_cast<HRESULT>(0x8000000B);

// An owned reference: the facility's own, so that the simulated runtime
// hands out references as gustwick holds them.
template <class T>
using Ref = abi::ComRef<T>;

template <class T, class... Arguments>
Ref<T> make(Arguments&&... arguments) {
    return Ref<T>::adopt(new T(std::forward<Arguments>(arguments)...));
}

// Answers IUnknown, IInspectable, IAgileObject and each of `Interfaces`;
// the first of them must derive from IInspectable.
template <class... Interfaces>
class Object : public Interfaces... {
public:
    // The fold tries the interfaces in order, and a match stops the later ones through `!*object`.
    // The cast to the matching base matters because each base has its own vtable pointer: plain
    // `this` would be wrong for the second interface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        ((!*object && abi::same_guid(iid, Interfaces::iid)
              ? (*object = static_cast<Interfaces*>(this))
              : nullptr),
         ...);
        // Each base contains these shared interfaces, so the answer is pinned to the first one.
        // COM requires that asking one object for IUnknown gives the same pointer whichever
        // interface was asked.
        if (!*object &&
            (abi::same_guid(iid, unknown_iid) || abi::same_guid(iid, abi::inspectable_iid) ||
             abi::same_guid(iid, abi::agile_object_iid))) {
            *object = static_cast<First*>(this);
        }
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decision uses the value this decrement returned. Reading the counter again would be
        // a race, because another thread may drop the last reference and delete the object in
        // between.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
        if (!count || !iids) return E_POINTER;
        *count = 0;
        *iids = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
        if (!level) return E_POINTER;
        *level = BaseTrust;
        return S_OK;
    }

    // The references held now, for tests of who holds what.
    ULONG reference_count() const { return references_; }

protected:
    // Virtual, so that `delete this` in Release runs the destructor of the derived class and its
    // members let go of what they hold.
    virtual ~Object() = default;

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    std::atomic<ULONG> references_{1};
};

// The items are fixed at construction and not changed afterwards, so the methods read them without
// a lock. The view holds a reference to each item for as long as it lives.
template <class T>
class VectorView final : public Object<abi::IVectorView<T>> {
public:
    using Item = std::remove_pointer_t<typename T::abi>;
    explicit VectorView(std::vector<Ref<Item>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, Item** item) override {
        if (!item) return E_POINTER;
        // With three items, indexes 0 to 2 are valid; index 3 gives out_of_bounds and leaves
        // `*item` untouched.
        if (index >= items_.size()) return out_of_bounds;
        items_[index].copy_to(item);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
        if (!size) return E_POINTER;
        *size = static_cast<UINT32>(items_.size());
        return S_OK;
    }

private:
    std::vector<Ref<Item>> items_;
};

}  // namespace gustwick::sim::winrt
