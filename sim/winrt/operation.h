// An asynchronous operation of the simulated runtime, completed on its
// dispatcher.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "sim/winrt/dispatcher.h"
#include "sim/winrt/object.h"

namespace gustwick::sim::winrt {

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

    // What the caller did with it: asked to cancel (even where Cancel is
    // ignored), closed it, and whether a completion handler is still set.
    bool cancel_asked() const { return cancel_asked_; }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool has_handler() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(handler_);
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
        cancel_asked_ = true;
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
    mutable std::mutex mutex_;
    Ref<Handler> handler_;
    abi::AsyncStatus status_ = abi::AsyncStatus::started;
    Result result_{};
    HRESULT error_ = S_OK;
    bool closed_ = false;
    std::atomic<bool> cancel_asked_{false};
};

}  // namespace gustwick::sim::winrt
