// EFILL: which fields are filled, the double-precision mean, the console line.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "field_helpers.hpp"
#include "quelbrandt/egrid.hpp"

namespace {

using egridtest::bits;
using egridtest::bits_of;
using egridtest::from_bits;
using egridtest::kInf;

constexpr float S = egrid::SPVAL;
// A quiet NaN with a payload, so that a comparison of bits shows whether EFILL left it untouched.
constexpr std::uint32_t kPayloadNaN = 0x7FC0ABCDu;
const float kNaN = from_bits(kPayloadNaN);

// One call of EFILL on an nx by ny field and the field it must leave behind. Where nx or ny is not
// positive, the vector still holds values, to show that none is touched.
struct FillCase {
    std::string name;
    std::vector<float> field;
    std::int32_t nx;
    std::int32_t ny;
    std::vector<float> expected;
};

// Values 1 to 14 with the 3 and the 14 replaced by the special value.
std::vector<float> ramp_with_specials() {
    std::vector<float> v;
    for (int k = 1; k <= 14; ++k) v.push_back(static_cast<float>(k));
    v[2] = S;   // in the first block of either width
    v[13] = S;  // in the block that ends the field
    return v;
}

// Starts from the same input, so the two fields differ only at the filled places.
std::vector<float> ramp_filled() {
    std::vector<float> v = ramp_with_specials();
    // (1 + ... + 14 - 3 - 14) / 12 = 88 / 12, rounded once to float.
    v[2] = v[13] = from_bits(0x40EAAAABu);
    return v;
}

std::vector<FillCase> cases() {
    // In storage order the small values 2, 3 and 2 are lost beside the large ones, which leaves
    // -(5 * 2^53 + 2^29). A sixth of that lies exactly halfway between two floats and rounds to
    // the even one, 0xD9D55556. An order that keeps some of the small values ends just short of
    // halfway and rounds the other way.
    const float minus_2_29 = from_bits(0xCE000000u);
    const float minus_2_53 = from_bits(0xDA000000u);
    const float minus_2_55 = from_bits(0xDB000000u);
    // The floats on either side of SPVAL, 1/16 away. They show that the comparison is exact: the
    // lower one is averaged, the upper one stops the fill.
    const float below_spval = from_bits(0x497423EFu);  // 999998.9375
    const float above_spval = from_bits(0x497423F1u);  // 999999.0625
    // The mean divides by the number of values counted, not by the field size: {S, 2, S, 4, 6, S}
    // gives 12 / 3 = 4. A NaN is left out of both sum and count, so {1, NaN, 3, S} gives 4 / 2 =
    // 2. Any value above SPVAL, +inf included, leaves every special value in place.
    return {
        {"OneSpecialTakesTheMean", {1, 2, S, 4}, 2, 2, {1, 2, from_bits(0x40155555u), 4}},
        // A float sum would lose both 2^-5 against 999998 and give 333332.65625.
        {"SumIsInDouble", {999998.0f, 0.03125f, 0.03125f, S}, 4, 1, {999998.0f, 0.03125f, 0.03125f, 333332.6875f}},
        // Summed in storage order the mean rounds to 0xD9D55556; summed backwards,
        // pairwise or in four lanes it rounds to 0xD9D55555.
        {"SumIsInStorageOrder",
         {2, minus_2_29, minus_2_55, 3, minus_2_53, 2, S},
         7,
         1,
         {2, minus_2_29, minus_2_55, 3, minus_2_53, 2, from_bits(0xD9D55556u)}},
        {"EverySpecialGetsTheSameMean", {S, 2, S, 4, 6, S}, 3, 2, {4, 2, 4, 4, 6, 4}},
        {"SpecialsInLanesAndTail", ramp_with_specials(), 7, 2, ramp_filled()},
        {"NaNIsNeitherCountedNorReplaced", {1, kNaN, 3, S}, 4, 1, {1, kNaN, 3, 2}},
        {"NegativeInfinityIsCounted", {-kInf, S, 1}, 3, 1, {-kInf, -kInf, 1}},
        {"NearestValueBelowIsCounted", {below_spval, S}, 2, 1, {below_spval, below_spval}},
        {"LargerValueStopsTheFill", {S, 1.0E7f, 3}, 3, 1, {S, 1.0E7f, 3}},
        {"NearestValueAboveStopsTheFill", {S, above_spval}, 2, 1, {S, above_spval}},
        {"InfinityStopsTheFill", {S, kInf, 3}, 1, 3, {S, kInf, 3}},
        {"NoSpecialNoChange", {5, -1, 0}, 3, 1, {5, -1, 0}},
        {"EmptyRowsNoChange", {S, 1}, 0, 2, {S, 1}},
        {"EmptyColumnsNoChange", {S, 1}, 2, -1, {S, 1}},
    };
}

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillTable : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTable, FillsInPlace) {
    const FillCase& c = GetParam();
    // EFILL writes into its argument, so it works on a copy and the case keeps its input.
    std::vector<float> field = c.field;
    egridtest::KeptLines console;
    egrid::EFILL(field.data(), c.nx, c.ny, console);
    // Bits: a NaN keeps its payload and the mean is rounded exactly once.
    EXPECT_EQ(bits_of(field), bits_of(c.expected));
    // Neither a completed fill nor a blocked one writes to the console.
    EXPECT_EQ(console.lines, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EFILL, FillTable, ::testing::ValuesIn(cases()), [](const auto& tp) { return tp.param.name; });

struct LineCase {
    std::string name;
    std::vector<float> field;
    std::int32_t nx;
    std::int32_t ny;
    // Empty when EFILL must stay silent.
    std::vector<std::string> lines;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConsoleLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLine, OnlyWhenEveryValueIsSpecial) {
    const LineCase& c = GetParam();
    std::vector<float> field = c.field;
    egridtest::KeptLines console;
    egrid::EFILL(field.data(), c.nx, c.ny, console);
    EXPECT_EQ(console.lines, c.lines);
    // Each line must also carry its source place, so there are as many places as lines.
    EXPECT_EQ(console.places, std::vector<std::string>(c.lines.size(), "EFILL:91"));
    // With no value to average there is no mean, and the special values stay. Bits are compared
    // because a NaN never equals itself.
    EXPECT_EQ(bits_of(field), bits_of(c.field)) << "the field must stay unchanged";
}

const std::vector<std::string> kAllSpecial = {" EFILL:  ALL DATA ON EGRID EQUAL SPVAL"};

// NaNs do not count as data, so a field of special values and NaNs still gets the line. A field
// with no rows or no columns gets none, although its buffer holds only special values.
INSTANTIATE_TEST_SUITE_P(EFILL, ConsoleLine,
                         ::testing::Values(LineCase{"AllSpecial", std::vector<float>(9, S), 3, 3, kAllSpecial},
                                           LineCase{"AllSpecialOrNaN", {S, kNaN, S, S, kNaN, S}, 2, 3, kAllSpecial},
                                           LineCase{"NotFilled", {S, 2.0E6f}, 2, 1, {}},
                                           LineCase{"EmptyField", {S, S}, 0, 2, {}},
                                           LineCase{"EmptyRows", {S, S}, 2, 0, {}}),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
