#include "gustwick/device/crc16.h"

#include <gtest/gtest.h>

#include <string_view>

namespace gustwick::device {
namespace {

std::span<const std::uint8_t> ascii(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc16Modbus, MatchesTheCheckValues) {
    EXPECT_EQ(crc16_modbus(ascii("123456789")), 0x4B37);  // the catalogued check value
    EXPECT_EQ(crc16_modbus({}), 0xFFFF);                  // initial value, nothing folded in
    const std::uint8_t modbus_request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(crc16_modbus(modbus_request), 0x0A84);  // sent as 84 0A on a Modbus line
}

}  // namespace
}  // namespace gustwick::device
