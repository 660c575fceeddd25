// The vector targets of FILLV, EFILL, MINMAX and the clip pass against a plain
// evaluation of the rules (clear the field, then each step literally), bit for
// bit, over a table of sizes and random fields full of awkward values, on
// every vector target this machine runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "field_helpers.hpp"
#include "field_model.hpp"
#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid::targets {
// A parameter prints as its target's name.
void PrintTo(Target p, std::ostream* os);
}  // namespace egrid::targets

namespace {

using egrid::targets::Target;
using egridtest::bits;
using egridtest::from_bits;

// ---- The vector targets --------------------------------------------------------

// Every target this machine runs, widest last.
std::vector<Target> targets_here() {
    std::vector<Target> found;
    for (Target p : {Target::four_lanes, Target::eight_lanes}) {
        egrid::targets::set_ceiling_for_tests(p);
        if (egrid::targets::current() == p) found.push_back(p);
    }
    egrid::targets::set_ceiling_for_tests(Target::eight_lanes);
    return found;
}

std::string name_of(Target p) {
    switch (p) {
        case Target::four_lanes:
            return "FourLanes";
        case Target::eight_lanes:
            return "EightLanes";
    }
    return "Unknown";
}

}  // namespace

void egrid::targets::PrintTo(Target p, std::ostream* os) { *os << name_of(p); }

namespace {

// Runs the routines on one target while it lives.
class OnTarget {
public:
    explicit OnTarget(Target p) {
        egrid::targets::set_ceiling_for_tests(p);
        EXPECT_EQ(egrid::targets::current(), p);
    }
    ~OnTarget() { egrid::targets::set_ceiling_for_tests(Target::eight_lanes); }
    OnTarget(const OnTarget&) = delete;
    OnTarget& operator=(const OnTarget&) = delete;
};

// FILLV writes every full field with streaming stores, whatever its size,
// while it lives; or with ordinary stores only.
class Streaming {
public:
    explicit Streaming(bool on) : saved_(egrid::targets::streaming_bytes()) {
        egrid::targets::set_streaming_bytes_for_tests(on ? 0 : std::numeric_limits<egrid::targets::Index>::max());
    }
    ~Streaming() { egrid::targets::set_streaming_bytes_for_tests(saved_); }
    Streaming(const Streaming&) = delete;
    Streaming& operator=(const Streaming&) = delete;

private:
    egrid::targets::Index saved_;
};

// ---- The rules, written plainly --------------------------------------------

namespace model = testsupport::field_model;

// The full field of the model, over a field of the sentinel.
std::vector<float> plain_FILLV(std::vector<float>& c, int mode, int im, int jm) {
    std::vector<float> full = egridtest::sentinel_field(static_cast<std::size_t>(im * jm));
    model::FILLV(c, full, mode, im, jm);
    return full;
}

// ---- Random fields ----------------------------------------------------------

enum class Flavour {
    wild,      // every kind of value, +infinity and values above SPVAL included: no fill
    fillable,  // nothing above SPVAL, some SPVALs: the fill runs
    special,   // SPVAL and NaN only: the console line, no fill
    zeros,     // mostly signed zeros: the ties of MINMAX
    crowded,   // mostly SPVAL, nothing above it: the fill runs with many to replace
    payloads,  // NaNs of every kind and infinities of both signs side by side: which NaN a mean takes
};

class Values {
public:
    explicit Values(std::uint32_t seed) : rng_(seed) {}

