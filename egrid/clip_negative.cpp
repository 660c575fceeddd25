// clip_negative: every negative value of a field becomes +0.0.
#include <cstdint>

#include "lanes.hpp"
#include "paths.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {
namespace {

using lanes::Index;
using lanes::One;

// "If 0.0 > v, v becomes +0.0" is ordered, so -0.0 and NaN stay. A value
// clipped twice is clipped once, so the block that ends the field may overlap
// the one before it.
struct Clip {
    template <class L>
    static void run(float* f, Index n) {
        if constexpr (L::width > 1) {
            if (n < L::width) {
                run<One>(f, n);
                return;
            }
        }
        const typename L::V zero = L::splat_in_register(0.0f);
        const auto clip = [zero](float* p) {
            const typename L::V v = L::load(p);
            L::store(p, L::select(zero > v, zero, v));
        };
        Index k = 0;
        for (; k + 8 * L::width <= n; k += 8 * L::width) {
#pragma GCC unroll 8
            for (Index q = 0; q < 8 * L::width; q += L::width) clip(f + k + q);
        }
        for (; k + L::width <= n; k += L::width) clip(f + k);
        if (k < n) clip(f + n - L::width);
    }
};

}  // namespace

void clip_negative(float* field, std::int64_t count) {
    if (count > 0) paths::run<Clip>(field, Index{count});
}

}  // namespace egrid
