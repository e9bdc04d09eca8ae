/*
 * Pins down the bytes a simulated instrument exchanges with its receivers: the start writes it
 * accepts, the payload of one reading, and the notifications that carry it. Payloads are checked
 * field by field with float_at and with_crc, and notifications with decode, a small receiver that
 * has to recognise exactly one notification per reading. The remaining tests fix which reading
 * each index yields and the verdicts given to a series of start writes.
 */
#include "sim/readings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tests/golden/start_sequence.h"

namespace gustwick::sim {
namespace {

// Reads four bytes, least significant first, as a float, whatever the host's byte order: the loop
// starts at the highest byte and shifts it up. The bytes 00 00 AA 41 become 0x41AA0000, which is
// 21.25. Reading past the end throws through at().
float float_at(const Bytes& bytes, std::size_t offset) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) {
        bits = (bits << 8) | bytes.at(offset + static_cast<std::size_t>(i));
    }
    return std::bit_cast<float>(bits);
}

// The CRC covers all the bytes passed in and is appended low byte first, so a caller has to strip
// an old CRC before recomputing it.
Bytes with_crc(Bytes bytes) {
    const std::uint16_t crc = crc16_modbus(bytes);
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

// How a receiver that knows both shapes reads a notification.
struct Decoded {
    Quantity quantity;
    float value;
};

// Tries the second piece of a split frame first, by exact size, then whole payloads by the name at
// offset 4. The first piece of a frame matches neither, because its offset 4 still lies in the
// 8-byte header.
std::optional<Decoded> decode(const Bytes& data) {
    const auto name_at_4 = [&](std::string_view name) {
        return data.size() >= 4 + name.size() &&
               std::memcmp(data.data() + 4, name.data(), name.size()) == 0;
    };
    // The last 11 bytes of a 31-byte temperature frame start at payload offset 12, so the value at
    // payload offset 15 is found at 3, behind the final letters of the name.
    if (data.size() == 11) {
        return Decoded{Quantity::temperature, float_at(data, 3)};
    }
    // A velocity frame has 28 bytes, so its second piece starts exactly at the value. The marker
    // behind it is checked because there is no name left to go by.
    if (data.size() == 8 && data[4] == 0x01 && data[5] == 0x00) {
        return Decoded{Quantity::velocity, float_at(data, 0)};
    }
    // Needs 19 bytes, up to the end of the value, rather than the full 23, so a payload cut to 20
    // bytes is still read.
    if (name_at_4("Temperature") && data.size() >= 19) {
        return Decoded{Quantity::temperature, float_at(data, 15)};
    }
    if (name_at_4("Velocity") && data.size() >= 16) {
        return Decoded{Quantity::velocity, float_at(data, 12)};
    }
    return std::nullopt;
}

TEST(StartSequence, IsExactlyTheFiveWritesTheInstrumentExpects) {
    EXPECT_EQ(start_sequence(), golden::start_sequence);
}

TEST(ReadingPayload, LaysOutCountNameValueMarkerAndCrc) {
    struct Case {
        Quantity quantity;
        std::string_view name;
        float value;
    };
    for (const Case& c : {Case{Quantity::temperature, "Temperature", 21.25F},
                          Case{Quantity::velocity, "Velocity", -3.5F}}) {
        const Bytes payload = reading_payload(c.quantity, c.value);
        // 15 for Temperature and 12 for Velocity; the 8 bytes from there are value (4), marker (2)
        // and CRC (2).
        const std::size_t value_at = 4 + c.name.size();
        ASSERT_EQ(payload.size(), value_at + 8) << c.name;
        EXPECT_EQ(payload[0], c.name.size());
        EXPECT_EQ(payload[1] | payload[2] | payload[3], 0);
        EXPECT_EQ(
            std::string_view(reinterpret_cast<const char*>(payload.data() + 4), c.name.size()),
            c.name);
        EXPECT_EQ(float_at(payload, value_at), c.value);
        EXPECT_EQ(payload[value_at + 4], 0x01);
        EXPECT_EQ(payload[value_at + 5], 0x00);
        EXPECT_EQ(payload, with_crc(Bytes(payload.begin(), payload.end() - 2)));
    }
    EXPECT_EQ(reading_payload(Quantity::temperature, 0).size(), 23u);
    EXPECT_EQ(reading_payload(Quantity::velocity, 0).size(), 20u);
}

TEST(ReadingNotifications, BothShapesCarryTheValueWhereReceiversLook) {
    constexpr std::size_t any = std::numeric_limits<std::size_t>::max();
    struct Case {
        Quantity quantity;
        Shape shape;
        std::size_t longest;  // ATT MTU - 3
        std::vector<std::size_t> sizes;
        std::size_t recognised;  // the one notification a receiver decodes
    };
    for (const Case& c : {
             Case{Quantity::temperature, Shape::whole_payload, any, {23}, 0},
             Case{Quantity::velocity, Shape::whole_payload, any, {20}, 0},
             Case{Quantity::temperature, Shape::frame_pieces, any, {20, 11}, 1},
             Case{Quantity::velocity, Shape::frame_pieces, any, {20, 8}, 1},
             // MTU 23: the temperature payload no longer fits; its first 20
             // bytes still hold the name and the value.
             Case{Quantity::temperature, Shape::whole_payload, 20, {20, 3}, 0},
             Case{Quantity::velocity, Shape::whole_payload, 20, {20}, 0},
             Case{Quantity::temperature, Shape::frame_pieces, 20, {20, 11}, 1},
             Case{Quantity::velocity, Shape::frame_pieces, 20, {20, 8}, 1},
             Case{Quantity::temperature, Shape::whole_payload, 244, {23}, 0},
         }) {
        const float value = c.quantity == Quantity::temperature ? 21.4F : 3.3F;
        const std::vector<Bytes> notes =
            reading_notifications(c.quantity, value, c.shape, c.longest);
        ASSERT_EQ(notes.size(), c.sizes.size());
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_EQ(notes[i].size(), c.sizes[i]);
        }
        // Only one notification of a reading is recognised, and as the
        // right quantity with the exact value.
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const auto decoded = decode(notes[i]);
            if (i != c.recognised) {
                EXPECT_FALSE(decoded) << i;
                continue;
            }
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->quantity, c.quantity);
            EXPECT_EQ(decoded->value, value);
        }
    }
}

