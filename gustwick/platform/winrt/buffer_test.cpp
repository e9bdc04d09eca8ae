/*
 * Checks the two buffer functions against a simulated IBuffer whose storage can be inspected and
 * whose byte access can be withheld. Reading is checked against Length, filling against capacity,
 * and each refusal by its result and, where the data is too long, by the Length left behind.
 */
#include "gustwick/platform/winrt/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/winrt/buffer.h"

namespace gustwick::platform::winrt {
namespace {

using sim::winrt::ByteBuffer;
using sim::winrt::make;
using Bytes = std::vector<std::uint8_t>;
constexpr auto without_byte_access = ByteBuffer::ByteAccess::none;

UINT32 length_of(ByteBuffer* buffer) {
    UINT32 length = 0;
    buffer->get_Length(&length);
    return length;
}

TEST(BufferBytes, AreTheLengthBytesOfTheBuffer) {
    // Capacity 32, ten bytes stored and Length 8 are three different sizes, so a read that took
    // the wrong one would show.
    auto buffer = make<ByteBuffer>(32);
    const Bytes stored = {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A, 0xEE, 0xEE};
    BYTE* data = nullptr;
    buffer->Buffer(&data);
    std::copy(stored.begin(), stored.end(), data);
    buffer->put_Length(8);  // capacity and stale bytes beyond Length are not data
    EXPECT_EQ(buffer_bytes(buffer.get()), (Bytes{0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A}));

    buffer->put_Length(0);
    EXPECT_TRUE(buffer_bytes(buffer.get()).empty());
    EXPECT_TRUE(buffer_bytes(nullptr).empty());
    // With Length 4, the empty result can come only from the refused access, not from a zero
    // Length.
    auto closed = make<ByteBuffer>(4, without_byte_access);
    closed->put_Length(4);
    EXPECT_TRUE(buffer_bytes(closed.get()).empty());
}

TEST(FillBuffer, CopiesTheBytesAndSetsTheLength) {
    const Bytes frame = {0x04, 0x00, 0x15, 0x00, 0x00, 0x00, 0x05, 0x93, 0x0F, 0x00,
                         0x00, 0x00, 0x46, 0x69, 0x72, 0x6D, 0x77, 0x61, 0x72, 0x65};
    auto buffer = make<ByteBuffer>(20);
    EXPECT_EQ(fill_buffer(buffer.get(), frame), S_OK);
    EXPECT_EQ(length_of(buffer.get()), 20u);
    EXPECT_EQ(buffer->storage(), frame);
    EXPECT_EQ(buffer_bytes(buffer.get()), frame);

    // No bytes into capacity 0 is a fit, not a refusal.
    auto empty = make<ByteBuffer>(0);
    EXPECT_EQ(fill_buffer(empty.get(), {}), S_OK);
    EXPECT_EQ(length_of(empty.get()), 0u);
}

TEST(FillBuffer, RefusesWhatDoesNotFit) {
    // Nine bytes against a capacity of 8: a single byte too many must already be refused, with
    // Length left at 0.
    const Bytes frame(9, 0x56);
    auto small = make<ByteBuffer>(8);
    EXPECT_TRUE(FAILED(fill_buffer(small.get(), frame)));
    EXPECT_EQ(length_of(small.get()), 0u);
    // Capacity 16 would hold the nine bytes, so E_NOINTERFACE comes from the missing byte access
    // alone.
    auto closed = make<ByteBuffer>(16, without_byte_access);
    EXPECT_EQ(fill_buffer(closed.get(), frame), E_NOINTERFACE);
    EXPECT_EQ(fill_buffer(nullptr, frame), E_POINTER);
}

}  // namespace
}  // namespace gustwick::platform::winrt
