// EFILL: replaces the special value SPVAL by the mean of the field's other values.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "egrid.hpp"
#include "simd.hpp"
#include "unitio.hpp"

namespace egrid {
namespace {

using Index = std::ptrdiff_t;

constexpr float kTolerance = 1.0E-12f;

// |v - SPVAL| with the difference rounded to single precision.
inline float distance(float v) { return std::fabs(v - SPVAL); }

// How many special values the sum pass notes by position, so that the replace
// pass visits only them; a field with more is scanned again in full.
constexpr Index kRemembered = 128;

// What the sum pass found: the sum and count of the values that are not
// special, and the special values met, by position while they fit.
struct Tally {
    double sum = 0.0;
    Index count = 0;
    Index specials = 0;
    bool positions_kept = true;  // false: a path that does not note positions
    Index where[kRemembered];

    void special_at(Index k) {
        if (specials < kRemembered) where[specials] = k;
        ++specials;
    }
    bool knows_every_special() const { return positions_kept && specials <= kRemembered; }
};

void sum_plain(const float* field, Index k, Index n, Tally& t) {
    for (; k < n; ++k) {
        const float v = field[k];
        if (distance(v) >= kTolerance) {
            ++t.count;
            t.sum += static_cast<double>(v);
        } else if (distance(v) < kTolerance) {
            t.special_at(k);
        }
    }
}

void replace_plain(float* field, Index k, Index n, float mean) {
    for (; k < n; ++k) {
        if (distance(field[k]) < kTolerance) field[k] = mean;
    }
}

// The AVX2 path tests "v == SPVAL" (ordered) in place of the distance tests:
// the same outcome for every v. Near SPVAL the floats lie 0.0625 apart, so for
// a finite v the rounded difference is either exactly 0 (v is SPVAL) or at
// least 0.0625; for an infinite v it is infinite, and for a NaN it is NaN,
// which both forms leave out. So "d(v) < tolerance" is the ordered equality,
// and "d(v) >= tolerance" its ordered negation (false for NaN).
//
// The sum stays one chain of double additions in storage order. A value that
// is not counted is added as +0.0, which changes nothing: the sum starts at
// +0.0 and can never become -0.0 (an exact zero sum rounds to +0.0), and
// x + (+0.0) = x for every other x, a NaN sum included. Widening a float to
// double is exact.

#ifdef __SSE2__
void sum_sse2(const float* field, Index n, Tally& t) {
    const __m128 spval = _mm_set1_ps(SPVAL);
    const __m128 tolerance = _mm_set1_ps(kTolerance);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    // Each lane counts at most a quarter of the values, so no lane overflows.
    __m128i counted = _mm_setzero_si128();
    double sum = 0.0;
    Index k = 0;
    for (; k + 4 <= n; k += 4) {
        // CMPGEPS is an ordered test (false for NaN), as the scalar one.
        const __m128 v = _mm_loadu_ps(field + k);
        const __m128 keep = _mm_cmpge_ps(_mm_and_ps(_mm_sub_ps(v, spval), magnitude), tolerance);
        counted = _mm_sub_epi32(counted, _mm_castps_si128(keep));
        const __m128 kept = _mm_and_ps(keep, v);
        const __m128d low = _mm_cvtps_pd(kept);
        const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(kept, kept));
        sum += _mm_cvtsd_f64(low);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
        sum += _mm_cvtsd_f64(high);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counted);
    t.sum = sum;
    t.count = Index{lanes[0]} + Index{lanes[1]} + Index{lanes[2]} + Index{lanes[3]};
    t.positions_kept = false;  // the replace pass scans the field
    sum_plain(field, k, n, t);
}

// CMPLTPS is ordered like the scalar test; the blend moves bits unchanged,
// and a group without a special value is not stored at all.
void replace_sse2(float* field, Index n, float mean) {
    const __m128 spval = _mm_set1_ps(SPVAL);
    const __m128 tolerance = _mm_set1_ps(kTolerance);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 fill = _mm_set1_ps(mean);
    Index k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 v = _mm_loadu_ps(field + k);
        const __m128 hit = _mm_cmplt_ps(_mm_and_ps(_mm_sub_ps(v, spval), magnitude), tolerance);
        if (_mm_movemask_ps(hit) != 0)
            _mm_storeu_ps(field + k, _mm_or_ps(_mm_and_ps(hit, fill), _mm_andnot_ps(hit, v)));
    }
    replace_plain(field, k, n, mean);
}
#endif

#ifdef EGRID_HAVE_AVX2

