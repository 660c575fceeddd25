// MINMAX: smallest and largest value of a field, folded in storage order.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "egrid.hpp"
#include "simd.hpp"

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

#ifdef EGRID_HAVE_AVX2

// Position of the first element of f[0, m) equal to zero; m is a multiple of 8
// and the caller has seen a zero.
EGRID_AVX2 Index first_zero_8(const float* f, Index m) {
    const __m256 zero = _mm256_setzero_ps();
    for (Index k = 0; k < m; k += 8) {
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(f + k), zero, _CMP_EQ_OQ));
        if (hit != 0) return k + std::countr_zero(static_cast<unsigned>(hit));
    }
    return 0;
}

// Position of the last element of f[0, m) that is zero (`nan` false) or NaN
// (`nan` true); m is a multiple of 8 and the caller has seen one.
EGRID_AVX2 Index last_zero_or_nan_8(const float* f, Index m, bool nan) {
    const __m256 zero = _mm256_setzero_ps();
    for (Index k = m - 8; k >= 0; k -= 8) {
        const __m256 v = _mm256_loadu_ps(f + k);
        const int hit = _mm256_movemask_ps(nan ? _mm256_cmp_ps(v, v, _CMP_UNORD_Q)
                                               : _mm256_cmp_ps(v, zero, _CMP_EQ_OQ));
        if (hit != 0) return k + std::bit_width(static_cast<unsigned>(hit)) - 1;
    }
    return 0;
}

EGRID_AVX2 inline float lowest(__m256 v) {
    __m128 l = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    l = _mm_min_ps(l, _mm_movehl_ps(l, l));
    return _mm_cvtss_f32(_mm_min_ss(l, _mm_shuffle_ps(l, l, 1)));
}

EGRID_AVX2 inline float highest(__m256 v) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
}

// The fold of f[0, m) with a NaN in it, m a multiple of 8: hi is the largest
// value that is not NaN (the first zero when that is a zero); lo starts anew
// at the last NaN p, is that NaN when p is the last position, and else is the
// smallest of f[p+1, m) (the last zero when that is a zero), as the next value
// after a NaN always replaces it.
EGRID_AVX2 void fold_with_nan_8(const float* f, Index m, float& lo, float& hi) {
    __m256 h = _mm256_set1_ps(kInitialMax);
    for (Index k = 0; k < m; k += 8) h = _mm256_max_ps(_mm256_loadu_ps(f + k), h);  // MAXPS(v, hi) skips a NaN
    hi = highest(h);
    if (hi == 0.0f) hi = f[first_zero_8(f, m)];

    const Index p = last_zero_or_nan_8(f, m, true);
    lo = f[p];
    if (p + 1 == m) return;
    Index k = p + 1;
    __m256 l = _mm256_set1_ps(f[k]);
    for (; k + 8 <= m; k += 8) l = _mm256_min_ps(l, _mm256_loadu_ps(f + k));
    lo = lowest(l);
    for (; k < m; ++k) {
        if (!(lo < f[k])) lo = f[k];
    }
    if (lo == 0.0f) {
        for (k = m - 1; f[k] != 0.0f; --k) {
        }
        lo = f[k];
    }
}

// Folds f[0, m), m the largest multiple of 8 not above n, exactly as the
// scalar fold would, and returns m.
//
// Without a NaN every lane may be folded by value: VMINPS(lo, v) is "lo if
// lo < v, else v" and VMAXPS(hi, v) is "hi if hi > v, else v", so each lane
// ends with its smallest (largest) value, and only a zero can have an equal of
// other bits: a zero result is then replaced by the last zero (for lo) or the
// first zero (for hi) in storage order, as the fold would leave it. A NaN
// breaks this (it resets lo and would enter hi through the memory operand), so
// VCMPUNORDPS(seen, v) marks it: an all-ones lane is itself a NaN and so stays
// marked. A field with a NaN is folded again by fold_with_nan_8.
// One step of eight lanes: the lane fold of lo and hi, and the NaN mark.
EGRID_AVX2 inline void fold8(__m256& lo, __m256& hi, __m256& seen, const float* p) {
    lo = _mm256_min_ps(lo, _mm256_loadu_ps(p));
    hi = _mm256_max_ps(hi, _mm256_loadu_ps(p));
    seen = _mm256_cmp_ps(seen, _mm256_loadu_ps(p), _CMP_UNORD_Q);
}

EGRID_AVX2 Index fold_vectors_avx2(const float* f, Index n, float& lo, float& hi) {
    const Index m = n - n % 8;
    if (m == 0) return 0;
    __m256 lo0 = _mm256_set1_ps(kInitialMin), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m256 hi0 = _mm256_set1_ps(kInitialMax), hi1 = hi0, hi2 = hi0, hi3 = hi0;
    __m256 seen0 = _mm256_setzero_ps(), seen1 = seen0;
    Index k = 0;
    for (; k + 64 <= m; k += 64) {
        const float* p = f + k;
        fold8(lo0, hi0, seen0, p);
        fold8(lo1, hi1, seen1, p + 8);
        fold8(lo2, hi2, seen0, p + 16);
        fold8(lo3, hi3, seen1, p + 24);
        fold8(lo0, hi0, seen0, p + 32);
        fold8(lo1, hi1, seen1, p + 40);
        fold8(lo2, hi2, seen0, p + 48);
        fold8(lo3, hi3, seen1, p + 56);
    }
    for (; k < m; k += 8) fold8(lo0, hi0, seen0, f + k);
    if (_mm256_movemask_ps(_mm256_or_ps(seen0, seen1)) != 0) {
        fold_with_nan_8(f, m, lo, hi);
        return m;
    }
    hi = highest(_mm256_max_ps(_mm256_max_ps(hi0, hi1), _mm256_max_ps(hi2, hi3)));
    if (hi == 0.0f) hi = f[first_zero_8(f, m)];
    lo = lowest(_mm256_min_ps(_mm256_min_ps(lo0, lo1), _mm256_min_ps(lo2, lo3)));
    if (lo == 0.0f) lo = f[last_zero_or_nan_8(f, m, false)];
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
        switch (simd::level()) {
#ifdef EGRID_HAVE_AVX2
            case simd::Level::avx2:
                k = fold_vectors_avx2(field, n, lo, hi);
                break;
#endif
#ifdef __SSE2__
            case simd::Level::sse2:
                k = fold_vectors(field, n, lo, hi);
                break;
#endif
            default:
                break;
        }
        for (; k < n; ++k) fold(lo, hi, field[k]);
    }
    vmin = lo;
    vmax = hi;
}

}  // namespace egrid
