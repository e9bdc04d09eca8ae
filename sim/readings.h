// The instrument's side of its byte protocol: the start sequence it waits
// for, and the notifications that carry its readings. Its frames are
// gustwick's own (gustwick/device/start_sequence.h), built by the same
// encoder.
//
// A reading's payload is the quantity's name as counted text (4-byte count,
// ASCII), the value as float32, the bytes 01 00, and the CRC-16/MODBUS of
// the payload bytes before it: 23 bytes for "Temperature", 20 for
// "Velocity". A reading goes out either as its payload in one notification
// or as its whole frame cut into 20-byte pieces (20 + 11 for temperature,
// 20 + 8 for velocity). A payload longer than the link carries in one
// notification (ATT MTU - 3 bytes) goes out in pieces of that size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "gustwick/device/crc16.h"
#include "gustwick/device/start_sequence.h"

namespace gustwick::sim {

using Bytes = std::vector<std::uint8_t>;

// The instrument checks its frames as gustwick does.
using device::crc16_modbus;

// The command code of reading frames.
inline constexpr std::uint16_t reading_command = 0x0031;
// The frame-pieces shape cuts frames into pieces this long.
inline constexpr std::size_t piece_size = 20;

enum class Quantity { temperature, velocity };
enum class Shape { whole_payload, frame_pieces };

// Counted name, float32 value, 01 00, payload CRC.
Bytes reading_payload(Quantity quantity, float value);

// The notifications that carry one reading: one in the whole-payload
// shape, two in the frame-pieces shape, none longer than `longest` (a
// whole payload longer than that is cut into pieces of `longest` bytes).
std::vector<Bytes> reading_notifications(
    Quantity quantity, float value, Shape shape,
    std::size_t longest = std::numeric_limits<std::size_t>::max());

struct Reading {
    Quantity quantity;
    Shape shape;
    float value;
};

// The reading with this index (0-based) in a stream. Quantities alternate
// with every reading (temperature first), shapes with every pair
// (temperature and velocity whole, then both in pieces). Values drift around
// 21.5 (temperature) and 3.2 (velocity), different from reading to reading;
// `numbered` makes both readings of pair p (p = index / 2 + 1) carry float(p)
// instead, exact below 2^24.
Reading reading_at(std::uint64_t index, bool numbered);

// The five writes, in order, that start the stream: the ones gustwick sends.
using device::start_sequence;

// Follows the writes of one link against the start sequence.
class StartSequenceCheck {
public:
    enum class Verdict {
        matched,   // this write is the next one expected; more to come
        complete,  // this write completed the sequence
        wrong,     // this write is not the one expected; the sequence failed
        ignored,   // the sequence was already complete or failed
    };

    Verdict on_write(std::span<const std::uint8_t> value);

    // How many writes of the sequence were received so far.
    std::size_t matched() const { return matched_; }

private:
    std::size_t matched_ = 0;
    bool failed_ = false;
};

}  // namespace gustwick::sim
