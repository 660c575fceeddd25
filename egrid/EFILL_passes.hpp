// EFILL's passes over lanes, the sum of the values that are not special and
// the replacement of the special ones; instantiated once per target
// (targets.hpp).
#pragma once

#include "lanes.hpp"
#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid::efill {
namespace {

using lanes::Index;
using targets::Tally;

// The passes test "v == SPVAL" and "v < SPVAL or v > SPVAL" (ordered) in
// place of "d(v) < tolerance" and "d(v) >= tolerance": the same outcome for
// every v. Near SPVAL the floats lie 0.0625 apart, so for a finite v the
// rounded difference is either exactly 0 (v is SPVAL) or at least 0.0625; for
// an infinite v it is infinite, and for a NaN it is NaN, which both forms
// leave out.

// The values that the sum counts: neither SPVAL nor NaN.
template <class L>
EGRID_INLINE typename L::M counted(typename L::V v) {
    const typename L::V spval = L::splat(SPVAL);
    return L::either(spval > v, v > spval);
}

EGRID_INLINE void special_at(Tally& t, Index k) {
    if (t.specials < targets::kRemembered) t.where[t.specials] = k;
    ++t.specials;
}

// f[k, k + w): the values of `keep` widened into wide[0, w) (+0.0 in the
// other lanes) and counted, the special ones among `live` noted.
template <class L>
EGRID_INLINE void widen_mixed(const float* f, Index k, typename L::M keep, typename L::M live, double* wide, Tally& t) {
    const typename L::V v = L::load(f + k);
    L::widen(L::select(keep, v, L::splat(0.0f)), wide);
    t.count += __builtin_popcount(L::bits(keep));
    for (unsigned s = L::bits(L::both(v == L::splat(SPVAL), live)); s != 0; s &= s - 1)
        special_at(t, k + __builtin_ctz(s));
}

// The sum is one chain of double additions in storage order. A value that is
// not counted is added as +0.0, which changes nothing: the sum starts at +0.0
// and can never become -0.0 (an exact zero sum rounds to +0.0), and
// x + (+0.0) = x for every other x, a NaN sum included. Widening a float to
// double is exact. The lanes that the block ending the field shares with the
// one before it are not counted again. Where EFILL sums, the sum is never
// NaN, so no NaN rule applies: NaN values are not counted, and EFILL sums
// only a field whose largest value is SPVAL, so +inf never meets -inf.
template <class L>
void sum(const float* f, Index n, Tally& t) {
    constexpr Index w = L::width;
    using M = typename L::M;
    t.count = 0;
    t.specials = 0;
    // Eight blocks at a time: when none of them holds a special value or a
    // NaN (the usual case) they are widened as they are.
    constexpr Index kGroup = 8;
    alignas(64) double wide[kGroup * w];
    double sum = 0.0;
    lanes::for_each_block<w, kGroup>(
        n,
        [&](Index k) EGRID_INLINE_LAMBDA {
            M keep = L::from_lane(0);
#pragma GCC unroll 8
            for (Index q = 0; q < kGroup * w; q += w) keep = L::both(keep, counted<L>(L::load(f + k + q)));
            if (L::all(keep)) {
#pragma GCC unroll 8
                for (Index q = 0; q < kGroup * w; q += w) L::widen_at(f + k + q, wide + q);
                t.count += kGroup * w;
            } else {
                for (Index q = 0; q < kGroup * w; q += w)
                    widen_mixed<L>(f, k + q, counted<L>(L::load(f + k + q)), L::from_lane(0), wide + q, t);
            }
#pragma GCC unroll 64
            for (Index q = 0; q < kGroup * w; ++q) sum += wide[q];
        },
        [&](Index k, int first) EGRID_INLINE_LAMBDA {
            const M live = L::from_lane(first);
            widen_mixed<L>(f, k, L::both(counted<L>(L::load(f + k)), live), live, wide, t);
#pragma GCC unroll 8
            for (Index q = 0; q < w; ++q) sum += wide[q];
        });
    t.sum = sum;
}

// The first position of a value that the sum would count, or -1.
template <class L>
Index first_counted(const float* f, Index n) {
    return lanes::first_where<L>(f, n, counted<L>);
}

// Every special value becomes the mean. The mean is not SPVAL (it is below
// SPVAL, as every value it is the mean of), so a block replaced twice is
// replaced once; a block without a special value is not stored at all.
template <class L>
void replace(float* f, Index n, float mean) {
    const typename L::V spval = L::splat(SPVAL);
    const typename L::V fill = L::splat(mean);
    lanes::for_each_block<L::width>(n, [&](Index k, int) EGRID_INLINE_LAMBDA {
        const typename L::V v = L::load(f + k);
        const typename L::M hit = v == spval;
        if (L::any(hit)) L::store(f + k, L::select(hit, fill, v));
    });
}

}  // namespace
}  // namespace egrid::efill
