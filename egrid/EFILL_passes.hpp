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

// v = f[k, k + w): the lanes among `live` that the sum counts, counted, and
// the special values among them noted.
template <class L>
EGRID_INLINE typename L::M tally(typename L::V v, Index k, typename L::M live, Tally& t) {
    const typename L::M keep = L::both(counted<L>(v), live);
    t.count += __builtin_popcount(L::bits(keep));
    for (unsigned s = L::bits(L::both(v == L::splat(SPVAL), live)); s != 0; s &= s - 1)
        special_at(t, k + __builtin_ctz(s));
    return keep;
}

// The G blocks from f + k, tallied. When every value of them is counted (the
// usual case), each block goes whole to all(p, q), p its place and q its
// offset in the group; else to some(v, q), v its values with those not
// counted +0.0.
template <class L, Index G, class All, class Some>
EGRID_INLINE void take_group(const float* f, Index k, Tally& t, All&& all, Some&& some) {
    constexpr Index w = L::width;
    typename L::M keep = L::from_lane(0);
#pragma GCC unroll 8
    for (Index q = 0; q < G * w; q += w) keep = L::both(keep, counted<L>(L::load(f + k + q)));
    if (L::all(keep)) [[likely]] {
#pragma GCC unroll 8
        for (Index q = 0; q < G * w; q += w) all(f + k + q, q);
        t.count += G * w;
    } else {
        for (Index q = 0; q < G * w; q += w) {
            const typename L::V v = L::load(f + k + q);
            some(L::select(tally<L>(v, k + q, L::from_lane(0), t), v, L::splat(0.0f)), q);
        }
    }
}

// The sum is the one of a chain of double additions in storage order. A
// value that is not counted is added as +0.0, which changes nothing: the sum
// starts at +0.0 and can never become -0.0 (an exact zero sum rounds to
// +0.0), and x + (+0.0) = x for every other x, a NaN sum included. Widening a
// float to double is exact. Where EFILL sums, the sum is never NaN, so no NaN
// rule applies: NaN values are not counted, and EFILL sums only a field whose
// largest value is SPVAL, so +inf never meets -inf.
//
// Such a chain waits for each addition in turn. So the values go first into
// lanes of double sums, each in its own order, which give the chain's sum
// whenever no addition of either rounds: every counted value that is not
// zero is a whole multiple of u, the unit in the last place of the least of
// their magnitudes (a float has 24 bits, and every larger float's unit is a
// multiple of that one), and so is every partial sum, in any order, and none
// exceeds the count of the values times the largest magnitude; while that
// product stays below 2^53 u, every partial sum is a double, and no addition
// rounds. A stretch of values after which this no longer holds, and
// everything after it, is added in storage order after the sum of the
// stretches before.

// The values in lanes, from +0.0, and the least and the largest of their
// magnitudes.
template <class L>
struct InLanes {
    using V = typename L::V;
    using H = typename L::H;
    using Bits = typename L::Bits;
    H low{}, high{};
    Bits least = ~Bits{};  // the least magnitude's bits less one, among the values that are not zero
    Bits largest{};        // the largest magnitude's bits

    EGRID_INLINE void add(V v, H a, H b) {
        low += a;
        high += b;
        const Bits magnitude = __builtin_bit_cast(Bits, L::magnitude(v));
        const Bits below = magnitude - 1u;
        least = below < least ? below : least;
        largest = magnitude > largest ? magnitude : largest;
    }
    // p[0, w), every value counted.
    EGRID_INLINE void add_at(const float* p) {
        H a, b;
        L::widen_halves_at(p, a, b);
        add(L::load(p), a, b);
    }
    // v, the values not counted +0.0.
    EGRID_INLINE void add(V v) {
        H a, b;
        L::widen_halves(v, a, b);
        add(v, a, b);
    }

