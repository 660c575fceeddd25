// EFILL: replaces the special value SPVAL by the mean of the field's other values.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "lanes.hpp"
#include "paths.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {
namespace {

using lanes::Index;
using lanes::One;

constexpr float kTolerance = 1.0E-12f;

// |v - SPVAL| with the difference rounded to single precision.
inline float distance(float v) { return std::fabs(v - SPVAL); }

// The passes test "v == SPVAL" and "v < SPVAL or v > SPVAL" (ordered) in
// place of "d(v) < tolerance" and "d(v) >= tolerance": the same outcome for
// every v. Near SPVAL the floats lie 0.0625 apart, so for a finite v the
// rounded difference is either exactly 0 (v is SPVAL) or at least 0.0625; for
// an infinite v it is infinite, and for a NaN it is NaN, which both forms
// leave out.

// How many special values the sum pass notes by position, so that the
// replace pass visits only them; a field with more is scanned again in full.
constexpr Index kRemembered = 128;

// What the sum pass found: the sum and count of the values that are not
// special, and the special values met, by position while they fit.
struct Tally {
    double sum = 0.0;
    Index count = 0;
    Index specials = 0;
    Index where[kRemembered];

    void special_at(Index k) {
        if (specials < kRemembered) where[specials] = k;
        ++specials;
    }
};

// The sum is one chain of double additions in storage order. A value that is
// not counted is added as +0.0, which changes nothing: the sum starts at +0.0
// and can never become -0.0 (an exact zero sum rounds to +0.0), and
// x + (+0.0) = x for every other x, a NaN sum included. Widening a float to
// double is exact. The lanes that the block ending the field shares with the
// one before it are not counted again.
struct Sum {
    // f[k, k + w): the values of `keep` widened into wide[0, w) (+0.0 in the
    // other lanes) and counted, the special ones among `live` noted.
    template <class L>
    EGRID_INLINE static void widen_mixed(const float* f, Index k, typename L::M keep, typename L::M live, double* wide,
                                         Tally& t) {
        const typename L::V v = L::load(f + k);
        L::widen(L::select(keep, v, L::splat(0.0f)), wide);
        t.count += __builtin_popcount(L::bits(keep));
        for (unsigned s = L::bits(L::both(v == L::splat(SPVAL), live)); s != 0; s &= s - 1)
            t.special_at(k + lanes::first_bit(s));
    }

    template <class L>
    static void run(const float* f, Index n, Tally* tally) {
        constexpr Index w = L::width;
        if constexpr (w > 1) {
            if (n < w) {
                run<One>(f, n, tally);
                return;
            }
        }
        using V = typename L::V;
        using M = typename L::M;
        Tally& t = *tally;
        // Eight blocks at a time: when none of them holds a special value or
        // a NaN (the usual case) they are widened as they are.
        constexpr Index kGroup = 8 * w;
        const V spval = L::splat(SPVAL);
        const auto counted = [spval](V v) { return L::either(spval > v, v > spval); };
        const M every = L::from_lane(0);
        alignas(64) double wide[kGroup];
        double sum = 0.0;
        Index k = 0;
        for (; k + kGroup <= n; k += kGroup) {
            M keep = every;
#pragma GCC unroll 8
            for (Index q = 0; q < kGroup; q += w) keep = L::both(keep, counted(L::load(f + k + q)));
            if (L::all(keep)) {
#pragma GCC unroll 8
                for (Index q = 0; q < kGroup; q += w) L::widen(L::load(f + k + q), wide + q);
                t.count += kGroup;
            } else {
                for (Index q = 0; q < kGroup; q += w)
                    widen_mixed<L>(f, k + q, counted(L::load(f + k + q)), every, wide + q, t);
            }
#pragma GCC unroll 64
            for (Index q = 0; q < kGroup; ++q) sum += wide[q];
        }
        for (; k + w <= n; k += w) {
            widen_mixed<L>(f, k, counted(L::load(f + k)), every, wide, t);
#pragma GCC unroll 8
            for (Index q = 0; q < w; ++q) sum += wide[q];
        }
        if (k < n) {
            const Index last = n - w;
            const M live = L::from_lane(static_cast<int>(k - last));
            widen_mixed<L>(f, last, L::both(counted(L::load(f + last)), live), live, wide, t);
#pragma GCC unroll 8
            for (Index q = 0; q < w; ++q) sum += wide[q];
        }
        t.sum = sum;
    }
};

// Every special value becomes the mean. The mean is not SPVAL (it is below
// SPVAL, as every value it is the mean of), so a block replaced twice is
// replaced once; a block without a special value is not stored at all.
struct Replace {
    template <class L>
    static void run(float* f, Index n, float mean) {
        if constexpr (L::width > 1) {
            if (n < L::width) {
                run<One>(f, n, mean);
                return;
            }
        }
        const typename L::V spval = L::splat(SPVAL);
        const typename L::V fill = L::splat(mean);
        const auto replace = [&](Index k) {
            const typename L::V v = L::load(f + k);
            const typename L::M hit = v == spval;
            if (L::any(hit)) L::store(f + k, L::select(hit, fill, v));
        };
        Index k = 0;
        for (; k + L::width <= n; k += L::width) replace(k);
        if (k < n) replace(n - L::width);
    }
};

// The line of a field that holds nothing but SPVAL, and its fixed place,
// which the tool's failure report names when the line cannot be written.
constexpr std::string_view kAllSpecialLine = " EFILL:  ALL DATA ON EGRID EQUAL SPVAL";
constexpr Place kAllSpecialLinePlace{"EFILL", 91};

}  // namespace

void EFILL(float* field, const std::int32_t& nx, const std::int32_t& ny, Console& console) {
    float vmin = 0.0f;
    float vmax = 0.0f;
    MINMAX(field, nx, ny, vmin, vmax);
    // An empty field has vmax = -1.0E30 and leaves here.
    if (distance(vmax) > kTolerance) return;

    const Index n = Index{nx} * Index{ny};
    Tally t;
    paths::run<Sum>(field, n, &t);

    if (t.count == 0) {
        console.write_line(kAllSpecialLine, kAllSpecialLinePlace);
        return;
    }
    const float mean = static_cast<float>(t.sum / static_cast<double>(t.count));

    if (t.specials <= kRemembered) {
        for (Index s = 0; s < t.specials; ++s) field[t.where[s]] = mean;
    } else {
        paths::run<Replace>(field, n, mean);
    }
}

}  // namespace egrid
