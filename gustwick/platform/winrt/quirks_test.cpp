// What each Windows quirk makes of the answers it covers, as a table of the
// answers Windows gives.
#include "gustwick/platform/winrt/quirks.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <roapi.h>

namespace gustwick::platform::winrt::quirks {
namespace {

TEST(WinrtQuirksTest, OnlyTheWindows11RadioOffAnswersOfStartMeanTheRadioIsOff) {
    const struct {
        HRESULT result;
        bool radio_off;
    } cases[] = {
        {HRESULT(0x800710DF), true},  // ERROR_DEVICE_NOT_AVAILABLE
        {HRESULT(0x8007048F), true},  // ERROR_DEVICE_NOT_CONNECTED
        {S_OK, false},                // Windows 10 starts it, then aborts it
        {HRESULT(0x80071234), false},
        {E_ACCESSDENIED, false},
        {HRESULT(0x000710DF), false},  // the code alone, not as a failure
    };
    for (const auto& c : cases) {
        EXPECT_EQ(start_failure_means_radio_off(c.result), c.radio_off) << std::hex << c.result;
    }
}

TEST(WinrtQuirksTest, OnlyAnUnreachableFirstLookupIsMadeOnceMore) {
    using Status = GattCommunicationStatus;
    const struct {
        Status status;
        int attempts;
        bool again;
    } cases[] = {
        {Status::unreachable, 1, true},    {Status::unreachable, 2, false},
        {Status::unreachable, 3, false},   {Status::protocol_error, 1, false},
        {Status::access_denied, 1, false}, {Status::success, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask_lookup_again(c.status, c.attempts), c.again)
            << "status " << static_cast<int>(c.status) << " after " << c.attempts;
    }
    EXPECT_EQ(uncached_lookup_attempts, 2);
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The process's COM security is set once; afterwards the process has it, and
// asking again is harmless. Wine's CoInitializeSecurity keeps nothing.
TEST(WinrtQuirksTest, TheProcessComSecurityIsSetOnceAndAskingAgainIsHarmless) {
    if (running_under_wine()) GTEST_SKIP() << "wine keeps no process COM security";
    const HRESULT initialised = RoInitialize(RO_INIT_MULTITHREADED);
    ASSERT_TRUE(SUCCEEDED(initialised));
    EXPECT_EQ(set_process_com_security(), S_OK);
    EXPECT_EQ(set_process_com_security(), RPC_E_TOO_LATE);
    RoUninitialize();
}

}  // namespace
}  // namespace gustwick::platform::winrt::quirks