    float next(Flavour flavour) {
        const int roll = uniform(0, 99);
        switch (flavour) {
            case Flavour::special:
                return roll < 10 ? nan() : egrid::SPVAL;
            case Flavour::crowded:
                if (roll < 70) return egrid::SPVAL;
                if (roll < 75) return nan();
                if (roll < 80) return -std::numeric_limits<float>::infinity();
                return ordinary();
            case Flavour::zeros:
                if (roll < 80) return roll % 2 == 0 ? 0.0f : -0.0f;
                if (roll < 85) return nan();
                return ordinary();
            case Flavour::fillable:
                if (roll < 8) return egrid::SPVAL;
                if (roll < 11) return nan();
                if (roll < 14) return -0.0f;
                if (roll < 16) return -std::numeric_limits<float>::infinity();
                if (roll < 19) return subnormal();
                if (roll < 21) return from_bits(0x497423EFu);  // just below SPVAL
                return ordinary();
            case Flavour::payloads:
                if (roll < 12) return from_bits(0x7FC00000u);  // the quiet NaN of most libraries
                if (roll < 24) return from_bits(0xFFC00000u);  // x86's NaN of 0/0
                if (roll < 32) return nan();
                if (roll < 38) return from_bits(roll % 2 == 0 ? 0x7F800001u : 0xFF812345u);  // signalling
                if (roll < 50) return std::numeric_limits<float>::infinity();
                if (roll < 62) return -std::numeric_limits<float>::infinity();
                return ordinary();
            case Flavour::wild:
                break;
        }
        if (roll < 5) return nan();
        if (roll < 9) return roll % 2 == 0 ? -0.0f : 0.0f;
        if (roll < 12)
            return roll % 2 == 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        if (roll < 16) return subnormal();
        if (roll < 19) return egrid::SPVAL;
        if (roll < 21) return from_bits(static_cast<std::uint32_t>(uniform(0, 0x7F7FFFFF)));  // any finite
        return ordinary();
    }

private:
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Quiet or signalling, either sign, with a payload.
    float nan() {
        const auto payload = static_cast<std::uint32_t>(uniform(1, 0x3FFFFF));
        const std::uint32_t quiet = uniform(0, 1) ? 0x400000u : 0u;
        const std::uint32_t sign = uniform(0, 1) ? 0x80000000u : 0u;
        return from_bits(sign | 0x7F800000u | quiet | payload);
    }
    float subnormal() {
        const std::uint32_t sign = uniform(0, 1) ? 0x80000000u : 0u;
        return from_bits(sign | static_cast<std::uint32_t>(uniform(1, 0x7FFFFF)));
    }
    float ordinary() { return std::uniform_real_distribution<float>(-2000.0f, 3000.0f)(rng_); }

    std::mt19937 rng_;
};

std::vector<float> random_field(std::size_t n, Flavour flavour, std::uint32_t seed) {
    Values values(seed);
    std::vector<float> f(n);
    for (float& v : f) v = values.next(flavour);
    return f;
}

// The first few points where `actual` and `expected` differ, or "".
std::string differences(const std::vector<float>& actual, const std::vector<float>& expected, int nx) {
    std::ostringstream out;
    int shown = 0;
    for (std::size_t p = 0; p < expected.size() && shown < 5; ++p) {
        if (bits(actual[p]) == bits(expected[p])) continue;
        out << " (" << p % static_cast<std::size_t>(nx) + 1 << "," << p / static_cast<std::size_t>(nx) + 1
            << "): " << std::hex << bits(actual[p]) << " instead of " << bits(expected[p]) << std::dec;
        ++shown;
    }
    return out.str();
}

// ---- FILLV over a table of sizes --------------------------------------------

using Size = std::pair<int, int>;

std::vector<Size> sizes() {
    std::vector<Size> s;
    for (int jm = 1; jm <= 9; ++jm)
        for (int im = 1; im <= 9; ++im) s.emplace_back(im, jm);
    // Rows around the shortest that each target takes (im = 11 for four lanes,
    // 19 for eight, shorter ones go to one lane) and around one and two
    // blocks of eight lanes (sixteen and thirty-two points); the driver's size
    // and its even neighbours; long rows and long columns.
    for (int im : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 31, 32, 33, 34, 35})
        for (int jm : {3, 4}) s.emplace_back(im, jm);
    for (Size big : {Size{201, 159}, Size{200, 158}, Size{201, 158}, Size{200, 159}, Size{1001, 6}, Size{6, 1001}})
        s.push_back(big);
    return s;
}