TEST(ReadingNotifications, PiecesJoinToTheWholeFrame) {
    const Bytes payload = reading_payload(Quantity::temperature, 20.0F);
    const std::vector<Bytes> pieces =
        reading_notifications(Quantity::temperature, 20.0F, Shape::frame_pieces);
    Bytes joined;
    for (const Bytes& piece : pieces) {
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(joined.size(), 31u);
    EXPECT_EQ(Bytes(joined.begin() + 8, joined.end()), payload);
    EXPECT_EQ(joined[0], 0x31);
    EXPECT_EQ(joined[1], 0x00);
    EXPECT_EQ(joined[2], 23);
    EXPECT_EQ(joined[3] | joined[4] | joined[5], 0);
    // The header carries a CRC of its own over its first six bytes, separate from the payload's.
    EXPECT_EQ(Bytes(joined.begin(), joined.begin() + 8),
              with_crc(Bytes(joined.begin(), joined.begin() + 6)));
    // The first piece holds 8 header and 12 payload bytes: the 4-byte count and "Temperat".
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(pieces[1].data()), 3), "ure");
}

TEST(ReadingAt, AlternatesQuantityEveryReadingAndShapeEveryPair) {
    const Quantity T = Quantity::temperature;
    const Quantity V = Quantity::velocity;
    const Shape P = Shape::whole_payload;
    const Shape S = Shape::frame_pieces;
    // The pattern repeats after four readings; two rounds show that it wraps.
    const std::vector<std::pair<Quantity, Shape>> expected = {{T, P}, {V, P}, {T, S}, {V, S},
                                                              {T, P}, {V, P}, {T, S}, {V, S}};
    for (std::uint64_t i = 0; i < expected.size(); ++i) {
        const Reading reading = reading_at(i, false);
        EXPECT_EQ(reading.quantity, expected[i].first) << i;
        EXPECT_EQ(reading.shape, expected[i].second) << i;
    }
}

TEST(ReadingAt, ValuesDriftAroundTheirCentresAndChange) {
    for (std::uint64_t i = 0; i < 2000; ++i) {
        const Reading reading = reading_at(i, false);
        const float centre = reading.quantity == Quantity::temperature ? 21.5F : 3.2F;
        EXPECT_NEAR(reading.value, centre, 0.5F) << i;
        // Two further on is the next reading of the same quantity, so a value that stood still
        // would show here.
        EXPECT_NE(reading.value, reading_at(i + 2, false).value) << i;
    }
}

TEST(ReadingAt, NumberedReadingsCarryTheirPairNumberExactly) {
    EXPECT_EQ(reading_at(0, true).value, 1.0F);
    EXPECT_EQ(reading_at(1, true).value, 1.0F);
    EXPECT_EQ(reading_at(2, true).value, 2.0F);
    // A float holds whole numbers exactly up to 2^24. Pair n covers indices 2(n-1) and 2(n-1)+1,
    // so pair 16777215 ends at index 33554429.
    const std::uint64_t last = (std::uint64_t{1} << 24) - 1;
    EXPECT_EQ(static_cast<std::uint64_t>(reading_at(2 * (last - 1) + 1, true).value), last);
}

TEST(StartSequenceCheck, FollowsTheFiveWrites) {
    using V = StartSequenceCheck::Verdict;
    const auto& writes = start_sequence();
    const Bytes wrong{0x56, 0x00};
    struct Case {
        const char* name;
        std::vector<Bytes> writes;
        std::vector<V> verdicts;
    };
    for (const Case& c : {
             Case{"exact",
                  {writes[0], writes[1], writes[2], writes[3], writes[4], writes[0]},
                  {V::matched, V::matched, V::matched, V::matched, V::complete, V::ignored}},
             Case{
                 "wrong second", {writes[0], wrong, writes[1]}, {V::matched, V::wrong, V::ignored}},
             Case{"out of order", {writes[1]}, {V::wrong}},
             Case{"write cut short",
                  {writes[0], writes[1], Bytes(writes[2].begin(), writes[2].end() - 1)},
                  {V::matched, V::matched, V::wrong}},
         }) {
        // A fresh check for each case, because it remembers how far the sequence got: after a
        // wrong write even the right one is ignored.
        StartSequenceCheck check;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            EXPECT_EQ(check.on_write(c.writes[i]), c.verdicts[i]) << c.name << " write " << i;
        }
    }
}

}  // namespace
}  // namespace gustwick::sim
