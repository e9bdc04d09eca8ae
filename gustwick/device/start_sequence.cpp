/*
 * Builds the byte strings of the start sequence. A frame is a header of command, payload size and
 * CRC, followed by the data and a second CRC if there is data.
 */
#include "gustwick/device/start_sequence.h"

namespace gustwick::device {

namespace {

// Lowest byte first. size must not exceed 4, because a wider shift of a 32-bit value is undefined.
void append_le(Bytes& out, std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void append_crc(Bytes& out, std::size_t from) {
    // The CRC is computed before its bytes are appended, so it does not cover itself.
    append_le(out, crc16_modbus(std::span(out).subspan(from)), 2);
}

}  // namespace

Bytes command_frame(std::uint16_t command, std::span<const std::uint8_t> payload_data) {
    constexpr std::size_t crc_size = 2;
    // The size field includes the payload's CRC: 19 data bytes are announced as 21. Without data
    // it is 0 and no second CRC follows.
    const std::size_t payload_size = payload_data.empty() ? 0 : payload_data.size() + crc_size;

    Bytes frame;
    frame.reserve(frame_header_size + payload_size);
    append_le(frame, command, 2);
    append_le(frame, static_cast<std::uint32_t>(payload_size), 4);
    append_crc(frame, 0);
    if (!payload_data.empty()) {
        frame.insert(frame.end(), payload_data.begin(), payload_data.end());
        append_crc(frame, frame_header_size);
    }
    return frame;
}

Bytes counted_text(std::string_view text) {
    Bytes counted;
    counted.reserve(4 + text.size());
    append_le(counted, static_cast<std::uint32_t>(text.size()), 4);
    counted.insert(counted.end(), text.begin(), text.end());
    return counted;
}

const std::array<Bytes, 5>& start_sequence() {
    // Built once, on the first call; the returned reference stays valid afterwards.
    static const std::array<Bytes, 5> writes = [] {
        const std::uint8_t data_byte[] = {0x02};
        // 29 bytes: longer than one write allows, so it goes out in two pieces.
        const Bytes firmware_version = command_frame(0x0004, counted_text("FirmwareVersion"));
        const auto cut = firmware_version.begin() + max_write_size;
        return std::array<Bytes, 5>{
            command_frame(0x0056, data_byte),
            command_frame(0x0020, {}),
            Bytes(firmware_version.begin(), cut),
            Bytes(cut, firmware_version.end()),
            command_frame(0x0011, {}),
        };
    }();
    return writes;
}

}  // namespace gustwick::device
