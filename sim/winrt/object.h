// The simulated runtime's COM plumbing: owned references, a reference-counted
// object base, asynchronous operations and read-only vectors. Built on the
// shared ABI declarations only.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gustwick/platform/winrt/abi.h"
#include "sim/winrt/dispatcher.h"

namespace gustwick::sim::winrt {

namespace abi = gustwick::platform::winrt;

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

// An owned reference.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    static Ref adopt(T* pointer) {
        Ref ref;
        ref.pointer_ = pointer;
        return ref;
    }
    static Ref share(T* pointer) {
        if (pointer) pointer->AddRef();
        return adopt(pointer);
    }
    Ref(const Ref& other) : pointer_(other.pointer_) {
        if (pointer_) pointer_->AddRef();
    }
    Ref(Ref&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& other) : pointer_(other.get()) {
        if (pointer_) pointer_->AddRef();
    }
    Ref& operator=(Ref other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (T* pointer = std::exchange(pointer_, nullptr)) pointer->Release();
    }
    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    T& operator*() const { return *pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // Hands out a reference of its own through an [out] parameter.
    template <class I>
    void copy_to(I** out) const {
        *out = pointer_;
        if (pointer_) pointer_->AddRef();
    }

private:
    T* pointer_ = nullptr;
};

template <class T, class... Arguments>
Ref<T> make(Arguments&&... arguments) {
    return Ref<T>::adopt(new T(std::forward<Arguments>(arguments)...));
}

// Answers IUnknown, IInspectable, IAgileObject and each of `Interfaces`;
// the first of them must derive from IInspectable.
template <class... Interfaces>
class Object : public Interfaces... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        ((!*object && abi::same_guid(iid, Interfaces::iid)
              ? (*object = static_cast<Interfaces*>(this))
              : nullptr),
         ...);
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

protected:
    virtual ~Object() = default;

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    std::atomic<ULONG> references_{1};
};

inline constexpr HRESULT illegal_state_change = static_cast<HRESULT>(0x8000000D);

// How an operation answers the calls that Windows answers in more than one way.
struct OperationManners {
    // A completion handler set after the end is called before put_Completed
    // returns (as documented); false: later, on the dispatcher.
    bool late_handler_at_once = true;
    bool cancel_ignored = false;               // Cancel changes nothing
    bool close_refused_while_started = false;  // Close fails while running
};

// An asynchronous operation that the simulated runtime completes on its
// dispatcher, where its completion handler runs too.
template <class T>
class Operation final : public Object<abi::IAsyncOperation<T>, abi::IAsyncInfo> {
public:
    using Result = typename T::abi;
    using Handler = abi::IAsyncOperationCompletedHandler<T>;
    // Called when the caller closes the operation, with whether a
    // completion handler was still set.
    using OnClose = std::function<void(bool handler_was_set)>;

    Operation(Dispatcher& dispatcher, OnClose on_close, OperationManners manners = {})
        : dispatcher_(dispatcher), on_close_(std::move(on_close)), manners_(manners) {}
    ~Operation() override { release_result(); }

    // On the dispatcher: finishes the operation unless it was cancelled.
    void complete(abi::AsyncStatus status, Result result = {}, HRESULT error = S_OK) {
        Ref<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            if (status_ != abi::AsyncStatus::started) return;
            status_ = status;
            release_result();
            result_ = result;
            if constexpr (std::is_pointer_v<Result>) {
                if (result_) result_->AddRef();
            }
            error_ = error;
            handler = handler_;
        }
        if (handler) handler->Invoke(this, status);
    }

    HRESULT STDMETHODCALLTYPE put_Completed(Handler* handler) override {
        if (!handler) return E_POINTER;
        abi::AsyncStatus status;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return illegal_method_call;
            if (handler_) return illegal_delegate_assignment;
            handler_ = Ref<Handler>::share(handler);
            status = status_;
        }
        if (status != abi::AsyncStatus::started && manners_.late_handler_at_once) {
            handler->Invoke(this, status);
        } else if (status != abi::AsyncStatus::started) {
            Ref<Operation> self = Ref<Operation>::share(this);
            Ref<Handler> late = Ref<Handler>::share(handler);
            dispatcher_.post([self, late, status] { late->Invoke(self.get(), status); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Completed(Handler** handler) override {
        if (!handler) return E_POINTER;
        std::lock_guard lock(mutex_);
        handler_.copy_to(handler);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResults(Result* results) override {
        if (!results) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (status_ == abi::AsyncStatus::error) return error_;
        if (status_ != abi::AsyncStatus::completed) return illegal_method_call;
        *results = result_;
        if constexpr (std::is_pointer_v<Result>) {
            if (result_) result_->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
        if (!id) return E_POINTER;
        *id = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Status(abi::AsyncStatus* status) override {
        if (!status) return E_POINTER;
        std::lock_guard lock(mutex_);
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) override {
        if (!error) return E_POINTER;
        std::lock_guard lock(mutex_);
        *error = error_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override {
        Ref<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            if (status_ != abi::AsyncStatus::started || manners_.cancel_ignored) return S_OK;
            status_ = abi::AsyncStatus::canceled;
            error_ = HRESULT_FROM_WIN32(ERROR_CANCELLED);
            handler = handler_;
        }
        if (handler) {
            Ref<Operation> self = Ref<Operation>::share(this);
            dispatcher_.post(
                [self, handler] { handler->Invoke(self.get(), abi::AsyncStatus::canceled); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        bool had_handler = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return S_OK;
            if (status_ == abi::AsyncStatus::started && manners_.close_refused_while_started) {
                return illegal_state_change;
            }
            closed_ = true;
            had_handler = static_cast<bool>(handler_);
            handler_.reset();
        }
        if (on_close_) on_close_(had_handler);
        return S_OK;
    }

private:
    void release_result() {
        if constexpr (std::is_pointer_v<Result>) {
            if (result_) std::exchange(result_, nullptr)->Release();
        }
    }

    Dispatcher& dispatcher_;
    OnClose on_close_;
    OperationManners manners_;
    std::mutex mutex_;
    Ref<Handler> handler_;
    abi::AsyncStatus status_ = abi::AsyncStatus::started;
    Result result_{};
    HRESULT error_ = S_OK;
    bool closed_ = false;
};

template <class T>
class VectorView final : public Object<abi::IVectorView<T>> {
public:
    using Item = std::remove_pointer_t<typename T::abi>;
    explicit VectorView(std::vector<Ref<Item>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, Item** item) override {
        if (!item) return E_POINTER;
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
