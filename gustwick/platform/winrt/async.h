// Waiting for a Windows Runtime asynchronous operation on the device cycle's
// thread: the completion is handed over through the event queue, so the
// facility's other events (advertisements, notifications) keep being
// dispatched while the operation runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"
#include "gustwick/platform/winrt/event_queue.h"

namespace gustwick::platform::winrt {

// Throws BleFailure "<what> failed (HRESULT 0x...: meaning)" when `result` is a failure.
void check(HRESULT result, const std::string& what);

// Waits up to `limit` for `operation` and returns its results: an owned
// reference for an object result, the value for an enumeration. A failed or
// cancelled operation, or one still running at `limit` (which is then
// cancelled and closed), is a BleFailure that names `what`. A stop (see
// Stopped) during the wait cancels and closes it too, and leaves with Stopped.
template <class T>
auto await_result(const std::shared_ptr<EventQueue>& events,
                  const ComRef<IAsyncOperation<T>>& operation, std::chrono::milliseconds limit,
                  const std::string& what) {
    if (!operation) throw BleFailure(what + " failed (no operation)");
    auto outcome = std::make_shared<std::optional<AsyncStatus>>();
    auto handler = CompletedDelegate<T>::make(
        [events, outcome](IAsyncOperation<T>* /*operation*/, AsyncStatus status) {
            events->post([outcome, status] { *outcome = status; });
        });
    check(operation->put_Completed(handler.get()), what);
    bool done = false;
    try {
        done = events->run_until([&outcome] { return outcome->has_value(); },
                                 EventQueue::Clock::now() + limit);
    } catch (const Stopped&) {
        // The program stops: the operation is abandoned as a timed-out one is.
        if (const auto info = operation.template as<IAsyncInfo>()) {
            info->Cancel();
            info->Close();
        }
        throw;
    }
    const auto info = operation.template as<IAsyncInfo>();
    if (!done) {
        // Cancel, and Close so that the operation lets go of the handler
        // (and what it holds) even if it never completes.
        if (info) {
            info->Cancel();
            info->Close();
        }
        throw BleFailure(what + " timed out");
    }
    if (**outcome != AsyncStatus::completed) {
        HRESULT error = E_FAIL;
        if (info) info->get_ErrorCode(&error);
        if (**outcome == AsyncStatus::canceled) throw BleFailure(what + " was cancelled");
        throw BleFailure(what + " failed (" + hresult_description(error) + ")");
    }
    typename T::abi result{};
    check(operation->GetResults(&result), what);
    if constexpr (std::is_pointer_v<typename T::abi>) {
        return ComRef<std::remove_pointer_t<typename T::abi>>::adopt(result);
    } else {
        return result;
    }
}

}  // namespace gustwick::platform::winrt
