/*
 * Checks the computed interface ids against published ones, and the steps that lead to them. An id
 * is the hash of a signature text, so one wrong character anywhere gives a wholly different id,
 * and a mismatch alone does not tell where the error lies. The tests therefore work at several
 * levels: the declared instances, signatures built by hand from simple arguments, the spelling of
 * the signatures, and the parsing and printing of GUIDs. Ids are compared as text, which makes a
 * failure readable.
 */
#include "gustwick/platform/winrt/iid.h"

#include <gtest/gtest.h>

#include <string>

#include "gustwick/platform/winrt/abi.h"

namespace gustwick::platform::winrt {
namespace {

// Gives lower case in braces, so the expected ids must be written in that form too.
std::string text(const GUID& g) {
    return guid_signature(g);
}

// Every parameterized instance the facility declares, against the id that
// the Windows SDK (10.0.16299, winrt/*.h) publishes for it.
TEST(WinrtIid, ParameterizedInstancesMatchThePublishedIds) {
    using Watcher = IBluetoothLEAdvertisementWatcher;
    const struct {
        const char* instance;
        GUID computed;
        const char* published;
    } cases[] = {
        {"TypedEventHandler<Watcher, ReceivedEventArgs>", Watcher::ReceivedHandler::iid,
         "{90eb4eca-d465-5ea0-a61c-033c8c5ecef2}"},
        {"TypedEventHandler<Watcher, WatcherStoppedEventArgs>", Watcher::StoppedHandler::iid,
         "{9936a4db-dc99-55c3-9e9b-bf4854bd9eab}"},
        {"IAsyncOperation<BluetoothLEDevice>", IAsyncOperation<BluetoothLEDevice>::iid,
         "{375f9d67-74a2-5f91-a11d-169093718d41}"},
        {"AsyncOperationCompletedHandler<BluetoothLEDevice>",
         IAsyncOperationCompletedHandler<BluetoothLEDevice>::iid,
         "{9156b79f-c54a-5277-8f8b-d2cc43c7e004}"},
        {"IAsyncOperation<GattDeviceServicesResult>",
         IAsyncOperation<GattDeviceServicesResult>::iid, "{e7c667f6-e874-500f-86ff-760ca6f07a58}"},
        {"AsyncOperationCompletedHandler<GattDeviceServicesResult>",
         IAsyncOperationCompletedHandler<GattDeviceServicesResult>::iid,
         "{74ab0892-a631-5d6c-b1b4-bd2e1a741a9b}"},
        {"IAsyncOperation<GattCharacteristicsResult>",
         IAsyncOperation<GattCharacteristicsResult>::iid, "{0972194a-ac1c-5536-9886-27e58a18f273}"},
        {"AsyncOperationCompletedHandler<GattCharacteristicsResult>",
         IAsyncOperationCompletedHandler<GattCharacteristicsResult>::iid,
         "{d6a15475-1e72-5c56-98e8-88f4bc3e0313}"},
        {"IAsyncOperation<GattCommunicationStatus>",
         IAsyncOperation<GattCommunicationStatusType>::iid,
         "{3ff69516-1bfb-52e9-9ee6-e5cdb78e1683}"},
        {"AsyncOperationCompletedHandler<GattCommunicationStatus>",
         IAsyncOperationCompletedHandler<GattCommunicationStatusType>::iid,
         "{2154117a-978d-59db-99cf-6b690cb3389b}"},
        {"IVectorView<GattDeviceService>", IVectorView<GattDeviceService>::iid,
         "{7c8e7fdd-a1a1-528a-81d1-296769227a08}"},
        {"IVectorView<GattCharacteristic>", IVectorView<GattCharacteristic>::iid,
         "{cb3ab3ae-b561-504f-a808-599deceb2df4}"},
        {"TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>",
         IGattCharacteristic::ValueChangedHandler::iid, "{c1f420f6-6292-5760-a2c9-9ddf98683cfc}"},
        {"TypedEventHandler<BluetoothLEDevice, Object>", IBluetoothLEDevice::ChangedHandler::iid,
         "{a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d}"},
        // As the projection generated from the same metadata spells it
        // (github.com/holy-tao/AhkWin32Projection, GattSession.ahk).
        {"TypedEventHandler<GattSession, GattSessionStatusChangedEventArgs>",
         IGattSession::StatusChangedHandler::iid, "{0e1210f2-7b6f-543e-8adb-a61d34ab535d}"},
    };
    // The instance name is added to the failure message, since the ids alone would not show which
    // type is wrong. In each expected id the third group starts with 5, as iid_from_signature
    // forces with its mask: whatever the hash gives there, the top four bits are replaced by
    // 0x5000, as in 5ea0 of the first row.
    for (const auto& c : cases) EXPECT_EQ(text(c.computed), c.published) << c.instance;
}

// The fundamental signatures, against published ids of Windows.Foundation.
TEST(WinrtIid, FundamentalSignatures) {
    // Here the signatures are put together in the test, without a declared type for the instance.
    // The first row hashes "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1)". The last row
    // must give the same id as the handler for BluetoothLEDevice and Object in the test above, so
    // that id is reached in two ways.
    const struct {
        std::string signature;
        const char* published;
    } cases[] = {
        {pinterface_signature(async_operation_generic, "b1"),
         "{cdb5efb3-5788-509d-9be1-71ccb8a3362a}"},
        {pinterface_signature(async_completed_handler_generic, "b1"),
         "{c1d3d1a2-ae17-5a5f-b5a2-bdcc8844889a}"},
        {pinterface_signature(vector_view_generic, "string"),
         "{2f13c006-a03a-5f69-b090-75a43e33423e}"},
        {pinterface_signature(async_operation_generic, "string"),
         "{3e1fe603-f897-5263-b328-0806426b8a79}"},
        {pinterface_signature(typed_event_handler_generic, BluetoothLEDevice::signature(),
                              "cinterface(IInspectable)"),
         "{a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(iid_from_signature(c.signature)), c.published) << c.signature;
}

// Compares the text before it is hashed, so a spelling error shows up as such and not just as a
// different id.
TEST(WinrtIid, SignaturesAreSpelledAsTheTypeSystemSpellsThem) {
    EXPECT_EQ(
        BluetoothLEDevice::signature(),
        "rc(Windows.Devices.Bluetooth.BluetoothLEDevice;{b5ee2f7b-4ad8-4642-ac48-80a0b500e887})");
    // An argument's signature is nested whole: the generic's GUID, a semicolon, then the complete
    // enum(...) text with its own semicolon.
    EXPECT_EQ(
        pinterface_signature(async_operation_generic, GattCommunicationStatusType::signature()),
        "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};enum(Windows.Devices.Bluetooth."
        "GenericAttributeProfile.GattCommunicationStatus;i4))");
}

// The input has capitals and braces, 38 characters in all; the output is lower case in braces.
// guid() drops the braces first, so the 36-character form gives the same value.
TEST(WinrtIid, GuidTextRoundTripsAndIsFieldExact) {
    constexpr GUID g = guid("{A6AC336F-F3D3-4297-8D6C-C81EA6623F40}");
    // These run at compile time, so a parsing error stops the build. The first three fields are
    // numbers built from the high byte down, while Data4 keeps its bytes in text order: 8d and 6c
    // come first and 40 is the last.
    static_assert(g.Data1 == 0xa6ac336f && g.Data2 == 0xf3d3 && g.Data3 == 0x4297);
    static_assert(g.Data4[0] == 0x8d && g.Data4[1] == 0x6c && g.Data4[7] == 0x40);
    EXPECT_EQ(text(g), "{a6ac336f-f3d3-4297-8d6c-c81ea6623f40}");
    EXPECT_TRUE(same_guid(guid("0000fff1-0000-1000-8000-00805f9b34fb"),
                          guid("{0000FFF1-0000-1000-8000-00805F9B34FB}")));
    // The two differ in a single digit, the last of Data1, which is enough to make them unequal.
    EXPECT_FALSE(same_guid(guid("0000fff1-0000-1000-8000-00805f9b34fb"),
                           guid("0000fff2-0000-1000-8000-00805f9b34fb")));
}

}  // namespace
}  // namespace gustwick::platform::winrt
