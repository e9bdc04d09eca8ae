// CRC-16/MODBUS, which guards the instrument's frame headers and payloads:
// polynomial 0x8005 reflected (0xA001), initial value 0xFFFF, no final XOR.
#pragma once

#include <cstdint>
#include <span>

namespace gustwick::device {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace gustwick::device
