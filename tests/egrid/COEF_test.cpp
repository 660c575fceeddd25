// COEFI and COEFJ: the cubic through four samples, bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "field_helpers.hpp"
#include "quelbrandt/egrid.hpp"

namespace {

using egridtest::bits;
using egridtest::from_bits;

struct CoefCase {
    std::string name;
    std::array<float, 4> samples;
    std::array<std::uint32_t, 4> abcd;  // bits of a, b, c, d
};

std::vector<CoefCase> cases() {
    const float quiet_a = from_bits(0x7FC01234u);
    const float quiet_b = from_bits(0xFFC05678u);
    const float signalling = from_bits(0x7F800001u);
    const float inf = egridtest::kInf;
    return {
        {"Ones", {1, 1, 1, 1}, {0x00000000u, 0x00000000u, 0x00000000u, 0x3F800000u}},
        // Exact -1/6, 1/6, -13/3 and 11/6 would give a = 0 and c = 1.
        {"Ramp", {1, 2, 3, 4}, {0x35880000u, 0x00000000u, 0x3F7FFFF0u, 0x00000000u}},
        {"FirstWeights", {1, 0, 0, 0}, {0xBE2AAAC1u, 0x3FC00000u, 0xC08AAAAAu, 0x40800000u}},
        {"LastWeights", {0, 0, 0, 1}, {0x3E2AAAC1u, 0xBF800000u, 0x3FEAAAA8u, 0xBF800000u}},
        // Fused products, or the four products added left to right, give other
        // bits (0xBF1DDDBC for a when added left to right).
        {"PairingAndRounding", {3.7f, -1.1f, 2.2f, 9.9f}, {0xBF1DDDBEu, 0x40F80003u, 0xC1BDDDE0u, 0x41A26668u}},
        {"EqualNegative", {-3.75f, -3.75f, -3.75f, -3.75f}, {0x00000000u, 0x00000000u, 0xB6000000u, 0xC0700000u}},
        {"EqualLarge",
         {123456.7f, 123456.7f, 123456.7f, 123456.7f},
         {0x00000000u, 0x00000000u, 0xBD800000u, 0x47F12058u}},
        {"EqualSubnormal",
         {1.0E-40f, 1.0E-40f, 1.0E-40f, 1.0E-40f},
         {0x00000000u, 0x00000000u, 0x00000000u, 0x000116C2u}},
        // Where NaNs meet in a sum, the left one's NaN, quieted, whatever the
        // processor prefers (aarch64 a signalling one) or the compiler's order
        // of the operands.
        {"NaNOfTheLeftSample", {quiet_a, signalling, 1, 1}, {0x7FC01234u, 0x7FC01234u, 0x7FC01234u, 0x7FC01234u}},
        {"SignallingNaNQuieted", {signalling, quiet_a, 1, 1}, {0x7FC00001u, 0x7FC00001u, 0x7FC00001u, 0x7FC00001u}},
        {"NaNOfTheLeftPair", {quiet_a, 1, quiet_b, 1}, {0x7FC01234u, 0x7FC01234u, 0x7FC01234u, 0x7FC01234u}},
        {"NaNOfTheRightPair", {1, 1, quiet_b, 1}, {0xFFC05678u, 0xFFC05678u, 0xFFC05678u, 0xFFC05678u}},
        // A NaN sample keeps its sign through every weight, -1 included, as
        // the processor's multiply keeps it; a product by -1 carried out as a
        // negation would flip it in b and d.
        {"NaNOfTheLastSample", {1, 2, 3, from_bits(0x7FC12345u)}, {0x7FC12345u, 0x7FC12345u, 0x7FC12345u, 0x7FC12345u}},
        {"NegativeNaNOfTheLastSample",
         {1, 2, 3, from_bits(0xFFC12345u)},
         {0xFFC12345u, 0xFFC12345u, 0xFFC12345u, 0xFFC12345u}},
        {"SignallingNaNOfTheLastSample",
         {0, 0, 0, from_bits(0xFF812345u)},
         {0xFFC12345u, 0xFFC12345u, 0xFFC12345u, 0xFFC12345u}},
        // Each weight pair has one sign of each: products of infinity meet as
        // +inf and -inf, whose NaN is 7FC00000 on every machine.
        {"InfinitiesOfBothSignsMeet", {inf, inf, 1, 1}, {0x7FC00000u, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u}},
    };
}

// An 11 x 13 field of values that no case uses, so a sample taken from the
// wrong place changes the result.
constexpr std::int32_t kIm = 11;
constexpr std::int32_t kJm = 13;

std::vector<float> background() {
    std::vector<float> f(kIm * kJm);
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = 1000.0f + static_cast<float>(k);
    return f;
}

std::size_t at(std::int32_t i, std::int32_t j) { return static_cast<std::size_t>((i - 1) + (j - 1) * kIm); }

using Routine = void (*)(const float*, const std::int32_t&, const std::int32_t&, const std::int32_t&,
                         const std::int32_t&, float&, float&, float&, float&);

std::array<std::uint32_t, 4> run(Routine routine, const std::vector<float>& field, std::int32_t jm, std::int32_t i,
                                 std::int32_t j) {
    float a = 0, b = 0, c = 0, d = 0;
    routine(field.data(), kIm, jm, i, j, a, b, c, d);
    return {bits(a), bits(b), bits(c), bits(d)};
}

void PrintTo(const CoefCase& c, std::ostream* os) { *os << c.name; }

class Coefficients : public ::testing::TestWithParam<CoefCase> {};

TEST_P(Coefficients, AlongARow) {
    const CoefCase& c = GetParam();
    std::vector<float> field = background();
    for (std::int32_t s = 0; s < 4; ++s) field[at(3 + 2 * s, 4)] = c.samples[static_cast<std::size_t>(s)];
    EXPECT_EQ(run(egrid::COEFI, field, kJm, 3, 4), c.abcd);
    EXPECT_EQ(run(egrid::COEFI, field, 1, 3, 4), c.abcd) << "jm only declares the shape";
}

TEST_P(Coefficients, AlongAColumn) {
    const CoefCase& c = GetParam();
    std::vector<float> field = background();
    for (std::int32_t s = 0; s < 4; ++s) field[at(5, 2 + 2 * s)] = c.samples[static_cast<std::size_t>(s)];
    EXPECT_EQ(run(egrid::COEFJ, field, kJm, 5, 2), c.abcd);
    EXPECT_EQ(run(egrid::COEFJ, field, 9, 5, 2), c.abcd) << "jm only declares the shape";
}

INSTANTIATE_TEST_SUITE_P(COEF, Coefficients, ::testing::ValuesIn(cases()),
                         [](const auto& tp) { return tp.param.name; });

// The smallest field that shows a NaN's sign through the weight -1: one row
// 1, 0, 2, 0, 3, 0, NaN, 0.
TEST(COEF, NaNSampleKeepsItsSignInOneRow) {
    const std::vector<float> field = {1, 0, 2, 0, 3, 0, from_bits(0x7FC12345u), 0};
    float a = 0, b = 0, c = 0, d = 0;
    egrid::COEFI(field.data(), 8, 1, 1, 1, a, b, c, d);
    EXPECT_EQ((std::array<std::uint32_t, 4>{bits(a), bits(b), bits(c), bits(d)}),
              (std::array<std::uint32_t, 4>{0x7FC12345u, 0x7FC12345u, 0x7FC12345u, 0x7FC12345u}));
}

TEST(COEF, EqualSamplesGiveZeroCubicTerm) {
    for (float v : {2.5f, -7.0f, 0.1f, 3.0E30f, -1.0E-42f}) {
        const std::vector<float> field = {v, 0, v, 0, v, 0, v};
        float a = 1, b = 1, c = 1, d = 1;
        egrid::COEFI(field.data(), 7, 1, 1, 1, a, b, c, d);
        EXPECT_EQ(bits(a), 0u) << v;
    }
}

}  // namespace