    double total() const {
        double sum = 0.0;
        for (int i = 0; i < L::width / 2; ++i) sum += low[i] + high[i];
        return sum;
    }
    // Whether no addition of `count` values so far has rounded.
    bool exact(Index count) const {
        std::uint32_t smallest = least[0], top = largest[0];
        for (int i = 1; i < L::width; ++i) {
            smallest = least[i] < smallest ? least[i] : smallest;
            top = largest[i] > top ? largest[i] : top;
        }
        if (smallest == ~std::uint32_t{0}) return true;  // only zeros: every sum is +0.0
        const std::uint32_t exponent = (smallest + 1u) >> 23;
        if (exponent == 0) return false;  // a subnormal value
        // 2^53 u, u = 2^(exponent - 127 - 23). The product may round, but
        // never below a power of two that it reaches (an infinite magnitude
        // makes it infinite).
        const double limit = __builtin_bit_cast(double, std::uint64_t{exponent - 97u + 1023u} << 52);
        return static_cast<double>(count) * static_cast<double>(__builtin_bit_cast(float, top)) < limit;
    }
};

// f[from, n) added to `sum` in storage order, its values tallied; from is
// 0 or a whole number of blocks, and n >= w.
template <class L>
EGRID_INLINE void sum_in_order(const float* f, Index from, Index n, double& sum, Tally& t) {
    constexpr Index w = L::width;
    // Eight blocks at a time: when none of them holds a special value or a
    // NaN (the usual case) they are widened as they are.
    constexpr Index kGroup = 8;
    alignas(64) double wide[kGroup * w];
    const auto group = [&](Index k) EGRID_INLINE_LAMBDA {
        take_group<L, kGroup>(
            f, k, t, [&](const float* p, Index q) EGRID_INLINE_LAMBDA { L::widen_at(p, wide + q); },
            [&](typename L::V v, Index q) EGRID_INLINE_LAMBDA { L::widen(v, wide + q); });
#pragma GCC unroll 64
        for (Index q = 0; q < kGroup * w; ++q) sum += wide[q];
    };
    const auto block = [&](Index k, int first) EGRID_INLINE_LAMBDA {
        const typename L::V v = L::load(f + k);
        L::widen(L::select(tally<L>(v, k, L::from_lane(first), t), v, L::splat(0.0f)), wide);
#pragma GCC unroll 8
        for (Index q = 0; q < w; ++q) sum += wide[q];
    };
    const Index rest = n - from;
    if (rest >= w || rest == 0) {
        lanes::for_each_block<w, kGroup>(
            rest, [&](Index k) EGRID_INLINE_LAMBDA { group(from + k); },
            [&](Index k, int first) EGRID_INLINE_LAMBDA { block(from + k, first); });
    } else {
        // Fewer values than a block: the block that ends at n, its lanes
        // before `from` already counted.
        block(n - w, static_cast<int>(from - (n - w)));
    }
}

// Whole stretches of f in lanes while no addition rounds; where the sum in
// lanes stops, the rest in storage order.
template <class L>
void sum(const float* f, Index n, Tally& t) {
    t.count = 0;
    t.specials = 0;
    double sum = 0.0;
    Index from = 0;
    if constexpr (L::width > 1) {
        constexpr Index w = L::width;
        // Four blocks a group: with eight, the lanes' sums and the values
        // no longer fit the registers together.
        constexpr Index kGroup = 4;
        constexpr Index kStretch = 32 * kGroup * w;
        InLanes<L> in_lanes;
        for (; from + kStretch <= n; from += kStretch) {
            const Index count = t.count;
            const Index specials = t.specials;
            for (Index k = from; k < from + kStretch; k += kGroup * w) {
                take_group<L, kGroup>(
                    f, k, t, [&](const float* p, Index) EGRID_INLINE_LAMBDA { in_lanes.add_at(p); },
                    [&](typename L::V v, Index) EGRID_INLINE_LAMBDA { in_lanes.add(v); });
            }
            if (!in_lanes.exact(t.count)) {
                t.count = count;
                t.specials = specials;
                break;
            }
            sum = in_lanes.total();
        }
    }
    sum_in_order<L>(f, from, n, sum, t);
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
