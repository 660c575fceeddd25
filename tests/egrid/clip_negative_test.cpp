// clip_negative: which values become +0.0, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "field_helpers.hpp"
#include "quelbrandt/egrid.hpp"

namespace {

using egridtest::bits_of;
using egridtest::from_bits;

struct Clipped {
    std::uint32_t before;
    std::uint32_t after;
};

// Bits, so that the sign of a zero and a NaN's payload count.
const Clipped kValues[] = {
    {0xC0400000u, 0x00000000u},  // -3.0
    {0xFF800000u, 0x00000000u},  // negative infinity
    {0x80000001u, 0x00000000u},  // the negative subnormal nearest zero
    {0xFF7FFFFFu, 0x00000000u},  // the most negative finite value
    {0x80000000u, 0x80000000u},  // -0.0 is not below zero
    {0x00000000u, 0x00000000u},  // +0.0
    {0xFFC01234u, 0xFFC01234u},  // a NaN with the sign bit set
    {0x7F800001u, 0x7F800001u},  // a signalling NaN
    {0x00000001u, 0x00000001u},  // the positive subnormal nearest zero
    {0x7F800000u, 0x7F800000u},  // positive infinity
    {0x3F800000u, 0x3F800000u},  // 1.0
};
constexpr std::size_t kKinds = sizeof kValues / sizeof kValues[0];

TEST(clip_negative, ClipsOnlyValuesBelowZero) {
    // Every length up to a few blocks, each kind of value at every position,
    // so that each kind meets every lane of every target's blocks.
    for (std::size_t n = 1; n <= 40; ++n) {
        std::vector<float> field;
        std::vector<float> expected;
        for (std::size_t k = 0; k < n; ++k) {
            field.push_back(from_bits(kValues[(k * 7 + n) % kKinds].before));
            expected.push_back(from_bits(kValues[(k * 7 + n) % kKinds].after));
        }
        egrid::clip_negative(field.data(), static_cast<std::int64_t>(n));
        ASSERT_EQ(bits_of(field), bits_of(expected)) << "n " << n;
    }
}

TEST(clip_negative, LeavesValuesOutsideTheCountAlone) {
    std::vector<float> field(12, -1.0f);
    egrid::clip_negative(field.data() + 2, 7);
    EXPECT_EQ(bits_of(field), bits_of({-1, -1, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1}));
    egrid::clip_negative(field.data(), 0);
    egrid::clip_negative(field.data(), -5);
    EXPECT_EQ(bits_of(field), bits_of({-1, -1, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1}));
}

}  // namespace
