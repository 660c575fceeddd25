// The clip pass over lanes; instantiated once per target (targets.hpp).
#pragma once

#include "lanes.hpp"

namespace egrid::clip {
namespace {

using lanes::Index;

// "If 0.0 > v, v becomes +0.0" is ordered, so -0.0 and NaN stay. A value
// clipped twice is clipped once, so the block that ends the field may overlap
// the one before it.
template <class L>
void clip(float* f, Index n) {
    constexpr Index w = L::width;
    const typename L::V zero = L::splat(0.0f);
    const auto clip_at = [zero](float* p) EGRID_INLINE_LAMBDA { L::store(p, L::select_greater(zero, L::load(p))); };
    lanes::for_each_block<w, 8>(
        n,
        [&](Index k) EGRID_INLINE_LAMBDA {
#pragma GCC unroll 8
            for (Index q = 0; q < 8 * w; q += w) clip_at(f + k + q);
        },
        [&](Index k, int) EGRID_INLINE_LAMBDA { clip_at(f + k); });
}

}  // namespace
}  // namespace egrid::clip