// One case of the table: a compact field as given, the mode, the plain
// evaluation's compact field and full field, and the case's name.
struct ExpansionCase {
    const std::vector<float>& input;
    int mode;
    const std::vector<float>& plain_c;
    const std::vector<float>& expected;
    const std::string& where;
};

// Each size on each target, with ordinary and with streaming stores: the rows
// of a streamed field begin at every alignment.
class MatchesPlainExpansion : public ::testing::TestWithParam<std::tuple<Size, Target, bool>> {
protected:
    // Runs `check` on every flavour, seed and mode of this size, on this
    // parameter's target and kind of store.
    template <class Check>
    void for_each_case(Check check) {
        const auto [im, jm] = std::get<0>(GetParam());
        const OnTarget target(std::get<1>(GetParam()));
        const Streaming streaming(std::get<2>(GetParam()));
        const std::size_t compact_size = static_cast<std::size_t>((im + 1) / 2 * jm);
        const std::uint32_t seeds = im * jm > 100 ? 1 : 6;
        for (Flavour flavour :
             {Flavour::wild, Flavour::fillable, Flavour::special, Flavour::zeros, Flavour::payloads}) {
            for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
                const std::vector<float> input =
                    random_field(compact_size, flavour, seed * 7919u + static_cast<std::uint32_t>(im * 131 + jm));
                for (int mode = 0; mode <= 3; ++mode) {
                    std::vector<float> plain_c = input;
                    const std::vector<float> expected = plain_FILLV(plain_c, mode, im, jm);
                    const std::string where = "flavour " + std::to_string(static_cast<int>(flavour)) + ", seed " +
                                              std::to_string(seed) + ", mode " + std::to_string(mode);
                    check(ExpansionCase{input, mode, plain_c, expected, where});
                }
            }
        }
    }
};

TEST_P(MatchesPlainExpansion, FILLV) {
    const int im = std::get<0>(GetParam()).first, jm = std::get<0>(GetParam()).second;
    for_each_case([&](const ExpansionCase& k) {
        std::vector<float> c = k.input;
        std::vector<float> full = egridtest::sentinel_field(k.expected.size());
        egridtest::KeptLines console;
        egrid::FILLV(c.data(), full.data(), k.mode, im, jm, console);
        EXPECT_EQ(differences(c, k.plain_c, (im + 1) / 2), "") << "compact, " << k.where;
        EXPECT_EQ(differences(full, k.expected, im), "") << "full, " << k.where;
    });
}

// The same fields through FILLV_keeping: the caller's heights stay as they
// are, a copy takes the fill exactly when EFILL changes them, and the lines
// and the full field are FILLV's.
TEST_P(MatchesPlainExpansion, FILLVKeepingItsInput) {
    const int im = std::get<0>(GetParam()).first, jm = std::get<0>(GetParam()).second;
    for_each_case([&](const ExpansionCase& k) {
        const std::size_t compact_size = k.input.size();
        const bool changes = egridtest::bits_of(k.plain_c) != egridtest::bits_of(k.input);

        const std::vector<float> given = k.input;
        std::vector<float> filled = egridtest::sentinel_field(compact_size);
        std::vector<float> full = egridtest::sentinel_field(k.expected.size());
        egridtest::KeptLines console;
        const bool wrote = egrid::FILLV_keeping(given.data(), filled.data(), full.data(), k.mode, im, jm, console);

        std::vector<float> c = k.input;
        egridtest::KeptLines fillv_console;
        std::vector<float> ignored(k.expected.size());
        egrid::FILLV(c.data(), ignored.data(), k.mode, im, jm, fillv_console);

        EXPECT_EQ(differences(given, k.input, (im + 1) / 2), "") << "compact, " << k.where;
        EXPECT_EQ(wrote, changes) << k.where;
        const std::vector<float> filled_due = changes ? k.plain_c : egridtest::sentinel_field(compact_size);
        EXPECT_EQ(differences(filled, filled_due, (im + 1) / 2), "") << "filled, " << k.where;
        EXPECT_EQ(differences(full, k.expected, im), "") << "full, " << k.where;
        EXPECT_EQ(console.lines, fillv_console.lines) << k.where;
        EXPECT_EQ(console.places, fillv_console.places) << k.where;
    });
}

