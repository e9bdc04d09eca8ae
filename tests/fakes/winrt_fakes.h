// Fake Windows Runtime objects for the tests, built on the same ABI
// declarations as the facility (gustwick/platform/winrt/abi.h), so that wine runs the
// facility's side of every interface it uses: reference counting,
// QueryInterface, delegates, buffers and asynchronous operations.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <winstring.h>

#include "gustwick/platform/winrt/abi.h"
#include "gustwick/platform/winrt/com.h"

namespace gustwick::platform::winrt::testing {

// A reference-counted object that answers IUnknown, IInspectable and each of
// `Interfaces` (at least one of which derives from IInspectable).
template <class... Interfaces>
class Fake : public Interfaces... {
public:
    // Tries the interfaces in their template order and stops at the first match. The static_cast
    // matters: each base sits at its own offset in the object, so the pointer handed out has to be
    // that base's and not simply this. On success the caller owns one new reference; on
    // E_NOINTERFACE the out pointer is null and the count is unchanged.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        ((!*object && same_guid(iid, Interfaces::iid) ? (*object = static_cast<Interfaces*>(this))
                                                      : nullptr),
         ...);
        // IUnknown and IInspectable are answered with the first interface whichever pointer was
        // asked, which keeps COM's identity rule: two IUnknown pointers are equal when the object
        // is the same. The first template argument should therefore be one that derives from
        // IInspectable, as FakeBuffer does by listing IBuffer first.
        if (!*object && (same_guid(iid, IID_IUnknown) || same_guid(iid, inspectable_iid))) {
            *object = static_cast<FirstInterface*>(this);
        }
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the object may be gone after the delete, and no
        // member may be read then. The decrement is atomic, so just one of several releasing
        // threads sees zero.
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

    // Starts at one, the creator's own reference, which make_fake takes over. It is public, so a
    // test can compare the count before and after a call.
    std::atomic<ULONG> references{1};

protected:
    // Virtual, so that the delete in Release() runs the derived fake's destructor, and protected,
    // so that a fake is not deleted through this base from outside.
    virtual ~Fake() = default;

private:
    using FirstInterface = std::tuple_element_t<0, std::tuple<Interfaces...>>;
};

// An owned reference to a new fake, which starts with one reference.
template <class F, class... Arguments>
ComRef<F> make_fake(Arguments&&... arguments) {
    // adopt takes over the reference the object was born with; adding another one here would leave
    // the count at two and the fake would never be destroyed.
    return ComRef<F>::adopt(new F(std::forward<Arguments>(arguments)...));
}

