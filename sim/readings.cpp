/*
 * Builds the bytes an instrument sends and checks the writes it expects first. reading_at() turns
 * a stream index into a quantity, shape and value, and reading_notifications() encodes these as a
 * payload, framed or not, and cuts it to fit the link. StartSequenceCheck compares incoming writes
 * with start_sequence() one by one. Apart from that check's progress, nothing here keeps changing
 * state, so an index gives the same reading each time.
 */
#include "sim/readings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

namespace gustwick::sim {

namespace {

// Low byte first: 0x0031 becomes 31 00.
void append_u16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

std::string_view quantity_name(Quantity quantity) {
    return quantity == Quantity::temperature ? "Temperature" : "Velocity";
}

}  // namespace

Bytes frame(std::uint16_t command, std::span<const std::uint8_t> payload) {
    Bytes bytes;
    bytes.reserve(8 + payload.size());
    append_u16(bytes, command);
    append_u32(bytes, static_cast<std::uint32_t>(payload.size()));
    // The CRC is taken while `bytes` holds just the six header bytes, so this has to come before
    // the payload is appended. A 20-byte payload gives a 28-byte frame.
    append_u16(bytes, crc16_modbus(bytes));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes reading_payload(Quantity quantity, float value) {
    const std::string_view name = quantity_name(quantity);
    Bytes bytes;
    // For "Temperature" this is 4 + 11 + 4 + 2 + 2 = 23 bytes, for "Velocity" 20.
    bytes.reserve(4 + name.size() + 4 + 2 + 2);
    append_u32(bytes, static_cast<std::uint32_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    // bit_cast keeps the float's exact bit pattern, and append_u32() sets the byte order by
    // shifting, whatever the host's own order.
    append_u32(bytes, std::bit_cast<std::uint32_t>(value));
    bytes.push_back(0x01);
    bytes.push_back(0x00);
    append_u16(bytes, crc16_modbus(bytes));
    return bytes;
}

namespace {

// `size` is the loop's step and must be at least 1. The last piece holds the remainder, and an
// empty input gives no pieces.
std::vector<Bytes> cut(const Bytes& whole, std::size_t size) {
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < whole.size(); at += size) {
        const std::size_t end = std::min(whole.size(), at + size);
        pieces.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at),
                            whole.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return pieces;
}

}  // namespace

std::vector<Bytes> reading_notifications(Quantity quantity, float value, Shape shape,
                                         std::size_t longest) {
    const Bytes payload = reading_payload(quantity, value);
    if (shape == Shape::whole_payload) {
        // A limit of 20 cuts a 23-byte payload into 20 + 3. The lower bound of 1 keeps the step in
        // cut() from being zero.
        return cut(payload, std::max<std::size_t>(longest, 1));
    }
    return cut(frame(reading_command, payload), std::min(piece_size, longest));
}

Reading reading_at(std::uint64_t index, bool numbered) {
    // Indexes 0 to 3 give temperature whole, velocity whole, temperature in pieces, velocity in
    // pieces; index 4 starts over.
    const Quantity quantity = index % 2 == 0 ? Quantity::temperature : Quantity::velocity;
    const Shape shape = (index / 2) % 2 == 0 ? Shape::whole_payload : Shape::frame_pieces;
    if (numbered) {
        // Both readings of a pair share the number: indexes 6 and 7 carry 4.
        return {quantity, shape, static_cast<float>(index / 2 + 1)};
    }
    // A slow swing plus a faster ripple, so consecutive readings differ.
    const double n = static_cast<double>(index / 2);
    // The amplitudes bound the values: temperature stays within 0.45 of 21.5 and velocity within
    // 0.38 of 3.2.
    const double value = quantity == Quantity::temperature
                             ? 21.5 + 0.4 * std::sin(n * 0.013) + 0.05 * std::sin(n * 0.7 + 0.3)
                             : 3.2 + 0.3 * std::sin(n * 0.021) + 0.08 * std::sin(n * 1.3 + 0.1);
    return {quantity, shape, static_cast<float>(value)};
}

const std::array<Bytes, 5>& start_sequence() {
    static const std::array<Bytes, 5> writes = {
        Bytes{0x56, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x69, 0x02, 0x3E, 0x81},
        Bytes{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x7B},
        Bytes{0x04, 0x00, 0x15, 0x00, 0x00, 0x00, 0x05, 0x93, 0x0F, 0x00,
              0x00, 0x00, 0x46, 0x69, 0x72, 0x6D, 0x77, 0x61, 0x72, 0x65},
        Bytes{0x56, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x30, 0x4F},
        Bytes{0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A},
    };
    return writes;
}

StartSequenceCheck::Verdict StartSequenceCheck::on_write(std::span<const std::uint8_t> value) {
    const auto& expected = start_sequence();
    // Failure and completion are both final. Testing for completion first also keeps `matched_`
    // from indexing past the last expected write.
    if (failed_ || matched_ == expected.size()) {
        return Verdict::ignored;
    }
    if (!std::ranges::equal(value, expected[matched_])) {
        // `matched_` stays put, so matched() + 1 is the position of the write that failed.
        failed_ = true;
        return Verdict::wrong;
    }
    ++matched_;
    return matched_ == expected.size() ? Verdict::complete : Verdict::matched;
}

}  // namespace gustwick::sim