// The same fields through FILLV_over: the compact field at the start of the
// full field's own storage, the rows it reads kept aside. Past the end of
// each array lie values that must stay as they are.
TEST_P(MatchesPlainExpansion, FILLVOverItsOwnCompactField) {
    const int im = std::get<0>(GetParam()).first, jm = std::get<0>(GetParam()).second;
    constexpr std::size_t kPast = 16;
    const auto aside_size = static_cast<std::size_t>(5 * ((im + 1) / 2));
    for_each_case([&](const ExpansionCase& k) {
        std::vector<float> field = egridtest::sentinel_field(k.expected.size() + kPast);
        std::copy(k.input.begin(), k.input.end(), field.begin());
        std::vector<float> aside = egridtest::sentinel_field(aside_size + kPast);
        egridtest::KeptLines console;
        egrid::FILLV_over(field.data(), aside.data(), k.mode, im, jm, console);

        std::vector<float> c = k.input;
        std::vector<float> ignored(k.expected.size());
        egridtest::KeptLines fillv_console;
        egrid::FILLV(c.data(), ignored.data(), k.mode, im, jm, fillv_console);

        const std::vector<float> full(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(k.expected.size()));
        EXPECT_EQ(differences(full, k.expected, im), "") << "full, " << k.where;
        EXPECT_EQ(egridtest::bits_of(std::vector<float>(field.end() - kPast, field.end())),
                  egridtest::bits_of(egridtest::sentinel_field(kPast)))
            << "past the full field, " << k.where;
        EXPECT_EQ(egridtest::bits_of(std::vector<float>(aside.end() - kPast, aside.end())),
                  egridtest::bits_of(egridtest::sentinel_field(kPast)))
            << "past the values kept aside, " << k.where;
        EXPECT_EQ(console.lines, fillv_console.lines) << k.where;
        EXPECT_EQ(console.places, fillv_console.places) << k.where;
    });
}

INSTANTIATE_TEST_SUITE_P(Sizes, MatchesPlainExpansion,
                         ::testing::Combine(::testing::ValuesIn(sizes()), ::testing::ValuesIn(targets_here()),
                                            ::testing::Bool()),
                         [](const auto& tp) {
                             const Size size = std::get<0>(tp.param);
                             return std::to_string(size.first) + "x" + std::to_string(size.second) + "_" +
                                    name_of(std::get<1>(tp.param)) + (std::get<2>(tp.param) ? "_Streamed" : "");
                         });

// ---- Every target on one field ----------------------------------------------

// The tables of passes themselves, the one-lane table on whole rows too, each
// with ordinary and with streaming stores: every one gives the plain
// expansion's bits on fields where NaNs of different payloads, and
// infinities of both signs, meet in the means.
std::vector<const egrid::targets::Passes*> tables_here() {
    std::vector<const egrid::targets::Passes*> found{&egrid::targets::one_lane_passes,
                                                     &egrid::targets::four_lane_passes};
#if defined(__x86_64__)
    if (targets_here().back() == Target::eight_lanes) found.push_back(&egrid::targets::eight_lane_passes);
#endif
    return found;
}

// Every tenth value the quiet NaN of most libraries and the next the NaN that
// x86 makes of 0/0, as numpy fields of missing values have them; between
// them ordinary heights.
std::vector<float> tenth_nans(std::size_t n) {
    std::vector<float> f;
    for (std::size_t k = 0; k < n; ++k) {
        f.push_back(k % 10 == 0   ? from_bits(0x7FC00000u)
                    : k % 10 == 1 ? from_bits(0xFFC00000u)
                                  : static_cast<float>(k % 37) * 25.0f - 100.0f);
    }
    return f;
}

