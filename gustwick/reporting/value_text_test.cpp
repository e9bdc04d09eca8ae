#include "gustwick/reporting/value_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

// Counts heap allocations so the test can prove write_value_text makes none.
namespace {
std::atomic<long> allocation_count{0};

// Out of line so the compiler does not pair this free() with operator new.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    ++allocation_count;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace gustwick::reporting {
namespace {

struct Case {
    std::uint32_t bits;  // the reading as its IEEE 754 bit pattern, to leave no doubt
    const char* text;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << std::hex << "0x" << c.bits << " -> " << c.text;
}

class ValueTextTest : public testing::TestWithParam<Case> {};

TEST_P(ValueTextTest, WritesTheValueText) {
    const float reading = std::bit_cast<float>(GetParam().bits);
    EXPECT_EQ(value_text(reading), GetParam().text);

    std::array<char, max_value_text_size> out{};
    const std::size_t size = write_value_text(reading, out.data());
    EXPECT_EQ(std::string(out.data(), size), GetParam().text);
}

// Expected texts are Python's repr() of the float widened to a double.
INSTANTIATE_TEST_SUITE_P(
    Examples, ValueTextTest,
    testing::Values(Case{0x41ac0000, "21.5"},                // 21.5
                    Case{0x41bb3333, "23.399999618530273"},  // nearest to 23.4
                    Case{0x3f99999a, "1.2000000476837158"},  // nearest to 1.2
                    Case{0x42c80000, "100.0"}, Case{0x3f800000, "1.0"}, Case{0x3f000000, "0.5"},
                    Case{0x00000000, "0.0"}, Case{0x80000000, "-0.0"},
                    Case{0x7f7fffff, "3.4028234663852886e+38"},  // largest finite
                    Case{0x00000001, "1.401298464324817e-45"},   // smallest subnormal
                    Case{0x007fffff, "1.1754942106924411e-38"},  // largest subnormal
                    Case{0x00800000, "1.1754943508222875e-38"},  // smallest normal
                    Case{0x3dcccccd, "0.10000000149011612"},     // nearest to 0.1
                    Case{0x47f12065, "123456.7890625"}, Case{0x501502f9, "10000000000.0"}));

// Fixed for decimal exponents -4 <= x < 16, scientific outside.
INSTANTIATE_TEST_SUITE_P(
    NotationBoundaries, ValueTextTest,
    testing::Values(Case{0x3727c5ac, "9.999999747378752e-06"},    // nearest to 1e-5
                    Case{0x38d1b717, "9.999999747378752e-05"},    // nearest to 1e-4: x = -5
                    Case{0x38d1b718, "0.00010000000474974513"},   // next one up: x = -4
                    Case{0x39000000, "0.0001220703125"},          // 2^-13
                    Case{0x38800000, "6.103515625e-05"},          // 2^-14
                    Case{0x35800000, "9.5367431640625e-07"},      // 2^-20
                    Case{0x3a83126f, "0.0010000000474974513"},    // nearest to 0.001
                    Case{0x58635fa9, "999999986991104.0"},        // nearest to 1e15
                    Case{0x5a000000, "9007199254740992.0"},       // 2^53
                    Case{0x5a0e1bc9, "9999999198822400.0"},       // largest below 1e16: x = 15
                    Case{0x5a0e1bca, "1.0000000272564224e+16"},   // nearest to 1e16: x = 16
                    Case{0x5a800000, "1.8014398509481984e+16"},   // 2^54
                    Case{0x7e967699, "9.999999680285692e+37"}));  // nearest to 1e38

INSTANTIATE_TEST_SUITE_P(Negatives, ValueTextTest,
                         testing::Values(Case{0xc1bb3333, "-23.399999618530273"},
                                         Case{0xbf800000, "-1.0"},
                                         Case{0xb727c5ac, "-9.999999747378752e-06"},
                                         Case{0xb8d1b718, "-0.00010000000474974513"},
                                         Case{0xda0e1bca, "-1.0000000272564224e+16"},
                                         Case{0xff7fffff, "-3.4028234663852886e+38"},
                                         Case{0x80000001, "-1.401298464324817e-45"}));

// Quiet and signalling NaNs of both signs and various payloads.
INSTANTIATE_TEST_SUITE_P(NonFinite, ValueTextTest,
                         testing::Values(Case{0x7f800000, "inf"}, Case{0xff800000, "-inf"},
                                         Case{0x7fc00000, "nan"}, Case{0xffc00000, "nan"},
                                         Case{0x7f800001, "nan"}, Case{0x7fa5a5a5, "nan"},
                                         Case{0x7fffffff, "nan"}, Case{0xffffffff, "nan"},
                                         Case{0xff800001, "nan"}));

TEST(WriteValueText, StaysWithinTheBufferAndAllocatesNothing) {
    // The longest texts: a sign, and either 17 digits in scientific form or
    // fixed notation at x = -4.
    for (const std::uint32_t bits :
         {0x807fffffu, 0x80800000u, 0xb8d1b718u, 0xff7fffffu, 0xda0e1bc9u, 0xffc00000u}) {
        std::array<char, 2 * max_value_text_size> out;
        out.fill('#');
        const long allocations_before = allocation_count.load();
        const std::size_t size = write_value_text(std::bit_cast<float>(bits), out.data());
        EXPECT_EQ(allocation_count.load(), allocations_before) << std::hex << bits;
        EXPECT_LT(size, max_value_text_size) << std::hex << bits;
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(size), out.end(),
                                [](char c) { return c == '#'; }))
            << std::hex << bits;
    }
}

}  // namespace
}  // namespace gustwick::reporting
