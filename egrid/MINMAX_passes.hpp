// MINMAX's passes over lanes: the fold by value and the searches that settle
// what it leaves open (MINMAX.cpp); instantiated once per target
// (targets.hpp).
#pragma once

#include "lanes.hpp"
#include "targets.hpp"

namespace egrid::minmax {
namespace {

using lanes::Index;
using targets::Folded;

constexpr float kInitialMax = -1.0E30f;

// The fold lane by lane: lo keeps its value if lo < v and otherwise takes v;
// hi takes v if v > hi. Seeing a value twice changes neither extreme by
// value, so the block that ends a range may overlap the one before it
// unmasked.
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

// f[0, n) by value, lo starting at lo0.
template <class L>
Folded fold(const float* f, Index n, float lo0) {
    constexpr Index w = L::width;
    // Four chains, so that no step waits for the one before it.
    Running<L> r0(lo0), r1(lo0), r2(lo0), r3(lo0);
    lanes::for_each_block<w, 4>(
        n,
        [&](Index k) EGRID_INLINE_LAMBDA {
            r0.take(L::load(f + k));
            r1.take(L::load(f + k + w));
            r2.take(L::load(f + k + 2 * w));
            r3.take(L::load(f + k + 3 * w));
        },
        [&](Index k, int) EGRID_INLINE_LAMBDA { r0.take(L::load(f + k)); });
    r0.take(r1);
    r2.take(r3);
    r0.take(r2);
    Folded out{lo0, kInitialMax, L::any(r0.probe != r0.probe)};
    for (int i = 0; i < L::width; ++i) {
        const float lo = L::lane(r0.lo, i);
        const float hi = L::lane(r0.hi, i);
        out.lo = out.lo < lo ? out.lo : lo;
        out.hi = hi > out.hi ? hi : out.hi;
    }
    return out;
}

template <class L>
EGRID_INLINE typename L::M is_zero(typename L::V v) {
    return v == L::splat(0.0f);
}
template <class L>
EGRID_INLINE typename L::M is_nan(typename L::V v) {
    return v != v;
}

template <class L>
Index first_zero(const float* f, Index n) {
    return lanes::first_where<L>(f, n, is_zero<L>);
}
template <class L>
Index last_zero(const float* f, Index n) {
    return lanes::last_where<L>(f, n, is_zero<L>);
}
template <class L>
Index last_nan(const float* f, Index n) {
    return lanes::last_where<L>(f, n, is_nan<L>);
}

}  // namespace
}  // namespace egrid::minmax