// A buffer with its own bytes.
class FakeBuffer final : public Fake<IBuffer, IBufferByteAccess> {
public:
    // The capacity is the size of the zero-filled vector, while the length in use starts at 0.
    // Passing false for byte_access gives a buffer whose bytes cannot be reached, to exercise the
    // caller's handling of that failure.
    explicit FakeBuffer(std::uint32_t capacity, bool byte_access = true)
        : bytes(capacity), byte_access_(byte_access) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        // Hides just this one interface; every other query still goes through the base, so the
        // object remains a working IBuffer.
        if (!byte_access_ && same_guid(iid, IBufferByteAccess::iid)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return Fake::QueryInterface(iid, object);
    }
    HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override {
        *value = static_cast<UINT32>(bytes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override {
        *value = length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) override {
        // The length may reach the capacity but not pass it: with 4 bytes, 4 is accepted, while 5
        // returns E_INVALIDARG and keeps the old length.
        if (value > bytes.size()) return E_INVALIDARG;
        length = value;
        return S_OK;
    }
    // Hands out a pointer into the vector without a reference of its own. It is good only while
    // the buffer lives and the vector is neither resized nor replaced.
    HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override {
        *value = bytes.data();
        return S_OK;
    }

    std::vector<BYTE> bytes;
    UINT32 length = 0;

private:
    bool byte_access_;
};

// An operation completed by the test (from any thread) with complete().
template <class T>
class FakeAsyncOperation final : public Fake<IAsyncOperation<T>, IAsyncInfo> {
public:
    using Result = typename T::abi;

    // Gives back the reference that complete() took on an object result. Results that are plain
    // values, such as a status, need nothing.
    ~FakeAsyncOperation() override {
        if constexpr (std::is_pointer_v<Result>) {
            if (result_) result_->Release();
        }
    }

    // Runs the registered handler, as the runtime does on its own thread.
    // Keeps a reference to an object result.
    void complete(AsyncStatus status, Result result = {}, HRESULT error = S_OK) {
        // The handler is copied under the lock and invoked after it is released. A handler
        // normally calls GetResults() or Close() on this same operation, and both take the mutex,
        // which is not recursive, so invoking it under the lock would deadlock. The copy also
        // keeps the handler alive if Close() drops the stored one meanwhile.
        ComRef<IAsyncOperationCompletedHandler<T>> handler;
        {
            std::lock_guard lock(mutex_);
            status_ = status;
            if constexpr (std::is_pointer_v<Result>) {
                // The new result gains its reference before the old one loses its own, so
                // completing twice with the same object cannot destroy it in between.
                if (result) result->AddRef();
                if (result_) result_->Release();
            }
            result_ = result;
            error_ = error;
            handler = handler_;
        }
        if (handler) handler->Invoke(this, status);
    }
    bool cancelled() const { return cancelled_; }
    bool closed() const { return closed_; }
    bool has_handler() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(handler_);
    }

    // As the runtime does: a handler set on a finished operation runs at once.
    HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler<T>* handler) override {
        // Storing the handler and reading the status under one lock settles the race with
        // complete(). If complete() comes first, it finds no handler and the finished status is
        // seen here; if this comes first, the status is still started and complete() finds the
        // handler. Either way one completion runs the handler once, on the thread that came
        // second.
        AsyncStatus status;
        {
            std::lock_guard lock(mutex_);
            handler_ = ComRef<IAsyncOperationCompletedHandler<T>>::share(handler);
            status = status_;
        }
        if (status != AsyncStatus::started && handler) handler->Invoke(this, status);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler<T>** handler) override {
        std::lock_guard lock(mutex_);
        *handler = handler_.get();
        if (*handler) (*handler)->AddRef();
        return S_OK;
    }
    // Fails with E_FAIL and leaves the out value alone unless the status is completed, so a
    // started, cancelled or failed operation has no result to give. An object result is handed out
    // with a reference for the caller while the operation keeps its own, so repeated calls work.
    HRESULT STDMETHODCALLTYPE GetResults(Result* results) override {
        std::lock_guard lock(mutex_);
        if (status_ != AsyncStatus::completed) return E_FAIL;
        *results = result_;
        if constexpr (std::is_pointer_v<Result>) {
            if (result_) result_->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
        *id = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
        std::lock_guard lock(mutex_);
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) override {
        std::lock_guard lock(mutex_);
        *error = error_;
        return S_OK;
    }
    // Only notes the request. The status stays as it was and no handler runs, so a test that wants
    // the cancellation to take effect must call complete() with the status it needs.
    HRESULT STDMETHODCALLTYPE Cancel() override {
        cancelled_ = true;
        return S_OK;
    }
    // As the runtime does: a closed operation lets go of its handler.
    HRESULT STDMETHODCALLTYPE Close() override {
        closed_ = true;
        std::lock_guard lock(mutex_);
        // Dropping the handler also breaks a reference cycle when the handler itself holds the
        // operation. Status and result are left in place.
        handler_.reset();
        return S_OK;
    }

private:
    std::mutex mutex_;
    ComRef<IAsyncOperationCompletedHandler<T>> handler_;
    AsyncStatus status_ = AsyncStatus::started;
    // For object types this is a raw pointer whose reference is counted by hand in complete() and
    // the destructor, because the same member has to hold plain values for other types.
    Result result_{};
    HRESULT error_ = S_OK;
    // Atomic, since cancelled() and closed() read the two flags without the mutex, possibly while
    // another thread makes the call.
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> closed_{false};
};

class FakeAdvertisement final : public Fake<IBluetoothLEAdvertisement> {
public:
    explicit FakeAdvertisement(std::wstring name) : name_(std::move(name)) {}
    // Success with a null object: the advertisement carries no flags, which differs from the call
    // failing.
    HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** value) override {
        *value = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Flags(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
        // Creates a new string for each call, which the caller must delete. The length is passed
        // explicitly, and an empty name gives a null HSTRING with S_OK, the Windows Runtime's form
        // of an empty string.
        return WindowsCreateString(name_.data(), static_cast<UINT32>(name_.size()), value);
    }

private:
    std::wstring name_;
};

class FakeReceivedArgs final : public Fake<IBluetoothLEAdvertisementReceivedEventArgs> {
public:
    // Wraps the name in an advertisement object once, so repeated get_Advertisement() calls hand
    // out the same object, each time with a new reference.
    FakeReceivedArgs(UINT64 address, std::wstring name, INT16 rssi)
        : address_(address),
          rssi_(rssi),
          advertisement_(make_fake<FakeAdvertisement>(std::move(name))) {}
    HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
        *value = rssi_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
        *value = address_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AdvertisementType(std::int32_t* value) override {
        *value = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Timestamp(DateTime* value) override {
        value->universal_time = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Advertisement(IBluetoothLEAdvertisement** value) override {
        *value = advertisement_.get();
        (*value)->AddRef();
        return S_OK;
    }

private:
    UINT64 address_;
    INT16 rssi_;
    ComRef<FakeAdvertisement> advertisement_;
};

class FakeStoppedArgs final : public Fake<IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
public:
    explicit FakeStoppedArgs(BluetoothError error) : error_(error) {}
    HRESULT STDMETHODCALLTYPE get_Error(BluetoothError* value) override {
        *value = error_;
        return S_OK;
    }

private:
    BluetoothError error_;
};

// A watcher driven by the test: receive() and stop_on_its_own() raise its
// events as the runtime would, on the calling (test) thread.
class FakeWatcher final : public Fake<IBluetoothLEAdvertisementWatcher> {
public:
    // Delivers whatever the watcher's status is, so a test can also raise an event before Start()
    // or after Stop(). Without a registered handler the advertisement is dropped. The local
    // reference keeps the arguments alive during Invoke; a handler that wants them longer must
    // take its own.
    void receive(UINT64 address, std::wstring name, INT16 rssi = -60) {
        auto args = make_fake<FakeReceivedArgs>(address, std::move(name), rssi);
        if (auto handler = received_handler()) handler->Invoke(this, args.get());
    }
    void stop_on_its_own(BluetoothError error) {
        {
            std::lock_guard lock(mutex_);
            // The status changes before the event is raised, so a handler that asks for it sees
            // aborted. The block ends first because stopped_handler() and get_Status() lock the
            // same mutex.
            status = WatcherStatus::aborted;
        }
        auto args = make_fake<FakeStoppedArgs>(error);
        if (auto handler = stopped_handler()) handler->Invoke(this, args.get());
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // True while either handler is left, so false shows that both have been removed.
    bool has_handlers() {
        std::lock_guard lock(mutex_);
        return received_ || stopped_;
    }

    // Set the next two members before the watcher is in use by other threads. status_after_start
    // lets Start() succeed and still leave the watcher in another state, such as aborted; a
    // failing start_result makes Start() return that code and leave the status untouched.
    WatcherStatus status = WatcherStatus::created;
    WatcherStatus status_after_start = WatcherStatus::started;
    HRESULT start_result = S_OK;

    HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(TimeSpan*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Status(WatcherStatus* value) override {
        std::lock_guard lock(mutex_);
        *value = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ScanningMode(ScanningMode*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ScanningMode(ScanningMode value) override {
        // Every value other than active is logged as passive.
        record(value == ScanningMode::active ? "mode active" : "mode passive");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        // Logged before the failure check, so a refused start shows up in calls() too. record()
        // takes the mutex itself and so must run before the lock below.
        record("Start");
        if (FAILED(start_result)) return start_result;
        std::lock_guard lock(mutex_);
        status = status_after_start;
        return S_OK;
    }
    // Changes the status without raising the Stopped event; a test that needs the event uses
    // stop_on_its_own().
    HRESULT STDMETHODCALLTYPE Stop() override {
        record("Stop");
        std::lock_guard lock(mutex_);
        status = WatcherStatus::stopped;
        return S_OK;
    }
    // Holds one handler at a time, and a second registration replaces the first. The token is 1
    // here and 2 in add_Stopped(), so the logged removal shows whether the caller passed back the
    // right one: "remove_Received 1" is a match.
    HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler,
                                           EventRegistrationToken* token) override {
        record("add_Received");
        std::lock_guard lock(mutex_);
        received_ = ComRef<ReceivedHandler>::share(handler);
        token->value = 1;
        return S_OK;
    }
    // The token is logged but not compared, so the handler goes whatever value is passed; checking
    // it is left to the test's look at calls().
    HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) override {
        record("remove_Received " + std::to_string(token.value));
        std::lock_guard lock(mutex_);
        received_.reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler* handler,
                                          EventRegistrationToken* token) override {
        record("add_Stopped");
        std::lock_guard lock(mutex_);
        stopped_ = ComRef<StoppedHandler>::share(handler);
        token->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) override {
        record("remove_Stopped " + std::to_string(token.value));
        std::lock_guard lock(mutex_);
        stopped_.reset();
        return S_OK;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a counted copy taken under the lock. The caller invokes it unlocked, so the handler
    // may remove itself or stop the watcher from inside the event.
    ComRef<ReceivedHandler> received_handler() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    ComRef<StoppedHandler> stopped_handler() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    ComRef<ReceivedHandler> received_;
    ComRef<StoppedHandler> stopped_;
};

// --- a fake GATT device -------------------------------------------------------

// The calls that the fakes below receive, in order, from any thread.
class CallLog {
public:
    // The fakes share one log through a shared_ptr, which puts calls on different objects into a
    // single sequence; that is how a test can check, say, that a handler was removed before the
    // session was closed.
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a snapshot, so the test can go through it while other threads still add calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Hands `object` out through an [out] parameter, with a reference of its own.
template <class I>
void hand_out(const ComRef<I>& object, I** out) {
    *out = object.get();
    // A null object is handed out as null, without a reference.
    if (*out) (*out)->AddRef();
}

// An operation that has completed with `result` already.
template <class T>
ComRef<IAsyncOperation<T>> completed(typename T::abi result) {
    // The operation is finished before the caller sees it, so a handler set later runs inside
    // put_Completed(), on the caller's own thread. complete() takes a reference on an object
    // result, so the raw pointer passed in need only stay valid during this call.
    auto operation = make_fake<FakeAsyncOperation<T>>();
    operation->complete(AsyncStatus::completed, result);
    return operation;
}

// Works for element types whose ABI form is a pointer; Item is what it points to. The view owns a
// reference to each element, and none may be null, because GetAt() adds a reference without a
// check.
template <class T>
class FakeVectorView final : public Fake<IVectorView<T>> {
public:
    using Item = std::remove_pointer_t<typename T::abi>;
    explicit FakeVectorView(std::vector<ComRef<Item>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, Item** item) override {
        // With two items, index 1 is the last one accepted and index 2 gives E_INVALIDARG.
        if (index >= items_.size()) return E_INVALIDARG;
        *item = items_[index].get();
        (*item)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
        *size = static_cast<UINT32>(items_.size());
        return S_OK;
    }

private:
    std::vector<ComRef<Item>> items_;
};

class FakeValueChangedArgs final : public Fake<IGattValueChangedEventArgs> {
public:
    explicit FakeValueChangedArgs(const std::vector<BYTE>& bytes)
        : buffer_(make_fake<FakeBuffer>(static_cast<std::uint32_t>(bytes.size()))) {
        // Replaces the zeroed bytes with a copy of equal size, so capacity and length both equal
        // the size of the notification. An empty notification gives an empty buffer rather than a
        // null one.
        buffer_->bytes = bytes;
        buffer_->length = static_cast<UINT32>(bytes.size());
    }
    HRESULT STDMETHODCALLTYPE get_CharacteristicValue(IBuffer** value) override {
        *value = buffer_.get();
        (*value)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Timestamp(DateTime*) override { return E_NOTIMPL; }

private:
    ComRef<FakeBuffer> buffer_;
};

class FakeCharacteristic final : public Fake<IGattCharacteristic> {
public:
    // The uuid must be the full hyphenated text spelt as guid_signature() spells it, since the
    // service compares the two as strings, letter case included. Log entries use its characters 4
    // to 7: "0000fff1-..." appears as "fff1".
    FakeCharacteristic(std::shared_ptr<CallLog> log, std::string uuid, std::uint32_t properties)
        : log_(std::move(log)), uuid_text_(std::move(uuid)), properties_(properties) {}

    // A notification, raised as the runtime raises it (any thread).
    void notify(const std::vector<BYTE>& bytes) {
        // Copied under the lock and invoked outside it, so the handler may call
        // remove_ValueChanged() from within the event. That removal does not stop a notification
        // whose handler has been copied already.
        ComRef<ValueChangedHandler> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        auto args = make_fake<FakeValueChangedArgs>(bytes);
        if (handler) handler->Invoke(this, args.get());
    }
    const std::string& uuid() const { return uuid_text_; }

    // These statuses travel inside the finished operation while the call itself returns S_OK, as
    // for a device that could not be reached. The write or configuration is logged even when its
    // status reports a failure. properties_result, in contrast, fails the call directly.
    GattCommunicationStatus write_status = GattCommunicationStatus::success;
    GattCommunicationStatus cccd_status = GattCommunicationStatus::success;
    HRESULT properties_result = S_OK;

    HRESULT STDMETHODCALLTYPE GetDescriptors(GUID, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(std::uint32_t* value) override {
        if (FAILED(properties_result)) return properties_result;
        *value = properties_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProtectionLevel(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ProtectionLevel(std::int32_t) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
        *value = guid(uuid_text_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(CacheMode, IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE WriteValueAsync(IBuffer*, StatusOperation**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(IBuffer* value, GattWriteOption option,
                                                        StatusOperation** operation) override {
        std::string call = "write " + uuid_text_.substr(4, 4) + " ";
        UINT32 length = 0;
        value->get_Length(&length);
        BYTE* data = nullptr;
        // The temporary interface reference ends with this statement, but the bytes stay valid
        // because the caller's reference keeps the buffer alive.
        if (auto access = ComRef<IBuffer>::share(value).as<IBufferByteAccess>())
            access->Buffer(&data);
        constexpr char digits[] = "0123456789abcdef";
        for (UINT32 i = 0; i < length; ++i) {
            // High half first, two digits for each byte: 0x0A and 0xFF written to fff1 with a
            // response are logged as "write fff1 0aff with response". Only the buffer's length
            // counts, not its capacity.
            call.push_back(digits[data[i] >> 4]);
            call.push_back(digits[data[i] & 0xF]);
        }
        call += option == GattWriteOption::with_response ? " with response" : " without response";
        log_->add(std::move(call));
        hand_out(completed<GattCommunicationStatusType>(write_status), operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
        CccdValue value, StatusOperation** operation) override {
        // Logs the configuration request without acting on it: notify() delivers to a registered
        // handler whether or not notifications were switched on, so a test has to check this entry
        // itself.
        log_->add("cccd " + uuid_text_.substr(4, 4) +
                  (value == CccdValue::notify     ? " notify"
                   : value == CccdValue::indicate ? " indicate"
                                                  : " none"));
        hand_out(completed<GattCommunicationStatusType>(cccd_status), operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueChangedHandler* handler,
                                               EventRegistrationToken* token) override {
        log_->add("add_ValueChanged " + uuid_text_.substr(4, 4));
        std::lock_guard lock(mutex_);
        handler_ = ComRef<ValueChangedHandler>::share(handler);
        // Differs from the session's token, 9, so a mix-up between the two registrations shows in
        // the log.
        token->value = 7;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
        log_->add("remove_ValueChanged " + uuid_text_.substr(4, 4) + " " +
                  std::to_string(token.value));
        std::lock_guard lock(mutex_);
        handler_.reset();
        return S_OK;
    }

private:
    std::shared_ptr<CallLog> log_;
    std::string uuid_text_;
    std::uint32_t properties_;
    std::mutex mutex_;
    ComRef<ValueChangedHandler> handler_;
};

class FakeCharacteristicsResult final : public Fake<IGattCharacteristicsResult> {
public:
    // The status and the list are independent: the list is kept as given even when the status
    // reports a failure, so it is up to the caller to look at the status first.
    FakeCharacteristicsResult(GattCommunicationStatus status,
                              std::vector<ComRef<IGattCharacteristic>> found)
        : status_(status),
          found_(make_fake<FakeVectorView<GattCharacteristic>>(std::move(found))) {}
    HRESULT STDMETHODCALLTYPE get_Status(GattCommunicationStatus* value) override {
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    get_Characteristics(IVectorView<GattCharacteristic>** value) override {
        *value = found_.get();
        (*value)->AddRef();
        return S_OK;
    }

private:
    GattCommunicationStatus status_;
    ComRef<FakeVectorView<GattCharacteristic>> found_;
};

class FakeSessionStatusArgs final : public Fake<IGattSessionStatusChangedEventArgs> {
public:
    explicit FakeSessionStatusArgs(GattSessionStatus status) : status_(status) {}
    // Reports success even when the status is closed, so only get_Status() tells the handler what
    // happened.
    HRESULT STDMETHODCALLTYPE get_Error(BluetoothError* value) override {
        *value = BluetoothError::success;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Status(GattSessionStatus* value) override {
        *value = status_;
        return S_OK;
    }

private:
    GattSessionStatus status_;
};

// Active from the start; drop() makes it Closed.
class FakeSession final : public Fake<IGattSession, IClosable> {
public:
    explicit FakeSession(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    // The link goes: SessionStatus Closed and the event, raised on the
    // calling thread as the runtime raises it on its own.
    void drop() {
        // Follows the same order as the other events: the status is changed and the handler copied
        // under the lock, then the handler runs unlocked and get_SessionStatus() already answers
        // closed. The arguments are a temporary that lasts until Invoke returns.
        ComRef<StatusChangedHandler> handler;
        {
            std::lock_guard lock(mutex_);
            status_ = GattSessionStatus::closed;
            handler = handler_;
        }
        if (handler) {
            handler->Invoke(this,
                            make_fake<FakeSessionStatusArgs>(GattSessionStatus::closed).get());
        }
    }

    HRESULT STDMETHODCALLTYPE get_DeviceId(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean*) override { return E_NOTIMPL; }
    // Only logged; neither value changes the session's status.
    HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override {
        log_->add(value ? "MaintainConnection on" : "MaintainConnection off");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SessionStatus(GattSessionStatus* value) override {
        std::lock_guard lock(mutex_);
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_MaxPduSizeChanged(IUnknown*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_MaxPduSizeChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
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
    // Leaves the status and the handler as they are, so drop() can still raise the event
    // afterwards unless the handler was removed.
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

class FakeService final : public Fake<IGattDeviceService, IGattDeviceService3, IClosable> {
public:
    FakeService(std::shared_ptr<CallLog> log, std::string name,
                std::vector<ComRef<FakeCharacteristic>> characteristics,
                ComRef<FakeSession> session)
        : log_(std::move(log)),
          name_(std::move(name)),
          characteristics_(std::move(characteristics)),
          session_(std::move(session)) {}

    GattCommunicationStatus characteristics_status = GattCommunicationStatus::success;
    // Set to a failure, it makes the lookup return that code with no operation at all, whereas
    // characteristics_status arrives inside the result of an operation that completed. Such a
    // failed call does not use up one of the unreachable_lookups.
    HRESULT characteristics_result = S_OK;  // a failure of the lookup call itself
    int unreachable_lookups = 0;            // this many lookups answer Unreachable first

    HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override {
        return E_NOTIMPL;
    }
    // The session passed to the constructor must not be null, because the reference is added
    // without a check. Each call returns the same session.
    HRESULT STDMETHODCALLTYPE get_Session(IGattSession** value) override {
        *value = session_.get();
        (*value)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SharingMode(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenAsync(std::int32_t, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    GetCharacteristicsAsync(IAsyncOperation<GattCharacteristicsResult>**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(
        CacheMode, IAsyncOperation<GattCharacteristicsResult>**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    GetCharacteristicsForUuidAsync(GUID, IAsyncOperation<GattCharacteristicsResult>**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
        GUID uuid, CacheMode mode,
        IAsyncOperation<GattCharacteristicsResult>** operation) override {
        // Skips the first character of the signature and takes the 36 of the hyphenated form,
        // which makes it comparable with the text a characteristic was built with.
        const std::string wanted = guid_signature(uuid).substr(1, 36);
        log_->add(name_ + " characteristics " + wanted.substr(4, 4) +
                  (mode == CacheMode::uncached ? " uncached" : " cached"));
        if (FAILED(characteristics_result)) return characteristics_result;
        std::vector<ComRef<IGattCharacteristic>> found;
        for (const auto& characteristic : characteristics_) {
            // Converts each match to the interface type with a reference of its own.
            // Characteristics that share the UUID are all returned, in construction order; when
            // none matches, the list is empty and the status is not affected.
            if (characteristic->uuid() == wanted) found.emplace_back(characteristic);
        }
        // Counts down one lookup at a time: with 2, the first and second lookups answer
        // unreachable and the third gives characteristics_status. This lets a test follow a
        // caller's retries without changing the fake between them.
        const auto status = unreachable_lookups > 0
                                ? (--unreachable_lookups, GattCommunicationStatus::unreachable)
                                : characteristics_status;
        auto result = make_fake<FakeCharacteristicsResult>(status, std::move(found));
        // The finished operation holds its own reference to the result, so the local one may end
        // with this function.
        hand_out(completed<GattCharacteristicsResult>(result.get()), operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        log_->add(name_ + " Close");
        return S_OK;
    }

private:
    std::shared_ptr<CallLog> log_;
    std::string name_;
    std::vector<ComRef<FakeCharacteristic>> characteristics_;
    ComRef<FakeSession> session_;
};

class FakeServicesResult final : public Fake<IGattDeviceServicesResult> {
public:
    FakeServicesResult(GattCommunicationStatus status,
                       std::vector<ComRef<IGattDeviceService>> services)
        : status_(status),
          services_(make_fake<FakeVectorView<GattDeviceService>>(std::move(services))) {}
    HRESULT STDMETHODCALLTYPE get_Status(GattCommunicationStatus* value) override {
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Services(IVectorView<GattDeviceService>** value) override {
        *value = services_.get();
        (*value)->AddRef();
        return S_OK;
    }

private:
    GattCommunicationStatus status_;
    ComRef<FakeVectorView<GattDeviceService>> services_;
};

class FakeDevice final : public Fake<IBluetoothLEDevice, IBluetoothLEDevice3, IClosable> {
public:
    FakeDevice(std::shared_ptr<CallLog> log, std::vector<ComRef<FakeService>> services)
        : log_(std::move(log)), services_(std::move(services)) {}

    GattCommunicationStatus services_status = GattCommunicationStatus::success;
    int unreachable_lookups = 0;  // this many lookups answer Unreachable first

    HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Name(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ConnectionStatus(ConnectionStatus*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGattService(GUID, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NameChanged(ChangedHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_GattServicesChanged(ChangedHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(ChangedHandler*,
                                                          EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    GetGattServicesAsync(IAsyncOperation<GattDeviceServicesResult>**) override {
        return E_NOTIMPL;
    }
    // Logs the cache mode but returns the same services for either, in the order given to the
    // constructor. As in the service's lookup, the list is filled even while unreachable_lookups
    // forces the unreachable status.
    HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
        CacheMode mode, IAsyncOperation<GattDeviceServicesResult>** operation) override {
        log_->add(mode == CacheMode::uncached ? "GetGattServices uncached"
                                              : "GetGattServices cached");
        std::vector<ComRef<IGattDeviceService>> services;
        for (const auto& service : services_) services.emplace_back(service);
        const auto status = unreachable_lookups > 0
                                ? (--unreachable_lookups, GattCommunicationStatus::unreachable)
                                : services_status;
        auto result = make_fake<FakeServicesResult>(status, std::move(services));
        hand_out(completed<GattDeviceServicesResult>(result.get()), operation);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        log_->add("device Close");
        // An empty function is skipped. No lock is held here, so the hook may read the log or call
        // into the other fakes.
        if (on_close) on_close();
        return S_OK;
    }

    std::function<void()> on_close;  // after the call is logged, on the caller's thread

private:
    std::shared_ptr<CallLog> log_;
    std::vector<ComRef<FakeService>> services_;
};

class FakeDeviceStatics final : public Fake<IBluetoothLEDeviceStatics> {
public:
    FakeDeviceStatics(std::shared_ptr<CallLog> log, ComRef<FakeDevice> device)
        : log_(std::move(log)), device_(std::move(device)) {}
    HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING, IAsyncOperation<BluetoothLEDevice>**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(
        UINT64 address, IAsyncOperation<BluetoothLEDevice>** operation) override {
        // The address is logged in decimal, so 0x10 reads "FromBluetoothAddressAsync 16". It does
        // not select anything: every address yields the same device.
        log_->add("FromBluetoothAddressAsync " + std::to_string(address));
        // A null device_ gives an operation that completes successfully with a null result, since
        // the reference counting along the way skips null. A caller therefore has to test the
        // pointer as well as the status.
        hand_out(completed<BluetoothLEDevice>(device_.get()), operation);
        return S_OK;
    }

private:
    std::shared_ptr<CallLog> log_;
    ComRef<FakeDevice> device_;
};

}  // namespace gustwick::platform::winrt::testing
