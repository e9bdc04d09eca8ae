// What each Windows quirk makes of the answers it covers, as a table of the
// answers Windows gives.
#include "gustwick/platform/winrt/quirks.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace gustwick::platform::winrt::quirks
