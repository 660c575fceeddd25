// MINMAX: smallest and largest value of a field, folded in storage order.
#include <bit>
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "egrid.hpp"

namespace egrid {
namespace {

using Index = std::ptrdiff_t;

constexpr float kInitialMin = 1.0E30f;
constexpr float kInitialMax = -1.0E30f;

// One step of the fold. Both tests are ordered: a NaN becomes lo (and the next
// value replaces it), never hi; of two equal values lo ends with the later one,
// hi keeps the earlier one.
inline void fold(float& lo, float& hi, float v) {
    if (!(lo < v)) lo = v;
    if (v > hi) hi = v;
}

#ifdef __SSE2__

inline int mask_of(__m128 m) { return _mm_movemask_ps(m); }

// Position of the first element of f[0, m) that equals zero; m is a multiple of 4.
Index first_zero(const float* f, Index m) {
    const __m128 zero = _mm_setzero_ps();
    for (Index k = 0; k < m; k += 4) {
        const int hit = mask_of(_mm_cmpeq_ps(_mm_loadu_ps(f + k), zero));
        if (hit != 0) return k + std::countr_zero(static_cast<unsigned>(hit));
    }
    return 0;  // not reached: the caller has seen a zero
}

// Position of the last element of f[0, m) for which `test` holds; m is a multiple of 4.
template <class Test>
Index last_match(const float* f, Index m, Test test) {
    for (Index k = m - 4; k >= 0; k -= 4) {
        const int hit = mask_of(test(_mm_loadu_ps(f + k)));
        if (hit != 0) return k + std::bit_width(static_cast<unsigned>(hit)) - 1;
    }
    return 0;  // not reached: the caller has seen a match
}

// Folds f[0, m) with m the largest multiple of 8 not above n, exactly as the
// scalar fold would, and returns m.
//
// MINPS(lo, v) is "lo if lo < v, else v" and MAXPS(v, hi) is "v if v > hi,
// else hi": each lane is the exact fold of its own subsequence. Splitting the
// sequence into lanes can change only two things:
// - a NaN resets lo, and only the last NaN counts: then lo is the scalar fold
//   from that NaN on (nothing before it can matter);
// - without a NaN the result is the lane minimum (maximum) by value, and
//   equal values have equal bits except +0.0 and -0.0: when the result is a
//   zero, lo takes the last zero in storage order and hi the first.
// MAXPS never lets a NaN into hi, so hi needs no NaN case.
Index fold_vectors(const float* f, Index n, float& lo, float& hi) {
    const Index m = n - n % 8;
    if (m == 0) return 0;
    __m128 lo0 = _mm_set1_ps(kInitialMin), lo1 = lo0;
    __m128 hi0 = _mm_set1_ps(kInitialMax), hi1 = hi0;
    __m128 unordered = _mm_setzero_ps();
    for (Index k = 0; k < m; k += 8) {
        const __m128 a = _mm_loadu_ps(f + k);
        const __m128 b = _mm_loadu_ps(f + k + 4);
        lo0 = _mm_min_ps(lo0, a);
        lo1 = _mm_min_ps(lo1, b);
        hi0 = _mm_max_ps(a, hi0);
        hi1 = _mm_max_ps(b, hi1);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(a, b));  // a NaN in a or b
    }

    __m128 h = _mm_max_ps(hi0, hi1);
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 1));
    hi = _mm_cvtss_f32(h);
    if (hi == 0.0f) hi = f[first_zero(f, m)];

    if (mask_of(unordered) != 0) {
        const Index p = last_match(f, m, [](__m128 v) { return _mm_cmpunord_ps(v, v); });
        lo = kInitialMin;
        for (Index k = p; k < m; ++k) {
            if (!(lo < f[k])) lo = f[k];
        }
    } else {
        __m128 l = _mm_min_ps(lo0, lo1);
        l = _mm_min_ps(l, _mm_movehl_ps(l, l));
        l = _mm_min_ps(l, _mm_shuffle_ps(l, l, 1));
        lo = _mm_cvtss_f32(l);
        if (lo == 0.0f) {
            const __m128 zero = _mm_setzero_ps();
            lo = f[last_match(f, m, [zero](__m128 v) { return _mm_cmpeq_ps(v, zero); })];
        }
    }
    return m;
}

#endif

}  // namespace

void MINMAX(const float* field, const std::int32_t& nx, const std::int32_t& ny, float& vmin,
            float& vmax) {
    float lo = kInitialMin;
    float hi = kInitialMax;
    if (nx > 0 && ny > 0) {
        const Index n = Index{nx} * Index{ny};
        Index k = 0;
#ifdef __SSE2__
        k = fold_vectors(field, n, lo, hi);
#endif
        for (; k < n; ++k) fold(lo, hi, field[k]);
    }
    vmin = lo;
    vmax = hi;
}

}  // namespace egrid
