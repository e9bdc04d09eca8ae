/*
 * Encodes readings as the notifications that carry them and follows a link's writes against the
 * start sequence. reading_at picks quantity, shape and value from the index alone, so the same
 * index gives the same reading again. reading_notifications then builds the frame, strips it down
 * to the payload if the shape asks for that, and cuts the result to size.
 */
#include "sim/readings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

namespace gustwick::sim {

namespace {

std::string_view quantity_name(Quantity quantity) {
    return quantity == Quantity::temperature ? "Temperature" : "Velocity";
}

// The whole frame of a reading: counted name, float32 value and 01 00 as
// the payload's data.
Bytes reading_frame(Quantity quantity, float value) {
    Bytes data = device::counted_text(quantity_name(quantity));
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Lowest byte first: 1.0f has the bits 0x3F800000 and goes out as 00 00 80 3f.
    for (int shift = 0; shift < 32; shift += 8) {
        data.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    data.push_back(0x01);
    data.push_back(0x00);
    return device::command_frame(reading_command, data);
}

// `size` must be at least 1, or the loop would not advance. 31 bytes cut at 20 give pieces of 20
// and 11; empty input gives none.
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

Bytes reading_payload(Quantity quantity, float value) {
    const Bytes frame = reading_frame(quantity, value);
    // Dropping the header from the finished frame keeps the payload's CRC at the end.
    return Bytes(frame.begin() + device::frame_header_size, frame.end());
}

std::vector<Bytes> reading_notifications(Quantity quantity, float value, Shape shape,
                                         std::size_t longest) {
    if (shape == Shape::whole_payload) {
        // The lower bound of 1 keeps cut() advancing even when `longest` is 0.
        return cut(reading_payload(quantity, value), std::max<std::size_t>(longest, 1));
    }
    return cut(reading_frame(quantity, value), std::min(piece_size, longest));
}

Reading reading_at(std::uint64_t index, bool numbered) {
    const Quantity quantity = index % 2 == 0 ? Quantity::temperature : Quantity::velocity;
    const Shape shape = (index / 2) % 2 == 0 ? Shape::whole_payload : Shape::frame_pieces;
    if (numbered) {
        // Index 6 is a temperature in frame pieces (6 / 2 = 3 is odd) and carries 4; index 7 is
        // the velocity with the same number.
        return {quantity, shape, static_cast<float>(index / 2 + 1)};
    }
    // A slow swing plus a faster ripple, so consecutive readings differ.
    const double n = static_cast<double>(index / 2);
    // The sines keep temperature within 21.05 to 21.95 and velocity within 2.82 to 3.58.
    const double value = quantity == Quantity::temperature
                             ? 21.5 + 0.4 * std::sin(n * 0.013) + 0.05 * std::sin(n * 0.7 + 0.3)
                             : 3.2 + 0.3 * std::sin(n * 0.021) + 0.08 * std::sin(n * 1.3 + 0.1);
    return {quantity, shape, static_cast<float>(value)};
}

StartSequenceCheck::Verdict StartSequenceCheck::on_write(std::span<const std::uint8_t> value) {
    const auto& expected = start_sequence();
    // This test also keeps matched_ a valid index for the comparison below.
    if (failed_ || matched_ == expected.size()) {
        return Verdict::ignored;
    }
    // Lengths are compared too, so a write that is cut short or has extra bytes is wrong.
    if (!std::ranges::equal(value, expected[matched_])) {
        // Failure is final for this object; a later correct write is ignored.
        failed_ = true;
        return Verdict::wrong;
    }
    ++matched_;
    return matched_ == expected.size() ? Verdict::complete : Verdict::matched;
}

}  // namespace gustwick::sim
