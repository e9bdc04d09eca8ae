/*
 * Folds each byte into the low half of the register, then shifts out eight bits, lowest first; an
 * empty span returns 0xFFFF.
 */
#include "gustwick/device/crc16.h"

namespace gustwick::device {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

}  // namespace gustwick::device