// Ordinary heights, with +inf and -inf two rows apart in the same columns
// (the V points between them sum the two) and side by side in the last row:
// rows of ordinary values between rows that are not, each of which must take
// the NaN of the rule, 7FC00000, where the processor's own sum would give its
// own NaN.
std::vector<float> infinities_apart(int im, int jm) {
    const int imh = (im + 1) / 2;
    std::vector<float> c = tenth_nans(static_cast<std::size_t>(imh * jm));
    for (float& v : c) v = std::isnan(v) ? 7.0f : v;
    const auto at = [&](int k, int j) -> float& { return c[static_cast<std::size_t>((k - 1) + (j - 1) * imh)]; };
    for (const int j : {1, 4, 9}) {
        if (j + 2 > jm) continue;
        for (const int k : {2, imh - 1}) {
            at(k, j) = std::numeric_limits<float>::infinity();
            at(k, j + 2) = -std::numeric_limits<float>::infinity();
        }
    }
    at(imh - 1, jm) = std::numeric_limits<float>::infinity();
    at(imh, jm) = -std::numeric_limits<float>::infinity();
    return c;
}

class EveryTarget : public ::testing::TestWithParam<Size> {};

TEST_P(EveryTarget, GivesThePlainBitsOfMixedNaNs) {
    const auto [im, jm] = GetParam();
    const std::size_t compact_size = static_cast<std::size_t>((im + 1) / 2 * jm);
    const std::vector<std::vector<float>> fields = {
        tenth_nans(compact_size), random_field(compact_size, Flavour::payloads, static_cast<std::uint32_t>(im * jm)),
        random_field(compact_size, Flavour::payloads, static_cast<std::uint32_t>(im + jm)), infinities_apart(im, jm)};
    for (std::size_t f = 0; f < fields.size(); ++f) {
        std::vector<float> plain_c = fields[f];
        const std::vector<float> expected = plain_FILLV(plain_c, 1, im, jm);
        for (const egrid::targets::Passes* table : tables_here()) {
            for (const bool streamed : {false, true}) {
                const Streaming streaming(streamed);
                std::vector<float> compact = fields[f];
                std::vector<float> full = egridtest::sentinel_field(expected.size());
                // None of the fields holds SPVAL: there is nothing to fill.
                const egrid::targets::Fill no_fill{
                    [](void*, const float*&) { return egrid::targets::Filled::unchanged; }, nullptr};
                table->expand(compact.data(), full.data(), {nullptr, 0, false}, im, jm,
                              egrid::targets::NegativeValues::to_zero, no_fill);
                EXPECT_EQ(differences(full, expected, im), "")
                    << "field " << f << ", " << table->width << " lanes" << (streamed ? ", streamed" : "");
            }
        }
    }
}

// The driver's size, rows around each target's shortest, and rows that end in
// every tail of eight lanes.
INSTANTIATE_TEST_SUITE_P(Sizes, EveryTarget,
                         ::testing::Values(Size{201, 159}, Size{19, 5}, Size{21, 4}, Size{37, 6}, Size{51, 7},
                                           Size{64, 3}, Size{2049, 5}, Size{41, 13}, Size{43, 12}),
                         [](const auto& tp) {
                             return std::to_string(tp.param.first) + "x" + std::to_string(tp.param.second);
                         });

// ---- MINMAX, EFILL and the clip pass over many lengths ----------------------

// Lengths that cover every block and group of blocks of every target with the
// block that ends the range: all up to 140, then a few around multiples of 64.
std::vector<int> lengths() {
    std::vector<int> n;
    for (int k = 0; k <= 140; ++k) n.push_back(k);
    for (int k : {191, 192, 193, 255, 256, 257, 1023, 16059}) n.push_back(k);
    return n;
}

class MatchesPlainPasses : public ::testing::TestWithParam<Target> {};

TEST_P(MatchesPlainPasses, MINMAX) {
    const OnTarget target(GetParam());
    for (Flavour flavour : {Flavour::wild, Flavour::fillable, Flavour::zeros}) {
        for (int n : lengths()) {
            for (std::uint32_t seed = 1; seed <= 20; ++seed) {
                const auto field =
                    random_field(static_cast<std::size_t>(n), flavour, seed * 104729u + static_cast<std::uint32_t>(n));
                float lo = 0, hi = 0, plain_lo = 0, plain_hi = 0;
                egrid::MINMAX(field.data(), n, 1, lo, hi);
                model::MINMAX(field, n, 1, plain_lo, plain_hi);
                ASSERT_EQ(bits(lo), bits(plain_lo)) << "vmin, n " << n << ", seed " << seed;
                ASSERT_EQ(bits(hi), bits(plain_hi)) << "vmax, n " << n << ", seed " << seed;
            }
        }
    }
}

