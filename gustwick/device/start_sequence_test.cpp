/*
 * Checks the wire bytes from the smallest part up: counted text, a bare header, a frame with
 * payload, then the whole start sequence. The payload test recomputes both checksums with
 * crc16_modbus, so it proves their place and byte order, while the header-only test pins literal
 * CRC bytes. The tests share no state.
 */
#include "gustwick/device/start_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/golden/start_sequence.h"

namespace gustwick::device {
namespace {

TEST(CountedText, IsALittleEndianCountThenTheCharacters) {
    EXPECT_EQ(counted_text("Velocity"),
              (Bytes{0x08, 0x00, 0x00, 0x00, 'V', 'e', 'l', 'o', 'c', 'i', 't', 'y'}));
    EXPECT_EQ(counted_text(""), (Bytes{0x00, 0x00, 0x00, 0x00}));
    // 300 is 0x012C, so the count needs its second byte: 0x2C, then 0x01.
    const Bytes long_text = counted_text(std::string(300, 'x'));
    ASSERT_EQ(long_text.size(), 304u);
    EXPECT_EQ(Bytes(long_text.begin(), long_text.begin() + 5),
              (Bytes{0x2C, 0x01, 0x00, 0x00, 'x'}));
}

TEST(CommandFrame, WithoutPayloadIsTheHeaderAlone) {
    EXPECT_EQ(command_frame(0x0020, {}), (Bytes{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x7B}));
}

TEST(CommandFrame, CountsAndChecksThePayload) {
    const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
    const Bytes frame = command_frame(0xBEEF, data);
    // A wrong size stops the test here, before the indexing up to frame[12] could run past the
    // end.
    ASSERT_EQ(frame.size(), 8u + 3u + 2u);
    EXPECT_EQ(frame[0], 0xEF);  // command, little-endian
    EXPECT_EQ(frame[1], 0xBE);
    EXPECT_EQ(frame[2], 5);  // payload length includes the payload's CRC
    EXPECT_EQ(frame[3], 0);
    EXPECT_EQ(frame[4], 0);
    EXPECT_EQ(frame[5], 0);
    const std::uint16_t header_crc = crc16_modbus(std::span(frame).first(6));
    EXPECT_EQ(frame[6], header_crc & 0xFF);
    EXPECT_EQ(frame[7], header_crc >> 8);
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 11), (Bytes{0xAA, 0xBB, 0xCC}));
    const std::uint16_t payload_crc = crc16_modbus(data);
    EXPECT_EQ(frame[11], payload_crc & 0xFF);
    EXPECT_EQ(frame[12], payload_crc >> 8);
    // A frame checked over its whole length, CRC included, leaves a zero remainder.
    EXPECT_EQ(crc16_modbus(std::span(frame).first(8)), 0);
    // The remainder is zero only because the CRC is stored low byte first.
    EXPECT_EQ(crc16_modbus(std::span(frame).subspan(8)), 0);
}

TEST(StartSequence, IsExactlyTheFiveWritesTheInstrumentExpects) {
    EXPECT_EQ(start_sequence(), golden::start_sequence);
    for (const Bytes& write : start_sequence()) {
        EXPECT_LE(write.size(), max_write_size);
    }
}

}  // namespace
}  // namespace gustwick::device
