/*
 * Checks full_uuid against a table: both short lengths, either case, a full UUID on another base,
 * and empty text, which stays empty.
 */
#include "gustwick/platform/corebluetooth/uuid.h"

#include <gtest/gtest.h>

namespace gustwick::platform::corebluetooth {
namespace {

TEST(CoreBluetoothUuid, ExpandsShortFormsAndUpperCases) {
    struct Row {
        const char* text;
        const char* full;
    };
    const Row rows[] = {
        {"FFF1", "0000FFF1-0000-1000-8000-00805F9B34FB"},
        {"fff2", "0000FFF2-0000-1000-8000-00805F9B34FB"},
        {"0000fff0", "0000FFF0-0000-1000-8000-00805F9B34FB"},
        {"0000fff2-0000-1000-8000-00805f9b34fb", "0000FFF2-0000-1000-8000-00805F9B34FB"},
        {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
        {"", ""},
    };
    // Streaming the input makes a failure name its row.
    for (const Row& row : rows) EXPECT_EQ(full_uuid(row.text), row.full) << row.text;
}

}  // namespace
}  // namespace gustwick::platform::corebluetooth