TEST_P(MatchesPlainPasses, MINMAXWithOneNaNAtEachPlace) {
    // -70 .. 79 with signed zeros in places, and a NaN moved through every
    // position; once with a NaN also at the start, once with a second NaN
    // just after the moving one, once with only values above the initial
    // minimum after it (the value after a NaN replaces it, whatever it is).
    constexpr int kLength = 150;
    const OnTarget target(GetParam());
    for (int extra : {-1, 0, 1, 2}) {
        for (int p = 0; p < kLength; ++p) {
            std::vector<float> field;
            for (int k = 1; k <= kLength; ++k) field.push_back(static_cast<float>(k % 9 == 0 ? 0 : k - 70));
            field[5] = -0.0f;
            field[100] = -0.0f;
            if (extra == 0) field[0] = from_bits(0xFFC00000u);
            field[static_cast<std::size_t>(p)] = from_bits(0x7F800000u | static_cast<std::uint32_t>(p + 1));
            if (extra == 1 && p + 1 < kLength) field[static_cast<std::size_t>(p + 1)] = from_bits(0x7FC00001u);
            if (extra == 2) {
                for (int k = p + 1; k < kLength; ++k)
                    field[static_cast<std::size_t>(k)] = from_bits(0x72000000u + static_cast<std::uint32_t>(k % 7));
            }
            float lo = 0, hi = 0, plain_lo = 0, plain_hi = 0;
            egrid::MINMAX(field.data(), kLength, 1, lo, hi);
            model::MINMAX(field, kLength, 1, plain_lo, plain_hi);
            EXPECT_EQ(bits(lo), bits(plain_lo)) << "NaN at " << p << ", extra " << extra;
            EXPECT_EQ(bits(hi), bits(plain_hi)) << "NaN at " << p << ", extra " << extra;
        }
    }
}

TEST_P(MatchesPlainPasses, EFILL) {
    const OnTarget target(GetParam());
    // `crowded` holds more special values than any target keeps track of.
    for (Flavour flavour : {Flavour::fillable, Flavour::crowded}) {
        for (int n : lengths()) {
            for (std::uint32_t seed = 1; seed <= 10; ++seed) {
                const auto input =
                    random_field(static_cast<std::size_t>(n), flavour, seed * 31u + static_cast<std::uint32_t>(n));
                std::vector<float> field = input;
                std::vector<float> plain = input;
                egridtest::KeptLines console;
                egrid::EFILL(field.data(), n, 1, console);
                model::EFILL(plain, n, 1);
                ASSERT_EQ(differences(field, plain, n == 0 ? 1 : n), "")
                    << "flavour " << static_cast<int>(flavour) << ", n " << n << ", seed " << seed;
            }
        }
    }
}

// EFILL's sum pass notes the places of the first 128 special values, so that
// the replace step visits only them; a field with more is scanned again. On
// either side of that number every special value must take the mean.
TEST_P(MatchesPlainPasses, EFILLAroundTheNotedSpecials) {
    const OnTarget target(GetParam());
    for (const int specials : {127, 128, 129, 130}) {
        for (const int n : {specials + 1, 2 * specials + 5, 4 * specials}) {
            std::vector<float> input;
            for (int k = 0; k < n; ++k) input.push_back(static_cast<float>(k % 41) - 13.0f);
            // The special values spread over the field, the first and the last place among them.
            for (int s = 0; s < specials; ++s) {
                const int at = specials == 1 ? 0 : static_cast<int>(std::int64_t{s} * (n - 1) / (specials - 1));
                input[static_cast<std::size_t>(at)] = egrid::SPVAL;
            }
            ASSERT_EQ(std::count(input.begin(), input.end(), egrid::SPVAL), specials);
            std::vector<float> field = input;
            std::vector<float> plain = input;
            egridtest::KeptLines console;
            egrid::EFILL(field.data(), n, 1, console);
            model::EFILL(plain, n, 1);
            const auto left = std::count(field.begin(), field.end(), egrid::SPVAL);
            EXPECT_EQ(left, 0) << specials << " special values in " << n;
            EXPECT_EQ(differences(field, plain, n), "") << specials << " special values in " << n;
        }
    }
}

