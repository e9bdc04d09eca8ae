// Command frames and the start sequence written after notifications are on.
//
// Frame layout (little-endian): command code (2 bytes), payload length
// (4 bytes, the payload's own CRC included), CRC-16/MODBUS of the first six
// bytes (2 bytes), then the payload, whose last two bytes are the
// CRC-16/MODBUS of the payload bytes before them. Text in a payload is
// counted: a 4-byte character count, then the ASCII characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "gustwick/device/crc16.h"

namespace gustwick::device {

using Bytes = std::vector<std::uint8_t>;

// The header: command code, payload length, their CRC.
inline constexpr std::size_t frame_header_size = 8;

// A whole frame: header, and when `payload_data` is not empty, the payload
// data followed by its CRC.
Bytes command_frame(std::uint16_t command, std::span<const std::uint8_t> payload_data);

// Counted text: 4-byte little-endian character count, then the characters.
Bytes counted_text(std::string_view text);

// No write is longer than this; longer frames are cut into pieces.
inline constexpr std::size_t max_write_size = 20;

// The five writes to CHAR_UUID, in order, each completed before the next.
const std::array<Bytes, 5>& start_sequence();

}  // namespace gustwick::device
