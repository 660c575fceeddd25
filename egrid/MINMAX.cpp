// MINMAX: smallest and largest value of a field, folded in storage order.
#include <cstdint>

#include "lanes.hpp"
#include "paths.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {
namespace {

using lanes::Index;
using lanes::One;

constexpr float kInitialMin = 1.0E30f;
constexpr float kInitialMax = -1.0E30f;

// The fold takes the values in storage order: lo keeps its value if lo < v
// and otherwise takes v; hi takes v if v > hi. Taken lane by lane, each lane
// ends with the exact fold of its own values, and folding the lanes' results
// into one by value gives the fold of the whole range but for two cases,
// which the pass settles from the field itself:
// - of equal values only +0.0 and -0.0 differ in their bits, and the fold
//   leaves lo at the last of them and hi at the first: a zero result becomes
//   the last (lo) or first (hi) zero of the range;
// - a NaN replaces lo and the next value replaces the NaN, so lo is the fold
//   of what follows the last NaN, or that NaN when it ends the range. hi never
//   takes a NaN.
// Seeing a value twice changes neither extreme by value, so the block that
// ends a range may overlap the one before it unmasked.
template <class L>
struct Running {
    using V = typename L::V;
    V lo;
    V hi;
    // The sum of the lane's values: a NaN makes it NaN for good. It can also
    // become NaN without one (infinity - infinity), so a NaN it shows is
    // looked for in the field.
    V probe;

    EGRID_INLINE explicit Running(float lo0) : lo(L::splat(lo0)), hi(L::splat(kInitialMax)), probe(L::splat(0.0f)) {}

    EGRID_INLINE void take(V v) {
        lo = L::select(lo < v, lo, v);
        hi = L::select(v > hi, v, hi);
        probe = probe + v;
    }
    EGRID_INLINE void take(const Running& other) {
        lo = L::select(lo < other.lo, lo, other.lo);
        hi = L::select(other.hi > hi, other.hi, hi);
        probe = probe + other.probe;
    }
};

struct ByValue {
    float lo;
    float hi;
    bool maybe_nan;
};

// f[0, n) by value, lo starting at lo0, n >= the width.
template <class L>
EGRID_INLINE ByValue fold_by_value(const float* f, Index n, float lo0) {
    constexpr Index w = L::width;
    // Four chains, so that no step waits for the one before it.
    Running<L> r0(lo0), r1(lo0), r2(lo0), r3(lo0);
    Index k = 0;
    for (; k + 4 * w <= n; k += 4 * w) {
        r0.take(L::load(f + k));
        r1.take(L::load(f + k + w));
        r2.take(L::load(f + k + 2 * w));
        r3.take(L::load(f + k + 3 * w));
    }
    for (; k + w <= n; k += w) r0.take(L::load(f + k));
    if (k < n) r0.take(L::load(f + n - w));
    r0.take(r1);
    r2.take(r3);
    r0.take(r2);
    ByValue out{lo0, kInitialMax, L::any(r0.probe != r0.probe)};
    for (int i = 0; i < L::width; ++i) {
        const float lo = L::lane(r0.lo, i);
        const float hi = L::lane(r0.hi, i);
        out.lo = out.lo < lo ? out.lo : lo;
        out.hi = hi > out.hi ? hi : out.hi;
    }
    return out;
}

// The first and the last position of f[0, n) whose value `test` picks, or -1.
template <class L, class Test>
EGRID_INLINE Index first_where(const float* f, Index n, Test test) {
    constexpr Index w = L::width;
    if constexpr (w > 1) {
        if (n < w) return first_where<One>(f, n, test);
    }
    Index k = 0;
    for (; k + w <= n; k += w) {
        const unsigned hit = L::bits(test(L::load(f + k)));
        if (hit != 0) return k + lanes::first_bit(hit);
    }
    if (k < n) {
        const unsigned hit = L::bits(test(L::load(f + n - w)));
        if (hit != 0) return n - w + lanes::first_bit(hit);
    }
    return -1;
}

template <class L, class Test>
EGRID_INLINE Index last_where(const float* f, Index n, Test test) {
    constexpr Index w = L::width;
    if constexpr (w > 1) {
        if (n < w) return last_where<One>(f, n, test);
    }
    Index k = n;
    for (; k >= w; k -= w) {
        const unsigned hit = L::bits(test(L::load(f + k - w)));
        if (hit != 0) return k - w + lanes::last_bit(hit);
    }
    if (k > 0) {
        const unsigned hit = L::bits(test(L::load(f)));
        if (hit != 0) return lanes::last_bit(hit);
    }
    return -1;
}

struct Extremes {
    template <class L>
    static void run(const float* f, Index n, float* vmin, float* vmax) {
        if constexpr (L::width > 1) {
            if (n < L::width) {
                run<One>(f, n, vmin, vmax);
                return;
            }
        }
        const auto is_zero = [](auto v) { return v == decltype(v){}; };
        const auto is_nan = [](auto v) { return v != v; };

        const ByValue all = fold_by_value<L>(f, n, kInitialMin);
        *vmax = all.hi == 0.0f ? f[first_where<L>(f, n, is_zero)] : all.hi;
        const Index p = all.maybe_nan ? last_where<L>(f, n, is_nan) : -1;
        if (p < 0) {
            *vmin = all.lo == 0.0f ? f[last_where<L>(f, n, is_zero)] : all.lo;
            return;
        }
        if (p == n - 1) {
            *vmin = f[p];
            return;
        }
        // The value after the last NaN replaces it whatever it is: the fold
        // of the rest starts there.
        const float* rest = f + p + 1;
        const Index m = n - p - 1;
        const float lo = m < L::width ? fold_by_value<One>(rest, m, rest[0]).lo : fold_by_value<L>(rest, m, rest[0]).lo;
        *vmin = lo == 0.0f ? rest[last_where<L>(rest, m, is_zero)] : lo;
    }
};

}  // namespace

void MINMAX(const float* field, const std::int32_t& nx, const std::int32_t& ny, float& vmin, float& vmax) {
    float lo = kInitialMin;
    float hi = kInitialMax;
    if (nx > 0 && ny > 0) paths::run<Extremes>(field, Index{nx} * Index{ny}, &lo, &hi);
    vmin = lo;
    vmax = hi;
}

}  // namespace egrid