// EFILL sums in lanes while no addition can round, and in storage order from
// the stretch of values on which that no longer holds. Fields where the two
// orders give different sums: two magnitudes of 2^19 that cancel, with values
// of 2^-40 around them that the chain loses against 2^19 and lanes would
// keep, at places in the first, a middle and the last stretch; and fields
// where either order sums exactly or the guard has to give up for another
// reason.
TEST_P(MatchesPlainPasses, EFILLSumsInOrderWhereLanesWouldRound) {
    const OnTarget target(GetParam());
    const float giant = 524288.0f;               // 2^19, below SPVAL
    const float small = 9.094947017729282e-13f;  // 2^-40
    struct Case {
        const char* name;
        float value;      // every place but those below
        int at;           // the first of a pair of giants of opposite signs, or -1
        float odd_value;  // at place `odd`
        int odd;
    };
    const Case cases[] = {
        {"giants in the first stretch", small, 3, small, -1},
        {"giants in a middle stretch", small, 1500, small, -1},
        {"giants across two stretches", small, 2047, small, -1},
        {"giants in the last stretch", small, 3900, small, -1},
        {"heights with a subnormal", 1234.5f, -1, from_bits(0x00000003u), 2500},
        {"heights with minus infinity", 1234.5f, -1, -std::numeric_limits<float>::infinity(), 2500},
        {"zeros of both signs", -0.0f, -1, 0.0f, 2500},
        {"heights with one tiny", 2927.145f, -1, 1.0e-6f, 1100},
        {"heights alone", 0.09113924f, -1, 2927.145f, 777},
    };
    for (const int n : {4100, 16059}) {
        for (const Case& c : cases) {
            std::vector<float> input(static_cast<std::size_t>(n), c.value);
            if (c.at >= 0) {
                input[static_cast<std::size_t>(c.at)] = giant;
                input[static_cast<std::size_t>(c.at + 150)] = -giant;
            }
            if (c.odd >= 0) input[static_cast<std::size_t>(c.odd)] = c.odd_value;
            // Special values before and after the places that stop the lanes.
            for (const int at : {1, 1400, 2600, 3950, n - 1}) input[static_cast<std::size_t>(at)] = egrid::SPVAL;
            std::vector<float> field = input;
            std::vector<float> plain = input;
            egridtest::KeptLines console;
            egrid::EFILL(field.data(), n, 1, console);
            model::EFILL(plain, n, 1);
            EXPECT_EQ(differences(field, plain, n), "") << c.name << ", n " << n;
        }
    }
}

TEST_P(MatchesPlainPasses, clip_negative) {
    const OnTarget target(GetParam());
    for (int n : lengths()) {
        // Every start within a cache line's worth of floats, so that each
        // target's blocks meet every alignment.
        for (int offset = 0; offset < 16; ++offset) {
            const auto input = random_field(static_cast<std::size_t>(n + offset), Flavour::wild,
                                            static_cast<std::uint32_t>(n * 16 + offset));
            std::vector<float> field = input;
            std::vector<float> plain = input;
            egrid::clip_negative(field.data() + offset, n);
            // The values before the start must stay as they are.
            for (auto v = plain.begin() + offset; v != plain.end(); ++v) {
                if (0.0f > *v) *v = 0.0f;
            }
            ASSERT_EQ(differences(field, plain, n + offset), "") << "n " << n << ", offset " << offset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, MatchesPlainPasses, ::testing::ValuesIn(targets_here()),
                         [](const auto& tp) { return name_of(tp.param); });

}  // namespace
