// Whole runs on valid inputs: the output file, the console lines and the exit
// status, byte for byte, for fields whose full E-grid is known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "e2e_support.hpp"

namespace {

using e2e::compact_field;
using e2e::full_field;
using e2e::IMH;
using testsupport::from_bits;
using testsupport::le32;
using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;

// This value is exact in float, so comparing with it needs no tolerance.
constexpr float kSpval = 999999.0f;
const float kNan = from_bits(0x7FC01234u);  // a quiet NaN with a payload to keep
const float kInf = std::numeric_limits<float>::infinity();
// Three times the smallest subnormal. The means stay exact, (6 + 6) / 4 = 3 units, so a run that
// flushes subnormals to zero fails the constant case.
const float kTiny = from_bits(0x00000003u);  // subnormal

// Index of compact value (k, j) in storage.
std::size_t at(int k, int j) { return static_cast<std::size_t>((k - 1) + (j - 1) * IMH); }
// Index of point (i, j) in the full field. Points with i + j even are H points and take compact
// values: i = 2k - 1 in odd rows, i = 2k in even ones. The others are V points, means of their H
// neighbours.
std::size_t full_at(int i, int j) { return static_cast<std::size_t>((i - 1) + (j - 1) * e2e::IM); }

// The mean EFILL gives: double sum of every non-special value in storage
// order, rounded once to float.
float fill_mean(const std::vector<float>& c) {
    double sum = 0.0;
    int count = 0;
    for (float v : c) {
        // A NaN compares unequal to kSpval, so it needs its own test or it would turn the whole
        // sum into NaN. Nothing here stops at values above kSpval, so use this only for fields
        // that really get filled.
        if (v != kSpval && !std::isnan(v)) {
            sum += static_cast<double>(v);
            ++count;
        }
    }
    // The field must hold at least one ordinary value, or this divides 0.0 by 0.
    return static_cast<float>(sum / count);
}

std::string first_difference(const std::string& got, const std::string& want) {
    // Equal sizes are needed below, where both strings are read at the same offsets.
    if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    for (std::size_t b = 4; b + 4 <= got.size(); b += 4) {
        if (std::memcmp(got.data() + b, want.data() + b, 4) != 0) {
            // Zero-based index of the float after the 4-byte leading length word. Offset 808 gives
            // n = 201, which is i = 1, j = 2.
            const std::size_t n = (b - 4) / 4;
            std::uint32_t g, w;
            std::memcpy(&g, got.data() + b, 4);
            std::memcpy(&w, want.data() + b, 4);
            char msg[128];
            std::snprintf(msg, sizeof msg, "first difference at (i=%zu, j=%zu): %08X != %08X", n % 201 + 1, n / 201 + 1,
                          g, w);
            return msg;
        }
    }
    return "length words differ";
}

// Both fields are built by functions, so the table stays small and a field exists only while its
// test runs. The expected field gets the heights as input because some cases work out the fill
// mean from them.
struct ValidCase {
    const char* name;
    std::function<std::vector<float>()> heights;
    std::function<std::vector<float>(const std::vector<float>& heights)> expected;
    // Set when nothing can be averaged, which adds the EFILL line to the console text.
    bool all_spval = false;
};

// Height i + 1000 j at every H point: the full field is i + 1000 j everywhere.
using e2e::ramp;

// The ramp less 150 shows that negative values are cleared after the expansion. An inner V point
// at i = 150 has neighbours -1, 1, 0 and 0, whose mean is 0; clearing first would give 0.25.
// Unlike FILLV alone, the whole run clears negative H points too.
const ValidCase kCases[] = {
    {"constant", [] { return compact_field([](int, int) { return 5.5f; }); },
     [](const auto&) { return full_field([](int, int) { return 5.5f; }); }},
    {"linear_ramps", [] { return compact_field(ramp); },
     [](const auto&) { return full_field([](int i, int j) { return static_cast<float>(i + 1000 * j); }); }},
    {"negative_heights_become_zero",
     [] { return compact_field([](int k, int j) { return ramp(k, j) - 1000.0f * static_cast<float>(j) - 150.0f; }); },
     [](const auto&) { return full_field([](int i, int) { return i < 150 ? 0.0f : static_cast<float>(i - 150); }); }},
    {"negative_constant", [] { return compact_field([](int, int) { return -3.0f; }); },
     [](const auto&) { return full_field([](int, int) { return 0.0f; }); }},
    {"negative_zero_stays", [] { return compact_field([](int, int) { return -0.0f; }); },
     [](const auto&) { return full_field([](int, int) { return -0.0f; }); }},
    {"negative_infinity_and_subnormal_become_zero",
     [] { return compact_field([](int k, int) { return k % 2 ? -kInf : -kTiny; }); },
     [](const auto&) { return full_field([](int, int) { return 0.0f; }); }},
    {"subnormal_constant", [] { return compact_field([](int, int) { return kTiny; }); },
     [](const auto&) { return full_field([](int, int) { return kTiny; }); }},
    {"nan_spreads_to_its_v_points",
     [] {
         auto c = compact_field([](int, int) { return 1.0f; });
         c[at(50, 81)] = kNan;  // H point (99, 81)
         return c;
     },
     [](const auto&) {
         auto f = full_field([](int, int) { return 1.0f; });
         // The H point and its four direct neighbours, the only V points whose means include it.
         // The diagonal neighbours are H points and keep 1. The comparison is by bytes, so the
         // payload must survive the averaging.
         for (auto [i, j] : {std::pair{99, 81}, {98, 81}, {100, 81}, {99, 80}, {99, 82}}) f[full_at(i, j)] = kNan;
         return f;
     }},
    {"infinity_blocks_the_fill",
     [] {
         auto c = compact_field([](int, int) { return 2.0f; });
         // Infinity is larger than the special value, and one such value stops the fill of the
         // whole field.
         c[at(1, 1)] = kInf;
         c[at(60, 41)] = kSpval;  // H point (119, 41), left alone
         return c;
     },
     [](const auto&) {
         auto f = full_field([](int, int) { return 2.0f; });
         f[full_at(1, 1)] = kInf;
         // The corner has two V neighbours, and any mean with +inf in it is +inf here.
         f[full_at(2, 1)] = kInf;
         f[full_at(1, 2)] = kInf;
         // The unfilled special value is averaged like a number: (4 + 1000001) * 0.25 = 250001.25.
         // All four neighbours share this result, since each has it in one pair and 2 + 2 in the
         // other.
         const float v = ((2.0f + 2.0f) + (kSpval + 2.0f)) * 0.25f;
         f[full_at(119, 41)] = kSpval;
         for (auto [i, j] : {std::pair{118, 41}, {120, 41}, {119, 40}, {119, 42}}) f[full_at(i, j)] = v;
         return f;
     }},
    {"one_spval_takes_the_mean_of_all_others",
     [] {
         // The unused last value of each even row takes part in the mean.
         auto c = compact_field([](int k, int j) { return (j % 2 == 0 && k == IMH) ? 1004.0f : 4.0f; });
         c[at(60, 41)] = kSpval;
         return c;
     },
     [](const std::vector<float>& heights) {
         const float m = fill_mean(heights);
         // The 79 unused values of 1004 raise the mean of the 16058 values to about 8.92. Without
         // that shift, the case could not show whether they are counted.
         EXPECT_NE(m, 4.0f);
         auto f = full_field([](int, int) { return 4.0f; });
         f[full_at(119, 41)] = m;
         const float v = ((4.0f + 4.0f) + (m + 4.0f)) * 0.25f;
         for (auto [i, j] : {std::pair{118, 41}, {120, 41}, {119, 40}, {119, 42}}) f[full_at(i, j)] = v;
         return f;
     }},
    {"several_spvals_share_one_mean",
     [] {
         auto c = compact_field(ramp);
         c[at(1, 1)] = kSpval;
         // The last value in storage, H point (201, 159). With (1, 1) it covers both ends of the
         // array, and the third special value lies in an inner even row.
         c[at(101, 159)] = kSpval;
         c[at(30, 60)] = kSpval;  // H point (60, 60)
         return c;
     },
     [](const std::vector<float>& heights) {
         const float m = fill_mean(heights);
         auto f = full_field([](int i, int j) { return static_cast<float>(i + 1000 * j); });
         // Each V point next to a filled H point mixes the mean with ramp values,
         // grouped as the expansion groups them.
         f[full_at(1, 1)] = m;
         f[full_at(2, 1)] = (1003.0f + m) * 0.5f;
         f[full_at(1, 2)] = (m + 3001.0f) * 0.5f;
         f[full_at(201, 159)] = m;
         f[full_at(200, 159)] = (m + 159199.0f) * 0.5f;
         f[full_at(201, 158)] = (157201.0f + m) * 0.5f;
         f[full_at(60, 60)] = m;
         // Left and right make one pair, below and above the other. Float addition is not
         // associative, so another pairing could change the last bits and fail the byte
         // comparison.
         f[full_at(59, 60)] = ((60058.0f + m) + (59059.0f + 61059.0f)) * 0.25f;
         f[full_at(61, 60)] = ((m + 60062.0f) + (59061.0f + 61061.0f)) * 0.25f;
         f[full_at(60, 59)] = ((58060.0f + m) + (59059.0f + 59061.0f)) * 0.25f;
         f[full_at(60, 61)] = ((m + 62060.0f) + (61059.0f + 61061.0f)) * 0.25f;
         return f;
     }},
    {"only_spval", [] { return compact_field([](int, int) { return kSpval; }); },
     [](const auto&) { return full_field([](int, int) { return kSpval; }); }, true},
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name instead of
// the raw bytes of the object.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class ValidRunTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidRunTest, WritesTheFullFieldAndTheConsoleLines) {
    e2e::Run run;
    const auto heights = GetParam().heights();
    // Differs from the heights, so a run that took the second field by mistake would give other
    // output.
    const auto second = compact_field([](int k, int j) { return static_cast<float>(-k * j); });
    const std::string input = record(e2e::input_payload(heights, second));
    write_file(run.path("vurtopo.dat"), input);

    const auto outcome = run();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // The order matters: FILLV writes its line before the fill, and the grid sizes come last.
    EXPECT_EQ(outcome.out, e2e::kFillvLine + (GetParam().all_spval ? e2e::kEfillLine : "") + e2e::kGridSizesLine);
    const std::string got = read_file(run.path("fort.92"));
    const std::string want = e2e::output_file(GetParam().expected(heights));
    // Stops the test on a wrong size, because substr(127840) throws on a shorter string.
    ASSERT_EQ(got.size(), e2e::kOutputBytes);
    // 201 * 159 floats of 4 bytes make 127836; the same length word stands before and after them.
    EXPECT_EQ(got.substr(0, 4), le32(127836));
    EXPECT_EQ(got.substr(127840), le32(127836));
    // Compared as a bool so that a failure prints one point instead of two binary strings. Bytes
    // also tell -0.0 from 0.0 and one NaN from another.
    EXPECT_TRUE(got == want) << first_difference(got, want);
    EXPECT_EQ(read_file(run.path("vurtopo.dat")), input) << "the input is never changed";
}

INSTANTIATE_TEST_SUITE_P(Fields, ValidRunTest, ::testing::ValuesIn(kCases), testsupport::CaseName());

// Inputs that differ only in what the run must ignore give the same output.
struct LayoutCase {
    const char* name;
    // Takes the bare payload and returns the whole file, length words included.
    std::function<std::string(const std::string& payload)> file;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class InputLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Each layout wraps the same ramp payload in its own way, and the output must match the ramp's
// full field byte for byte.
TEST_P(InputLayoutTest, GivesTheOutputOfThePlainRecord) {
    const auto heights = compact_field(ramp);
    const auto second = compact_field([](int k, int) { return static_cast<float>(k); });
    const std::string payload = e2e::input_payload(heights, second);
    const std::string expected =
        e2e::output_file(full_field([](int i, int j) { return static_cast<float>(i + 1000 * j); }));

    e2e::Run run;
    write_file(run.path("vurtopo.dat"), GetParam().file(payload));
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, e2e::kFillvLine + e2e::kGridSizesLine);
    EXPECT_TRUE(read_file(run.path("fort.92")) == expected);
}

// Top bit of a length word. It is set on the leading word of a subrecord that another follows, and
// on the trailing word of one that another precedes.
constexpr std::uint32_t kContinued = 0x80000000u;

// The payload is two fields of 101 * 159 floats, 64236 bytes each and 128472 together. The last
// two layouts give a trailing word of 0 instead of 128472, and a leading length of 200000 with
// fewer bytes behind it and no trailing word; both runs must still succeed.
const LayoutCase kLayouts[] = {
    {"second_field_differs",
     [](const std::string& p) { return record(p.substr(0, 64236) + std::string(64236, '\x7f')); }},
    {"longer_record_and_further_records",
     [](const std::string& p) { return record(p + std::string(1000, 'x')) + record("more") + "junk"; }},
    {"split_into_two_subrecords",
     [](const std::string& p) {
         // 100000 + 28472 = 128472, so the cut falls inside the second field, and the length words
         // between the parts must not be taken for data.
         return le32(100000 | kContinued) + p.substr(0, 100000) + le32(100000) + le32(28472) + p.substr(100000) +
                le32(28472 | kContinued);
     }},
    {"trailing_word_never_examined", [](const std::string& p) { return le32(128472) + p + le32(0); }},
    {"rest_passed_over_without_reading", [](const std::string& p) { return le32(200000) + p; }},
};

INSTANTIATE_TEST_SUITE_P(Layouts, InputLayoutTest, ::testing::ValuesIn(kLayouts), testsupport::CaseName());

}  // namespace
