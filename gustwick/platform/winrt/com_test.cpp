/*
 * Exercises the COM toolkit through what a caller can observe: converted text, handles, reference
 * counts and returned HRESULTs. The ComRef test reads the count of a simulated buffer after each
 * step. The delegate tests act as an event source would, querying interfaces, holding a raw
 * reference and calling Invoke directly.
 */
#include "gustwick/platform/winrt/com.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <winstring.h>

#include "sim/winrt/buffer.h"

namespace gustwick::platform::winrt {
namespace {

using sim::winrt::ByteBuffer;

TEST(HString, CarriesUtf16TextAndConvertsToUtf8) {
    // The last case holds an embedded NUL, so both strings are built with an explicit length of 3;
    // a conversion that stopped at the NUL would yield only "a".
    const struct {
        std::wstring text;
        std::string utf8;
    } cases[] = {
        {L"", ""},
        {L"T410i", "T410i"},
        {L"Str\u00f6mung \u6e29\u5ea6", "Str\xc3\xb6mung \xe6\xb8\xa9\xe5\xba\xa6"},
        {L"wind \U0001F32C", "wind \xf0\x9f\x8c\xac"},  // a surrogate pair
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        const HString text(c.text);
        EXPECT_EQ(text.view(), c.text);
        EXPECT_EQ(to_utf8(text.get()), c.utf8);
        EXPECT_EQ(to_utf8(text.view()), c.utf8);
    }
}

TEST(HString, OwnsItsHandleAcrossMoves) {
    HString first(L"LocalName");
    HSTRING handle = first.get();
    HString second = std::move(first);
    // Reading the moved-from string is intended: the move leaves null behind, so only one of the
    // two destructors has the handle to delete.
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(second.get(), handle);
    HString adopted = HString::adopt(nullptr);
    WindowsCreateString(L"out", 3, adopted.put());  // as an [out] parameter
    EXPECT_EQ(adopted.view(), L"out");
    *adopted.put() = nullptr;  // put() released the previous string first
    EXPECT_EQ(adopted.view(), L"");
}

TEST(HresultText, IsEightHexDigits) {
    EXPECT_EQ(hresult_text(REGDB_E_CLASSNOTREG), "0x80040154");
    EXPECT_EQ(hresult_text(S_OK), "0x00000000");
    EXPECT_EQ(hresult_text(E_NOINTERFACE), "0x80004002");
}

TEST(HresultDescription, KeepsTheHexAndAddsTheMeaningWhereKnown) {
    const struct {
        HRESULT result;
        const char* text;
    } cases[] = {
        {HRESULT(0x800710DF), "HRESULT 0x800710df: the device is not ready for use"},
        {HRESULT(0x80070490), "HRESULT 0x80070490: element not found"},
        {HRESULT(0x80650003), "HRESULT 0x80650003: ATT write not permitted"},
        {HRESULT(0x8065000F), "HRESULT 0x8065000f: ATT insufficient encryption"},
        {HRESULT(0x80650080), "HRESULT 0x80650080: ATT application or profile error"},
        {HRESULT(0x80650012), "HRESULT 0x80650012"},
        {HRESULT(0x80071234), "HRESULT 0x80071234"},
    };
    for (const auto& c : cases) EXPECT_EQ(hresult_description(c.result), c.text);
}

TEST(ComRef, CountsReferencesAndQueriesInterfaces) {
    ByteBuffer* raw = new ByteBuffer(4);
    {
        // Adopting adds no reference: the count stays at the 1 that the new object started with,
        // and this ComRef now owes its release.
        auto buffer = ComRef<IBuffer>::adopt(raw);
        EXPECT_EQ(raw->reference_count(), 1u);
        {
            auto copy = buffer;
            auto shared = ComRef<IBuffer>::share(raw);
            // One adopted, one from the copy and one from share() make 3.
            EXPECT_EQ(raw->reference_count(), 3u);
            auto access = buffer.as<IBufferByteAccess>();
            ASSERT_TRUE(access);
            // The query returns another interface of the same object, so its reference is counted
            // there too: 3 becomes 4.
            EXPECT_EQ(raw->reference_count(), 4u);
            EXPECT_FALSE(buffer.as<IClosable>());
            // A refused query adds nothing, so the empty result has nothing to release.
            EXPECT_EQ(raw->reference_count(), 4u);
        }
        EXPECT_EQ(raw->reference_count(), 1u);
    }
    // The last reference deleted it; nothing to look at but the absence of
    // a leak or a double release (which wine reports as a crash).
}

using Handler = IGattCharacteristic::ValueChangedHandler;
using ValueChangedDelegate = EventDelegate<GattCharacteristic, GattValueChangedEventArgs>;

TEST(Delegate, AnswersItsInterfacesAndIsAgile) {
    const auto handler =
        ValueChangedDelegate::make([](IGattCharacteristic*, IGattValueChangedEventArgs*) {});
    const struct {
        GUID iid;
        bool answered;
    } cases[] = {
        {IID_IUnknown, true},
        {agile_object_iid, true},
        {Handler::iid, true},
        {inspectable_iid, false},  // a delegate is not an inspectable object
        {IBluetoothLEAdvertisementWatcher::ReceivedHandler::iid, false},
        {IBuffer::iid, false},
    };
    for (const auto& c : cases) {
        // Starting from a non-null value shows that a refused query writes null itself rather than
        // leaving the caller's pointer alone.
        void* object = reinterpret_cast<void*>(1);
        const HRESULT result = handler->QueryInterface(c.iid, &object);
        EXPECT_EQ(result, c.answered ? S_OK : E_NOINTERFACE) << guid_signature(c.iid);
        EXPECT_EQ(object != nullptr, c.answered) << guid_signature(c.iid);
        // An answered query added a reference that the caller owns; without this release the
        // delegate would outlive `handler`.
        if (object) static_cast<IUnknown*>(object)->Release();
    }
    EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(Delegate, LivesUntilItsLastReferenceIsReleased) {
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    Handler* raw = nullptr;
    {
        auto handler = ValueChangedDelegate::make(
            [captured](IGattCharacteristic*, IGattValueChangedEventArgs*) { (void)captured; });
        // Drops the test's own share, leaving the copy inside the delegate's function as the sole
        // owner. `watch` therefore expires exactly when the delegate is deleted.
        captured.reset();
        raw = handler.get();
        // make() gives 1 and this call 2; the end of the scope takes the handler's share back,
        // leaving 1 for `raw`.
        EXPECT_EQ(raw->AddRef(), 2u);  // as an event source keeps it
    }
    EXPECT_FALSE(watch.expired());
    // The count reaches 0 and the object deletes itself, so `raw` must not be used after this
    // line.
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_TRUE(watch.expired());
}

TEST(Delegate, ForwardsInvokeAndKeepsExceptionsFromTheCaller) {
    IGattCharacteristic* seen_sender = nullptr;
    IGattValueChangedEventArgs* seen_args = nullptr;
    const auto forwarding = ValueChangedDelegate::make(
        [&](IGattCharacteristic* sender, IGattValueChangedEventArgs* args) {
            seen_sender = sender;
            seen_args = args;
        });
    // Made-up addresses will do because Invoke and the lambda only pass the pointers on and never
    // dereference them.
    auto* sender = reinterpret_cast<IGattCharacteristic*>(0x1000);
    auto* args = reinterpret_cast<IGattValueChangedEventArgs*>(0x2000);
    EXPECT_EQ(forwarding->Invoke(sender, args), S_OK);
    EXPECT_EQ(seen_sender, sender);
    EXPECT_EQ(seen_args, args);

    const auto throwing = ValueChangedDelegate::make(
        [](IGattCharacteristic*, IGattValueChangedEventArgs*) { throw std::runtime_error("no"); });
    EXPECT_EQ(throwing->Invoke(nullptr, nullptr), E_FAIL);
}

}  // namespace
}  // namespace gustwick::platform::winrt
