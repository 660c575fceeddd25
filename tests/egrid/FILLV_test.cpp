// FILLV: hand-worked grids, edge sizes, the negative-value pass, the fill and
// the console lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "field_helpers.hpp"
#include "quelbrandt/egrid.hpp"

namespace {

using egridtest::bits;
using egridtest::bits_of;
using egridtest::from_bits;
using egridtest::kSentinel;

constexpr float S = egrid::SPVAL;

struct Expansion {
    std::vector<float> compact;  // as FILLV left it
    std::vector<float> full;
    egridtest::KeptLines console;
};

// Runs FILLV on a copy of `compact` with a full field that holds the sentinel,
// so that any point FILLV forgets shows up.
Expansion expand(std::vector<float> compact, std::int32_t mode, std::int32_t im, std::int32_t jm) {
    Expansion e{std::move(compact), egridtest::sentinel_field(static_cast<std::size_t>(im * jm)), {}};
    egrid::FILLV(e.compact.data(), e.full.data(), mode, im, jm, e.console);
    return e;
}

// C(k, j) = 10 j + k: every mean of the edge table is exact and names its neighbours.
std::vector<float> numbered(std::int32_t im, std::int32_t jm) {
    std::vector<float> c;
    for (std::int32_t j = 1; j <= jm; ++j)
        for (std::int32_t k = 1; k <= (im + 1) / 2; ++k) c.push_back(static_cast<float>(10 * j + k));
    return c;
}

std::vector<float> constant(std::int32_t im, std::int32_t jm, float value) {
    return std::vector<float>(static_cast<std::size_t>((im + 1) / 2 * jm), value);
}

TEST(FILLV, HandWorked3x3) {
    // Rows of the compact field: (1, 3), (5, unused), (7, 11).
    const auto e = expand({1, 3, 5, 99, 7, 11}, 1, 3, 3);
    const std::vector<float> expected = {1, 2, 3,  //
                                         4, 5, 7,  //
                                         7, 9, 11};
    EXPECT_EQ(bits_of(e.full), bits_of(expected));
}

TEST(FILLV, HandWorked5x5) {
    // Powers of two, so that every mean is exact and tells which points it used.
    const std::vector<float> compact = {1,    2,    4,    //
                                        8,    16,   500,  //
                                        32,   64,   128,  //
                                        256,  512,  600,  //
                                        1024, 2048, 4096};
    const std::vector<float> expected = {1,    1.5f, 2,     3,    4,     //
                                         16.5, 8,    22.5f, 16,   66,    //
                                         32,   90,   64,    180,  128,   //
                                         528,  256,  720,   512,  2112,  //
                                         1024, 1536, 2048,  3072, 4096};
    const auto e = expand(compact, 1, 5, 5);
    EXPECT_EQ(bits_of(e.full), bits_of(expected));
    EXPECT_EQ(bits_of(e.compact), bits_of(compact));
}

// The four H points around an inner V point are added in pairs, below with
// above and left with right, and the two sums then added. The grids below
// hold 2^24 = 16777216 at their V point's neighbours, where floats lie 2 apart
// above 2^24 and 1 apart below it, so that every other pairing and order of
// the four additions rounds to other bits. Mode 0: the negative V points stay
// as they are, to be seen.
constexpr float kTwo24 = 16777216.0f;

struct GroupingCase {
    std::string name;
    std::vector<float> compact;
    std::vector<float> expected;
};

void PrintTo(const GroupingCase& c, std::ostream* os) { *os << c.name; }

class FourPointGrouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(FourPointGrouping, AddsBelowWithAboveAndLeftWithRight) {
    const auto e = expand(GetParam().compact, 0, 5, 5);
    EXPECT_EQ(bits_of(e.full), bits_of(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(FILLV, FourPointGrouping,
                         ::testing::Values(
                             // (2, 3), in the inner odd row: ((below + above) + (left + right)) * 0.25
                             // = ((2^24 + 3) + (-2^24 + 0.5)) * 0.25; 2^24 + 3 rounds (a tie) to
                             // 2^24 + 4, -2^24 + 0.5 to -2^24, so 4 * 0.25 = 1. Paired as (below +
                             // left) + (above + right) it would be 3.5 * 0.25, as (below + right) +
                             // (above + left) 3 * 0.25, and added from left to right 4.5 * 0.25.
                             GroupingCase{"InnerOddRow",
                                          {0, 0, 0,           //
                                           kTwo24, 0, 0,      //
                                           -kTwo24, 0.5f, 0,  //
                                           3, 0, 0,           //
                                           0, 0, 0},
                                          {0,        0,      0,       0,      0,  //
                                           -8388608, kTwo24, 4194304, 0,      0,  //
                                           -kTwo24,  1,      0.5f,    0.125f, 0,  //
                                           -8388608, 3,      0.875f,  0,      0,  //
                                           0,        0,      0,       0,      0}},
                             // (3, 2), in an inner even row: ((left + right) + (below + above)) *
                             // 0.25 = ((2^24 + 3) + (-2^24 + 0.5)) * 0.25 = 1, with the same
                             // roundings; the other pairings give 3.5 * 0.25 and 3 * 0.25.
                             GroupingCase{"InnerEvenRow",
                                          {0, -kTwo24, 0,  //
                                           kTwo24, 3, 0,   //
                                           0, 0.5f, 0,     //
                                           0, 0, 0,        //
                                           0, 0, 0},
                                          {0, -8388608, -kTwo24, -8388608, 0,  //
                                           0, kTwo24,   1,       3,        0,  //
                                           0, 4194304,  0.5f,    0.875f,   0,  //
                                           0, 0,        0.125f,  0,        0,  //
                                           0, 0,        0,       0,        0}}),
                         [](const auto& tp) { return tp.param.name; });

struct SizeCase {
    std::string name;
    std::int32_t im;
    std::int32_t jm;
    std::vector<float> compact;
    std::vector<float> expected;  // row by row
};

std::vector<SizeCase> size_cases() {
    return {
        {"OnePoint", 1, 1, numbered(1, 1), {11}},
        {"OneColumnOddRows", 1, 3, numbered(1, 3), {11, 21, 31}},
        {"OneColumnTwoRows", 1, 2, numbered(1, 2), {11, 0}},
        {"OneColumnFourRows", 1, 4, numbered(1, 4), {11, 21, 31, 0}},
        {"OneRow3", 3, 1, numbered(3, 1), {11, 11.5f, 12}},
        {"OneRow5", 5, 1, numbered(5, 1), {11, 11.5f, 12, 12.5f, 13}},
        {"OneRowEven", 2, 1, numbered(2, 1), {11, 0}},
        {"TwoByTwo", 2, 2, numbered(2, 2), {11, 0, 0, 0}},
        {"TwoColumns", 2, 3, numbered(2, 3), {11, 0, 21, 21, 31, 0}},
        {"TwoRows", 3, 2, numbered(3, 2), {11, 11.5f, 12, 0, 21.5f, 0}},
        {"EvenRowsFour",
         3,
         4,
         numbered(3, 4),
         {11, 11.5f, 12,  //
          21, 21, 22,     //
          31, 0, 32,      //
          0, 41.5f, 0}},
        {"EvenColumnsFour",
         4,
         3,
         numbered(4, 3),
         {11, 11.5f, 12, 0,  //
          21, 21, 0, 22,     //
          31, 31.5f, 32, 0}},
        {"EvenColumnsSix",
         6,
         3,
         numbered(6, 3),
         {11, 11.5f, 12, 12.5f, 13, 0,  //
          21, 21, 21.75f, 22, 0, 23,    //
          31, 31.5f, 32, 32.5f, 33, 0}},
        {"EvenRowsSix", 5, 6, numbered(5, 6), {11, 11.5f,  12,     12.5f,  13,  //
                                               21, 21,     21.75f, 22,     23,  //
                                               31, 31.25f, 32,     32.25f, 33,  //
                                               41, 41,     41.75f, 42,     43,  //
                                               51, 0,      52,     0,      53,  //
                                               0,  61.5f,  0,      62.5f,  0}},
        // All values -1 with mode 1: a V point becomes +0.0 only where the
        // negative-value pass visits it, which for even sizes is not everywhere.
        {"ClipOneColumn", 1, 3, constant(1, 3, -1), {-1, 0, -1}},
        {"ClipTwoColumns", 2, 3, constant(2, 3, -1), {-1, 0, 0, -1, -1, 0}},
        {"ClipTwoRows", 3, 2, constant(3, 2, -1), {-1, 0, -1, 0, -1, 0}},
        {"ClipFourByFour",
         4,
         4,
         constant(4, 4, -1),
         {-1, 0, -1, 0,  //
          0, -1, 0, -1,  //
          -1, 0, -1, 0,  //
          0, -1, 0, 0}},
    };
}

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class EdgeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EdgeSizes, MatchesTheHandWorkedField) {
    const SizeCase& c = GetParam();
    const auto e = expand(c.compact, 1, c.im, c.jm);
    // Bits: the points the rules never reach must be +0.0, not -0.0 or the sentinel.
    EXPECT_EQ(bits_of(e.full), bits_of(c.expected));
}

INSTANTIATE_TEST_SUITE_P(FILLV, EdgeSizes, ::testing::ValuesIn(size_cases()),
                         [](const auto& tp) { return tp.param.name; });

// 5 x 3 with negative, -0.0 and NaN values at H and V points. Compact rows:
// (-2, -4, 1), (-3, 5, unused), (-0, -0, NaN).
constexpr std::uint32_t kNaNBits = 0x7FC01234u;

std::vector<float> signed_compact() { return {-2, -4, 1, -3, 5, 77, -0.0f, -0.0f, from_bits(kNaNBits)}; }

// The full field, with `v` in place of each negative V point (the H points
// -2, -4 and -3 stay; -0.0 and NaN are not negative).
std::vector<float> signed_full(float v3, float v15, float v1, float v05) {
    const float nan = from_bits(kNaNBits);
    return {-2,    v3,    -4,    v15, 1,    //
            v1,    -3,    v05,   5,   nan,  //
            -0.0f, -0.0f, -0.0f, nan, nan};
}

struct ModeCase {
    std::int32_t mode;
    std::vector<float> expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class NegativePass : public ::testing::TestWithParam<ModeCase> {};

TEST_P(NegativePass, TreatsOnlyNegativeVPoints) {
    const ModeCase& c = GetParam();
    const auto e = expand(signed_compact(), c.mode, 5, 3);
    EXPECT_EQ(bits_of(e.full), bits_of(c.expected));
}

const float kMode2Value = from_bits(0x3727C5ACu);  // 1.0E-5

INSTANTIATE_TEST_SUITE_P(FILLV, NegativePass,
                         ::testing::Values(ModeCase{0, signed_full(-3, -1.5f, -1, -0.5f)},
                                           ModeCase{1, signed_full(0, 0, 0, 0)},
                                           ModeCase{2, signed_full(kMode2Value, kMode2Value, kMode2Value, kMode2Value)},
                                           ModeCase{3, signed_full(-3, -1.5f, -1, -0.5f)},
                                           ModeCase{-1, signed_full(-3, -1.5f, -1, -0.5f)}),
                         [](const auto& tp) {
                             const std::int32_t mode = tp.param.mode;
                             return mode < 0 ? "ModeMinus" + std::to_string(-mode) : "Mode" + std::to_string(mode);
                         });

// Compact values that no rule changes: ordinary numbers, signed zeros and
// NaNs, quiet and signalling, with payloads.
std::vector<float> patterned(std::size_t n) {
    const std::uint32_t specials[] = {0x7F800001u, 0xFF812345u, 0x7FC00007u, 0x80000000u, 0x00000001u};
    std::vector<float> c;
    for (std::size_t k = 0; k < n; ++k) {
        c.push_back(k % 7 == 3 ? from_bits(specials[(k / 7) % 5]) : static_cast<float>(k % 23) - 11.0f);
    }
    return c;
}

class OddSizes : public ::testing::TestWithParam<std::pair<std::int32_t, std::int32_t>> {};

TEST_P(OddSizes, WritesEveryPointAndCopiesHPointsBitForBit) {
    const auto [im, jm] = GetParam();
    const std::int32_t imh = (im + 1) / 2;
    const std::vector<float> compact = patterned(static_cast<std::size_t>(imh * jm));
    const auto e = expand(compact, 1, im, jm);
    int unwritten = 0;
    int wrong_h = 0;
    for (std::int32_t j = 1; j <= jm; ++j) {
        for (std::int32_t i = 1; i <= im; ++i) {
            const auto f = bits(e.full[static_cast<std::size_t>((i - 1) + (j - 1) * im)]);
            if (f == kSentinel) ++unwritten;
            if ((i + j) % 2 == 0) {
                const std::int32_t k = j % 2 == 1 ? (i + 1) / 2 : i / 2;
                if (f != bits(compact[static_cast<std::size_t>((k - 1) + (j - 1) * imh)])) ++wrong_h;
            }
        }
    }
    EXPECT_EQ(unwritten, 0);
    EXPECT_EQ(wrong_h, 0);
}

INSTANTIATE_TEST_SUITE_P(FILLV, OddSizes,
                         ::testing::Values(std::pair{1, 1}, std::pair{1, 7}, std::pair{7, 1}, std::pair{3, 5},
                                           std::pair{9, 7}, std::pair{201, 159}));

TEST(FILLV, FilledValuesReachTheFullFieldAndTheCaller) {
    // Compact rows (SPVAL, 4), (6, 10), (2, 8): the unused 10 still counts, so
    // the mean is 30 / 5 = 6 and not 20 / 4 = 5.
    const auto e = expand({S, 4, 6, 10, 2, 8}, 1, 3, 3);
    EXPECT_EQ(bits_of(e.compact), bits_of({6, 4, 6, 10, 2, 8}));
    EXPECT_EQ(bits_of(e.full), bits_of({6, 5, 4,  //
                                        4, 6, 6,  //
                                        2, 5, 8}));
}

// One special value, in a row of its own or in a place that no H point takes
// (the last value of an even row, the last row of an even jm, whose H points
// no rule reaches): it is filled all the same, before any V point takes its
// mean, the rows around it included. The field filled first and then
// expanded, which holds no special value any more, shows what FILLV must
// give.
struct OneSpecial {
    std::string name;
    std::int32_t im;
    std::int32_t jm;
    std::size_t at;  // in the compact field
};

void PrintTo(const OneSpecial& c, std::ostream* os) { *os << c.name; }

class OneSpecialValue : public ::testing::TestWithParam<OneSpecial> {};

TEST_P(OneSpecialValue, IsFilledBeforeAnyPointTakesIt) {
    const OneSpecial& c = GetParam();
    const std::int32_t imh = (c.im + 1) / 2;
    std::vector<float> compact = numbered(c.im, c.jm);
    compact[c.at] = S;

    std::vector<float> filled = compact;
    egridtest::KeptLines quiet;
    egrid::EFILL(filled.data(), imh, c.jm, quiet);
    ASSERT_NE(bits(filled[c.at]), bits(S));
    const auto plain = expand(filled, 1, c.im, c.jm);

    const auto e = expand(compact, 1, c.im, c.jm);
    EXPECT_EQ(bits_of(e.compact), bits_of(filled));
    EXPECT_EQ(bits_of(e.full), bits_of(plain.full));
}

// Rows long enough for the widest blocks; 21 values a compact row.
INSTANTIATE_TEST_SUITE_P(FILLV, OneSpecialValue,
                         ::testing::Values(OneSpecial{"InTheFirstRow", 41, 9, 7},
                                           OneSpecial{"InAnInnerOddRow", 41, 9, 4 * 21 + 10},
                                           OneSpecial{"InAnInnerEvenRow", 41, 9, 5 * 21 + 3},
                                           OneSpecial{"InTheLastRow", 41, 9, 8 * 21 + 20},
                                           OneSpecial{"LastOfAnEvenRow", 41, 5, 2 * 21 - 1},
                                           OneSpecial{"LastOfTheLastEvenRow", 41, 6, 6 * 21 - 1},
                                           OneSpecial{"InTheLastRowOfAnEvenJm", 41, 6, 5 * 21 + 4},
                                           OneSpecial{"OnlyValueOfAnEvenRowOfTwoPoints", 2, 3, 1},
                                           OneSpecial{"OnlyValueOfAnEvenRowOfOnePoint", 1, 3, 1}),
                         [](const auto& tp) { return tp.param.name; });

TEST(FILLV, SpecialValuesStayWhenALargerValueIsPresent) {
    const auto e = expand({S, 1.0E7f, 5, 7, 1, 3}, 1, 3, 3);
    EXPECT_EQ(bits_of(e.full), bits_of({S, 5499999.5f, 1.0E7f,  //
                                        500000, 5, 5000001.5f,  //
                                        1, 2, 3}));
}

// Where NaNs meet in a mean, the NaN of the left operand as the rules write
// the sum, quieted: (right + left) along a row, (below + above) along a
// column; +inf beside -inf gives 7FC00000. The same on every processor,
// whichever NaN its own addition would keep. A signalling NaN stays as it is
// at its H point.
TEST(FILLV, NaNsMeetByTheRule) {
    const float signalling = from_bits(0x7F800123u);
    const float quiet = from_bits(0xFFC0ABCDu);
    const float inf = egridtest::kInf;
    // Compact rows (signalling, quiet), (inf, unused), (-inf, inf).
    const auto e = expand({signalling, quiet, inf, 99, -inf, inf}, 1, 3, 3);
    EXPECT_EQ(bits_of(e.full), (std::vector<std::uint32_t>{0x7F800123u, 0xFFC0ABCDu, 0xFFC0ABCDu,  //
                                                           0x7FC00123u, 0x7F800000u, 0xFFC0ABCDu,  //
                                                           0xFF800000u, 0x7FC00000u, 0x7F800000u}));
}

const std::string kDimensionsLine = " dimensions in FILLV           201          159          101";
const std::string kAllSpecialLine = " EFILL:  ALL DATA ON EGRID EQUAL SPVAL";

TEST(FILLV, DriverSizesWriteTheDimensionsLine) {
    const auto e = expand(patterned(101 * 159), 1, 201, 159);
    EXPECT_EQ(e.console.lines, std::vector<std::string>{kDimensionsLine});
    EXPECT_EQ(e.console.places, std::vector<std::string>{"FILLV:73"});
}

TEST(FILLV, AllSpecialWritesBothLinesAndSpreadsSpval) {
    const std::vector<float> compact(101 * 159, S);
    const auto e = expand(compact, 1, 201, 159);
    EXPECT_EQ(e.console.lines, (std::vector<std::string>{kDimensionsLine, kAllSpecialLine}));
    EXPECT_EQ(e.console.places, (std::vector<std::string>{"FILLV:73", "EFILL:91"}));
    EXPECT_EQ(bits_of(e.compact), bits_of(compact));
    EXPECT_EQ(bits_of(e.full), bits_of(std::vector<float>(201 * 159, S)));
}

struct EmptyCase {
    std::string name;
    std::int32_t im;
    std::int32_t jm;
    std::string line;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptySizes : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptySizes, WriteTheLineAndTouchNothing) {
    const EmptyCase& c = GetParam();
    const std::vector<float> compact = {S, 1, 2, 3};
    // FILLV with a full field of its own, and FILLV_over, which keeps nothing aside.
    for (const bool over : {false, true}) {
        std::vector<float> c_after = compact;
        std::vector<float> other = egridtest::sentinel_field(4);
        egridtest::KeptLines console;
        if (over) {
            egrid::FILLV_over(c_after.data(), other.data(), 1, c.im, c.jm, console);
        } else {
            egrid::FILLV(c_after.data(), other.data(), 1, c.im, c.jm, console);
        }
        EXPECT_EQ(console.lines, std::vector<std::string>{c.line}) << (over ? "FILLV_over" : "FILLV");
        EXPECT_EQ(bits_of(c_after), bits_of(compact)) << (over ? "FILLV_over" : "FILLV");
        EXPECT_EQ(bits_of(other), bits_of(egridtest::sentinel_field(4))) << (over ? "FILLV_over" : "FILLV");
    }
}

constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();

// The sizes are printed whatever they are: right-justified in 12 characters,
// "-" before a negative one, (im + 1) / 2 worked out without overflow.
INSTANTIATE_TEST_SUITE_P(
    FILLV, EmptySizes,
    ::testing::Values(
        EmptyCase{"NoColumns", 0, 3, " dimensions in FILLV             0            3            0"},
        EmptyCase{"NoRows", 3, 0, " dimensions in FILLV             3            0            2"},
        EmptyCase{"NegativeSizes", -3, -1, " dimensions in FILLV            -3           -1           -1"},
        EmptyCase{"LargestColumns", kMost, 0, " dimensions in FILLV    2147483647            0   1073741824"},
        EmptyCase{"MostNegativeSizes", kLeast, kLeast, " dimensions in FILLV   -2147483648  -2147483648  -1073741823"}),
    [](const auto& tp) { return tp.param.name; });

// A console may throw: the routines write their line before they change
// anything, so the fields come back as they were.
struct Refusal {};

TEST(FILLV, AConsoleThatThrowsLeavesBothFieldsAlone) {
    for (const std::size_t refused : {0u, 1u}) {
        std::vector<float> compact(6, S);  // every value special: EFILL writes the second line
        std::vector<float> full = egridtest::sentinel_field(9);
        std::size_t seen = 0;
        auto console = [&](std::string_view) {
            if (seen++ == refused) throw Refusal{};
        };
        EXPECT_THROW(egrid::FILLV(compact.data(), full.data(), 1, 3, 3, console), Refusal) << "line " << refused;
        EXPECT_EQ(bits_of(compact), bits_of(std::vector<float>(6, S)));
        EXPECT_EQ(bits_of(full), bits_of(egridtest::sentinel_field(9)));

        // Over one array: the compact field at its start, the rest unwritten.
        std::vector<float> field = egridtest::sentinel_field(9);
        std::fill_n(field.begin(), 6, S);
        const std::vector<float> given = field;
        std::vector<float> aside = egridtest::sentinel_field(5 * 2);
        seen = 0;
        EXPECT_THROW(egrid::FILLV_over(field.data(), aside.data(), 1, 3, 3, console), Refusal) << "line " << refused;
        EXPECT_EQ(bits_of(field), bits_of(given));
        EXPECT_EQ(bits_of(aside), bits_of(egridtest::sentinel_field(aside.size())));
    }
}

TEST(FILLV, AFunctionServesAsConsole) {
    std::vector<float> compact = {1, 2, 3, 4, 5, 6};
    std::vector<float> full(9);
    std::vector<std::string> lines;
    auto text_only = [&](std::string_view line) { lines.emplace_back(line); };
    egrid::FILLV(compact.data(), full.data(), 1, 3, 3, text_only);
    auto with_place = [&](std::string_view line, const egrid::Place& from) {
        lines.push_back(std::string(line) + " @ " + std::string(from.source) + " " + std::to_string(from.line));
    };
    egrid::FILLV(compact.data(), full.data(), 1, 3, 3, with_place);
    const std::string line = " dimensions in FILLV             3            3            2";
    EXPECT_EQ(lines, (std::vector<std::string>{line, line + " @ FILLV 73"}));
}

}  // namespace
