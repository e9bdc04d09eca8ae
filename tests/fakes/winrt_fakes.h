// A GATT device driven by the facility's test, built on the same ABI
// declarations as the facility (gustwick/platform/winrt/abi.h), so that wine
// runs the facility's side of every interface it uses: reference counting,
// QueryInterface, delegates and events.
//
// They are made of the simulated runtime's objects (sim/winrt: the object
// template, the per-interface stubs, buffers, operations, GATT results and
// event arguments); they add only what the test drives or watches.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <winstring.h>

#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"
#include "sim/winrt/call_log.h"
#include "sim/winrt/dispatcher.h"
#include "sim/winrt/event_args.h"
#include "sim/winrt/factories.h"
#include "sim/winrt/gatt_result.h"
#include "sim/winrt/object.h"
#include "sim/winrt/operation.h"
#include "sim/winrt/stubs.h"

namespace gustwick::platform::winrt::testing {

using sim::winrt::CallLog;
using sim::winrt::CharacteristicsResult;
using sim::winrt::Dispatcher;
using sim::winrt::make;
using sim::winrt::Object;
using sim::winrt::ServicesResult;
using sim::winrt::SessionStatusArgs;
using sim::winrt::ValueChangedArgs;
using sim::winrt::VectorView;
namespace stubs = sim::winrt::stubs;

// An operation of the simulated runtime that has completed with `result`
// already.
template <class T>
ComRef<IAsyncOperation<T>> completed(Dispatcher& dispatcher, typename T::abi result) {
    // The operation is completed before the caller receives it, so a fake's asynchronous method
    // has its outcome settled when it returns, and the test has no pending operation to finish.
    auto operation = make<sim::winrt::Operation<T>>(dispatcher, nullptr);
    operation->complete(AsyncStatus::completed, result);
    return operation;
}

// Records the calls made on it in the shared log and answers them from the public status fields.
// It has room for one ValueChanged handler, which notify() calls directly. What is written to the
// configuration descriptor is logged but not remembered, so notify() delivers whether or not
// notifications were turned on.
class FakeCharacteristic final : public Object<stubs::GattCharacteristic> {
public:
    // The uuid is plain 36-character text without braces: the log entries cut four digits out of
    // it, and FakeService compares it as text with the UUID looked up. The dispatcher is kept by
    // reference and must outlive this object.
    FakeCharacteristic(Dispatcher& dispatcher, std::shared_ptr<CallLog> log, std::string uuid,
                       std::uint32_t properties)
        : dispatcher_(dispatcher),
          log_(std::move(log)),
          uuid_text_(std::move(uuid)),
          properties_(properties) {}

    // A notification, raised as the runtime raises it (any thread).
    void notify(const std::vector<BYTE>& bytes) {
        // The handler is copied under the lock and invoked after it is released. A handler that
        // removes itself takes the same non-recursive mutex and would otherwise deadlock. The
        // copied reference also keeps the delegate alive if another thread removes it meanwhile,
        // so a notification already under way can still arrive after remove_ValueChanged has
        // returned.
        ComRef<ValueChangedHandler> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        auto args = make<ValueChangedArgs>(sim::winrt::make_buffer(bytes));
        // Without a registered handler the notification is lost; nothing queues it for a later
        // one.
        if (handler) handler->Invoke(this, args.get());
    }
    const std::string& uuid() const { return uuid_text_; }

    // Reported as the outcome of the operation; the call that starts the write still returns S_OK.
    // The same holds for cccd_status.
    GattCommunicationStatus write_status = GattCommunicationStatus::success;
    GattCommunicationStatus cccd_status = GattCommunicationStatus::success;
    // A failure here is returned by the getter itself, which then leaves the caller's value
    // untouched.
    HRESULT properties_result = S_OK;

    HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(std::uint32_t* value) override {
        if (FAILED(properties_result)) return properties_result;
        *value = properties_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
        *value = guid(uuid_text_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(IBuffer* value, GattWriteOption option,
                                                        StatusOperation** operation) override {
        // Characters 4 to 7 are the short form of a UUID: "0000fff1-0000-1000-8000-00805f9b34fb"
        // gives "fff1". Writing the bytes 0x1f 0x05 to it with response is logged as "write fff1
        // 1f05 with response".
        std::string call = "write " + uuid_text_.substr(4, 4) + " ";
        constexpr char digits[] = "0123456789abcdef";
        for (const std::uint8_t byte : sim::winrt::bytes_of(value)) {
            call.push_back(digits[byte >> 4]);
            call.push_back(digits[byte & 0xF]);
        }
        call += option == GattWriteOption::with_response ? " with response" : " without response";
        // Logged before the status is looked at, so a write that is set to fail appears in the log
        // too.
        log_->add(std::move(call));
        completed<GattCommunicationStatusType>(dispatcher_, write_status).copy_to(operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
        CccdValue value, StatusOperation** operation) override {
        // Any value other than notify and indicate is logged as "none".
        log_->add("cccd " + uuid_text_.substr(4, 4) +
                  (value == CccdValue::notify     ? " notify"
                   : value == CccdValue::indicate ? " indicate"
                                                  : " none"));
        completed<GattCommunicationStatusType>(dispatcher_, cccd_status).copy_to(operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueChangedHandler* handler,
                                               EventRegistrationToken* token) override {
        log_->add("add_ValueChanged " + uuid_text_.substr(4, 4));
        std::lock_guard lock(mutex_);
        // A second registration replaces the first instead of adding to it.
        handler_ = ComRef<ValueChangedHandler>::share(handler);
        // A fixed token, which the removal writes to the log: a test can expect
        // "remove_ValueChanged fff1 7". FakeSession hands out 9, so passing one object's token to
        // the other shows up.
        token->value = 7;
        return S_OK;
    }
    // The token is logged but not checked: any value removes the handler, and removing with none
    // registered also succeeds.
    HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
        log_->add("remove_ValueChanged " + uuid_text_.substr(4, 4) + " " +
                  std::to_string(token.value));
        std::lock_guard lock(mutex_);
        handler_.reset();
        return S_OK;
    }

private:
    Dispatcher& dispatcher_;
    std::shared_ptr<CallLog> log_;
    std::string uuid_text_;
    std::uint32_t properties_;
    // Guards handler_, which notify() may read on one thread while the facility adds or removes it
    // on another.
    std::mutex mutex_;
    ComRef<ValueChangedHandler> handler_;
};

// Active from the start; drop() makes it Closed.
class FakeSession final : public Object<stubs::GattSession, IClosable> {
public:
    explicit FakeSession(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    // The link goes: SessionStatus Closed and the event, raised on the
    // calling thread as the runtime raises it on its own.
    void drop() {
        // The status changes in the same locked step that copies the handler, and before the event
        // is raised, so a handler that asks get_SessionStatus reads closed. It can ask, or remove
        // itself, because the lock is free again by then. A second drop() raises the event again.
        ComRef<StatusChangedHandler> handler;
        {
            std::lock_guard lock(mutex_);
            status_ = GattSessionStatus::closed;
            handler = handler_;
        }
        if (handler) {
            handler->Invoke(this, make<SessionStatusArgs>(GattSessionStatus::closed).get());
        }
    }

    // Recorded for the test and without effect on the status.
    HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override {
        log_->add(value ? "MaintainConnection on" : "MaintainConnection off");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SessionStatus(GattSessionStatus* value) override {
        std::lock_guard lock(mutex_);
        *value = status_;
        return S_OK;
    }
    // Registering does not report the present state: a handler added after drop() hears nothing of
    // it, and get_SessionStatus is the way to learn that the link has gone.
    HRESULT STDMETHODCALLTYPE add_SessionStatusChanged(StatusChangedHandler* handler,
                                                       EventRegistrationToken* token) override {
        log_->add("add_SessionStatusChanged");
        std::lock_guard lock(mutex_);
        handler_ = ComRef<StatusChangedHandler>::share(handler);
        token->value = 9;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_SessionStatusChanged(EventRegistrationToken token) override {
        log_->add("remove_SessionStatusChanged " + std::to_string(token.value));
        std::lock_guard lock(mutex_);
        handler_.reset();
        return S_OK;
    }
    // Leaves the status and the handler as they are and raises no event, so a drop() after Close
    // still reaches a handler that was not removed.
    HRESULT STDMETHODCALLTYPE Close() override {
        log_->add("session Close");
        return S_OK;
    }

private:
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    GattSessionStatus status_ = GattSessionStatus::active;
    ComRef<StatusChangedHandler> handler_;
};

// Answers characteristic lookups from a fixed list and hands out the session it was given. Lookups
// can fail in two ways: the call returns a failed HRESULT and no operation, or the operation
// completes with a result that carries a status other than success.
class FakeService final : public Object<IGattDeviceService, stubs::GattDeviceService3, IClosable> {
public:
    // The name serves as the prefix of this service's log entries, which tells several services in
    // one log apart.
    FakeService(Dispatcher& dispatcher, std::shared_ptr<CallLog> log, std::string name,
                std::vector<ComRef<FakeCharacteristic>> characteristics,
                ComRef<FakeSession> session)
        : dispatcher_(dispatcher),
          log_(std::move(log)),
          name_(std::move(name)),
          characteristics_(std::move(characteristics)),
          session_(std::move(session)) {}

    GattCommunicationStatus characteristics_status = GattCommunicationStatus::success;
    HRESULT characteristics_result = S_OK;  // a failure of the lookup call itself
    int unreachable_lookups = 0;            // this many lookups answer Unreachable first

    // The caller receives a reference of its own, as COM requires of an interface returned through
    // a pointer, hence the AddRef. The service must have been built with a session, since a null
    // one would be dereferenced here.
    HRESULT STDMETHODCALLTYPE get_Session(IGattSession** value) override {
        *value = session_.get();
        (*value)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
        GUID uuid, CacheMode mode,
        IAsyncOperation<GattCharacteristicsResult>** operation) override {
        // Skips the opening brace and takes the 36 characters of the UUID, 32 digits and 4
        // hyphens, which is the form uuid() returns.
        const std::string wanted = guid_signature(uuid).substr(1, 36);
        log_->add(name_ + " characteristics " + wanted.substr(4, 4) +
                  (mode == CacheMode::uncached ? " uncached" : " cached"));
        // Comes after the log entry, so the refused lookup is still recorded, and before the
        // countdown, so it uses up none of unreachable_lookups.
        if (FAILED(characteristics_result)) return characteristics_result;
        std::vector<ComRef<IGattCharacteristic>> found;
        for (const auto& characteristic : characteristics_) {
            // No match is not an error: the result then holds an empty list under the same status.
            if (characteristic->uuid() == wanted) found.emplace_back(characteristic);
        }
        // With unreachable_lookups at 2, the first two lookups answer unreachable and leave 1 and
        // then 0; the third answers characteristics_status. The characteristics found go into the
        // result in either case.
        const auto status = unreachable_lookups > 0
                                ? (--unreachable_lookups, GattCommunicationStatus::unreachable)
                                : characteristics_status;
        auto result = make<CharacteristicsResult>(status, std::move(found));
        completed<GattCharacteristicsResult>(dispatcher_, result.get()).copy_to(operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        log_->add(name_ + " Close");
        return S_OK;
    }

private:
    Dispatcher& dispatcher_;
    std::shared_ptr<CallLog> log_;
    std::string name_;
    std::vector<ComRef<FakeCharacteristic>> characteristics_;
    ComRef<FakeSession> session_;
};

// Hands out the same service objects at each lookup, so settings and countdowns on a FakeService
// carry over when the facility looks the services up again.
class FakeDevice final
    : public Object<stubs::BluetoothLEDevice, stubs::BluetoothLEDevice3, IClosable> {
public:
    FakeDevice(Dispatcher& dispatcher, std::shared_ptr<CallLog> log,
               std::vector<ComRef<FakeService>> services)
        : dispatcher_(dispatcher), log_(std::move(log)), services_(std::move(services)) {}

    GattCommunicationStatus services_status = GattCommunicationStatus::success;
    int unreachable_lookups = 0;  // this many lookups answer Unreachable first

    HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
        CacheMode mode, IAsyncOperation<GattDeviceServicesResult>** operation) override {
        log_->add(mode == CacheMode::uncached ? "GetGattServices uncached"
                                              : "GetGattServices cached");
        std::vector<ComRef<IGattDeviceService>> services;
        // Copies the references as interface pointers into a new list, because the result takes
        // its list over while services_ has to serve later lookups.
        for (const auto& service : services_) services.emplace_back(service);
        // Counts down as in FakeService, but on the device's own counter, independent of those of
        // its services.
        const auto status = unreachable_lookups > 0
                                ? (--unreachable_lookups, GattCommunicationStatus::unreachable)
                                : services_status;
        auto result = make<ServicesResult>(status, std::move(services));
        completed<GattDeviceServicesResult>(dispatcher_, result.get()).copy_to(operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        log_->add("device Close");
        // An empty std::function would throw when called, so the hook is optional. It runs before
        // Close returns, which lets a test act in the middle of the facility's closing.
        if (on_close) on_close();
        return S_OK;
    }

    std::function<void()> on_close;  // after the call is logged, on the caller's thread

private:
    Dispatcher& dispatcher_;
    std::shared_ptr<CallLog> log_;
    std::vector<ComRef<FakeService>> services_;
};

// The entry point to the fakes: from the device it returns, the facility reaches the services, and
// from those the characteristics and the session.
class FakeDeviceStatics final : public Object<stubs::BluetoothLEDeviceStatics> {
public:
    FakeDeviceStatics(Dispatcher& dispatcher, std::shared_ptr<CallLog> log,
                      ComRef<FakeDevice> device)
        : dispatcher_(dispatcher), log_(std::move(log)), device_(std::move(device)) {}
    HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(
        UINT64 address, IAsyncOperation<BluetoothLEDevice>** operation) override {
        // The address is logged in decimal, so 0xFF appears as 255. It does not select anything:
        // the one device is returned for whatever address is asked.
        log_->add("FromBluetoothAddressAsync " + std::to_string(address));
        completed<BluetoothLEDevice>(dispatcher_, device_.get()).copy_to(operation);
        return S_OK;
    }

private:
    Dispatcher& dispatcher_;
    std::shared_ptr<CallLog> log_;
    ComRef<FakeDevice> device_;
};

}  // namespace gustwick::platform::winrt::testing