// A block of 8 values that holds a special value or a NaN: the values kept,
// widened into wide[0, 8); those left out noted in t (specials by position).
EGRID_AVX2 __attribute__((noinline)) void widen_mixed_8(const float* field, Index k, __m256 keep,
                                                        double* wide, Tally& t) {
    const __m256 v = _mm256_loadu_ps(field + k);
    const __m256 kept = _mm256_and_ps(keep, v);
    _mm256_store_pd(wide, _mm256_cvtps_pd(_mm256_castps256_ps128(kept)));
    _mm256_store_pd(wide + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(kept, 1)));
    const auto left_out = static_cast<unsigned>(~_mm256_movemask_ps(keep)) & 0xFFu;
    t.count -= std::popcount(left_out);
    auto special = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_set1_ps(SPVAL), _CMP_EQ_OQ)));
    for (; special != 0; special &= special - 1) t.special_at(k + std::countr_zero(special));
}

// Blocks of 32 values: when none of them is special or NaN (the usual case)
// they are widened straight from memory; the chain then adds the 32 doubles.
// t.count starts at the number of values the blocks cover and loses each
// value left out.
EGRID_AVX2 void sum_avx2(const float* field, Index n, Tally& t) {
    const __m256 spval = _mm256_set1_ps(SPVAL);
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    alignas(32) double wide[32];
    double sum = 0.0;
    Index k = 0;
    t.count = n - n % 8;
    for (; k + 32 <= n; k += 32) {
        const float* p = field + k;
        const __m256 keep0 = _mm256_cmp_ps(spval, _mm256_loadu_ps(p), _CMP_NEQ_OQ);
        const __m256 keep1 = _mm256_cmp_ps(spval, _mm256_loadu_ps(p + 8), _CMP_NEQ_OQ);
        const __m256 keep2 = _mm256_cmp_ps(spval, _mm256_loadu_ps(p + 16), _CMP_NEQ_OQ);
        const __m256 keep3 = _mm256_cmp_ps(spval, _mm256_loadu_ps(p + 24), _CMP_NEQ_OQ);
        const __m256 every = _mm256_and_ps(_mm256_and_ps(keep0, keep1), _mm256_and_ps(keep2, keep3));
        if (_mm256_testc_ps(every, all)) {
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q) _mm256_store_pd(wide + 4 * q, _mm256_cvtps_pd(_mm_loadu_ps(p + 4 * q)));
        } else {
            widen_mixed_8(field, k, keep0, wide, t);
            widen_mixed_8(field, k + 8, keep1, wide + 8, t);
            widen_mixed_8(field, k + 16, keep2, wide + 16, t);
            widen_mixed_8(field, k + 24, keep3, wide + 24, t);
        }
#pragma GCC unroll 32
        for (int q = 0; q < 32; ++q) sum += wide[q];
    }
    for (; k + 8 <= n; k += 8) {
        const __m256 keep = _mm256_cmp_ps(spval, _mm256_loadu_ps(field + k), _CMP_NEQ_OQ);
        widen_mixed_8(field, k, keep, wide, t);
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) sum += wide[q];
    }
    t.sum = sum;
    sum_plain(field, k, n, t);
}

EGRID_AVX2 void replace_avx2(float* field, Index n, float mean) {
    const __m256 spval = _mm256_set1_ps(SPVAL);
    const __m256 fill = _mm256_set1_ps(mean);
    Index k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 v = _mm256_loadu_ps(field + k);
        const __m256 hit = _mm256_cmp_ps(v, spval, _CMP_EQ_OQ);
        if (!_mm256_testz_ps(hit, hit)) _mm256_storeu_ps(field + k, _mm256_blendv_ps(v, fill, hit));
    }
    replace_plain(field, k, n, mean);
}

#endif

}  // namespace

void EFILL(float* field, const std::int32_t& nx, const std::int32_t& ny) {
    float vmin = 0.0f;
    float vmax = 0.0f;
    MINMAX(field, nx, ny, vmin, vmax);
    // An empty field has vmax = -1.0E30 and leaves here.
    if (distance(vmax) > kTolerance) return;

    const Index n = Index{nx} * Index{ny};
    const simd::Level level = simd::level();
    Tally t;
    switch (level) {
#ifdef EGRID_HAVE_AVX2
        case simd::Level::avx2:
            sum_avx2(field, n, t);
            break;
#endif
#ifdef __SSE2__
        case simd::Level::sse2:
            sum_sse2(field, n, t);
            break;
#endif
        default:
            sum_plain(field, 0, n, t);
            break;
    }

    if (t.count == 0) {
        unitio::write_console_line({unitio::text("EFILL:  ALL DATA ON EGRID EQUAL SPVAL")},
                                   unitio::Place{"EFILL", 91});
        return;
    }
    const float mean = static_cast<float>(t.sum / static_cast<double>(t.count));

    if (t.knows_every_special()) {
        for (Index s = 0; s < t.specials; ++s) field[t.where[s]] = mean;
        return;
    }
    switch (level) {
#ifdef EGRID_HAVE_AVX2
        case simd::Level::avx2:
            replace_avx2(field, n, mean);
            break;
#endif
#ifdef __SSE2__
        case simd::Level::sse2:
            replace_sse2(field, n, mean);
            break;
#endif
        default:
            replace_plain(field, 0, n, mean);
            break;
    }
}

}  // namespace egrid
