#include "gustwick/platform/winrt/buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fakes/winrt_fakes.h"

namespace gustwick::platform::winrt {
namespace {

using testing::FakeBuffer;
using testing::make;
using Bytes = std::vector<std::uint8_t>;

TEST(BufferBytes, AreTheLengthBytesOfTheBuffer) {
    auto buffer = make<FakeBuffer>(32);
    buffer->bytes = {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A, 0xEE, 0xEE};
    buffer->length = 8;  // capacity and stale bytes beyond Length are not data
    EXPECT_EQ(buffer_bytes(buffer.get()), (Bytes{0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A}));

    buffer->length = 0;
    EXPECT_TRUE(buffer_bytes(buffer.get()).empty());
    EXPECT_TRUE(buffer_bytes(nullptr).empty());
    auto closed = make<FakeBuffer>(4, /*byte_access=*/false);
    closed->length = 4;
    EXPECT_TRUE(buffer_bytes(closed.get()).empty());
}

TEST(FillBuffer, CopiesTheBytesAndSetsTheLength) {
    const Bytes frame = {0x04, 0x00, 0x15, 0x00, 0x00, 0x00, 0x05, 0x93, 0x0F, 0x00,
                         0x00, 0x00, 0x46, 0x69, 0x72, 0x6D, 0x77, 0x61, 0x72, 0x65};
    auto buffer = make<FakeBuffer>(20);
    EXPECT_EQ(fill_buffer(buffer.get(), frame), S_OK);
    EXPECT_EQ(buffer->length, 20u);
    EXPECT_EQ(buffer->bytes, frame);
    EXPECT_EQ(buffer_bytes(buffer.get()), frame);

    auto empty = make<FakeBuffer>(0);
    EXPECT_EQ(fill_buffer(empty.get(), {}), S_OK);
    EXPECT_EQ(empty->length, 0u);
}

TEST(FillBuffer, RefusesWhatDoesNotFit) {
    const Bytes frame(9, 0x56);
    auto small = make<FakeBuffer>(8);
    EXPECT_TRUE(FAILED(fill_buffer(small.get(), frame)));
    EXPECT_EQ(small->length, 0u);
    auto closed = make<FakeBuffer>(16, /*byte_access=*/false);
    EXPECT_EQ(fill_buffer(closed.get(), frame), E_NOINTERFACE);
    EXPECT_EQ(fill_buffer(nullptr, frame), E_POINTER);
}

}  // namespace
}  // namespace gustwick::platform::winrt
