// MINMAX: the ordered fold in storage order, its NaN and signed-zero cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "field_helpers.hpp"
#include "quelbrandt/egrid.hpp"

namespace {

using egridtest::bits;
using egridtest::from_bits;
using egridtest::kInf;

// The fold starts its minimum here, so the bits come back unchanged when the field has no points
// or when every value lies above 1.0E30.
constexpr std::uint32_t kInitialMinBits = 0x7149F2CAu;  // 1.0E30
constexpr std::uint32_t kInitialMaxBits = 0xF149F2CAu;  // -1.0E30
constexpr std::uint32_t kPlusZero = 0x00000000u;
constexpr std::uint32_t kMinusZero = 0x80000000u;
// Both NaNs are quiet but differ in sign and payload, so a NaN result shows which input it came
// from.
constexpr std::uint32_t kNaNA = 0x7FC0BEEFu;
constexpr std::uint32_t kNaNB = 0xFFD00001u;

struct MinMaxCase {
    std::string name;
    std::vector<float> values;
    // The extents alone set how many values count. The pair -3, -2 has the positive product 6, yet
    // the expected result is that of an empty field.
    std::int32_t nx;
    std::int32_t ny;
    // Expected results are kept as bits, because a float comparison finds -0.0 equal to +0.0 and a
    // NaN unequal to itself.
    std::uint32_t vmin;
    std::uint32_t vmax;
};

// 1, 2, ..., n with a few values replaced; long enough that most of it goes
// through whole blocks and the rest through the block that ends the field.
std::vector<float> ramp(int n, std::vector<std::pair<int, float>> changes = {}, float sign = 1.0f) {
    std::vector<float> v;
    for (int k = 1; k <= n; ++k) v.push_back(sign * static_cast<float>(k));
    // Positions count from 0 while the ramp counts from 1, so {20, nan_a} replaces the value 21
    // and the next value is 22. A replacement is stored as given, without `sign`, and its position
    // must be below n.
    for (auto [pos, value] : changes) v[static_cast<std::size_t>(pos)] = value;
    return v;
}

std::vector<MinMaxCase> cases() {
    const float nan_a = from_bits(kNaNA);
    const float nan_b = from_bits(kNaNB);
    // The minimum keeps its old value only if that is less than the new one, so a tie or a NaN on
    // either side takes the new value: 1, NaN, 5 gives 1, NaN, 5. The maximum changes only for a
    // greater value, so it passes over NaNs and keeps the first of two zeros.
    return {
        {"NaNInTheMiddleIsReplacedByTheNextValue", {1.0f, nan_a, 5.0f}, 3, 1, bits(5.0f), bits(5.0f)},
        {"NaNLastStaysAsMinimum", {3.0f, nan_a}, 2, 1, kNaNA, bits(3.0f)},
        {"PlusThenMinusZero", {0.0f, -0.0f}, 2, 1, kMinusZero, kPlusZero},
        {"MinusThenPlusZero", {-0.0f, 0.0f}, 1, 2, kPlusZero, kMinusZero},
        {"AllAboveTheInitialMinimum", {2.0E30f, 1.0E31f}, 2, 1, kInitialMinBits, bits(1.0E31f)},
        {"AllBelowTheInitialMaximum", {-1.0E31f, -2.0E30f}, 2, 1, bits(-1.0E31f), kInitialMaxBits},
        {"Infinities", {kInf, -kInf}, 2, 1, bits(-kInf), bits(kInf)},
        {"EmptyRows", {1.0f}, 0, 1, kInitialMinBits, kInitialMaxBits},
        {"EmptyColumns", {1.0f}, 1, 0, kInitialMinBits, kInitialMaxBits},
        {"NegativeExtents", {1.0f}, -3, -2, kInitialMinBits, kInitialMaxBits},
        // 37 values: 32 in whole blocks of either width, 5 in the block that ends the field.
        {"LongRamp", ramp(37), 37, 1, bits(1.0f), bits(37.0f)},
        {"LongLastZeroIsThePlusOne", ramp(37, {{3, -0.0f}, {26, 0.0f}}), 37, 1, kPlusZero, bits(37.0f)},
        {"LongLastZeroIsTheMinusOne", ramp(37, {{2, 0.0f}, {29, -0.0f}}), 1, 37, kMinusZero, bits(37.0f)},
        {"LongZeroInTheTailIsLast", ramp(37, {{9, -0.0f}, {35, 0.0f}}), 37, 1, kPlusZero, bits(37.0f)},
        {"LongNegativeFirstZeroIsMax", ramp(37, {{5, 0.0f}, {30, -0.0f}}, -1.0f), 37, 1, bits(-37.0f), kPlusZero},
        {"LongNegativeFirstZeroIsMaxMinus", ramp(37, {{6, -0.0f}, {17, 0.0f}}, -1.0f), 37, 1, bits(-37.0f), kMinusZero},
        {"LongNaNResetsTheMinimum", ramp(37, {{20, nan_a}}), 37, 1, bits(22.0f), bits(37.0f)},
        {"LongLastOfTwoNaNsCounts", ramp(37, {{5, nan_a}, {18, nan_b}}), 37, 1, bits(20.0f), bits(37.0f)},
        {"LongNaNJustBeforeTheTail", ramp(37, {{31, nan_b}}), 37, 1, bits(33.0f), bits(37.0f)},
        {"LongNaNLast", ramp(37, {{36, nan_b}}), 37, 1, kNaNB, bits(36.0f)},
        {"LongNaNLastOfTheLanes", ramp(32, {{31, nan_a}}), 32, 1, kNaNA, bits(31.0f)},
        {"LongZerosAfterANaN", ramp(37, {{4, nan_a}, {10, -0.0f}, {25, 0.0f}}), 37, 1, kPlusZero, bits(37.0f)},
    };
}

// GoogleTest finds this overload by argument lookup and prints the case's name in place of its raw
// bytes.
void PrintTo(const MinMaxCase& c, std::ostream* os) { *os << c.name; }

class MinMaxTable : public ::testing::TestWithParam<MinMaxCase> {};

TEST_P(MinMaxTable, FoldsInStorageOrder) {
    const MinMaxCase& c = GetParam();
    // No case expects 123 or 456, so a result that MINMAX leaves unwritten, even for an empty
    // field, fails the comparison.
    float vmin = 123.0f;
    float vmax = 456.0f;
    egrid::MINMAX(c.values.data(), c.nx, c.ny, vmin, vmax);
    // Bits, not values: the sign of a zero and the NaN payload are the point.
    EXPECT_EQ(bits(vmin), c.vmin);
    EXPECT_EQ(bits(vmax), c.vmax);
}

// The case names become test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(MINMAX, MinMaxTable, ::testing::ValuesIn(cases()),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
