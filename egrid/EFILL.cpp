// EFILL: replaces the special value SPVAL by the mean of the field's other values.
#include <cmath>
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "egrid.hpp"
#include "unitio.hpp"

namespace egrid {
namespace {

using Index = std::ptrdiff_t;

constexpr float kTolerance = 1.0E-12f;

// |v - SPVAL| with the difference rounded to single precision.
inline float distance(float v) { return std::fabs(v - SPVAL); }

}  // namespace

void EFILL(float* field, const std::int32_t& nx, const std::int32_t& ny) {
    float vmin = 0.0f;
    float vmax = 0.0f;
    MINMAX(field, nx, ny, vmin, vmax);
    // An empty field has vmax = -1.0E30 and leaves here.
    if (distance(vmax) > kTolerance) return;

    const Index n = Index{nx} * Index{ny};
    double sum = 0.0;
    Index count = 0;
    Index k = 0;
#ifdef __SSE2__
    // The tests run four at a time; the sum stays one chain of double additions
    // in storage order. A value that is not counted is added as +0.0, which
    // changes nothing: the sum starts at +0.0 and can never become -0.0 (an
    // exact zero sum rounds to +0.0), and x + (+0.0) = x for every other x.
    // CMPGEPS is an ordered test (false for NaN), as the scalar one; widening a
    // float to double is exact.
    const __m128 spval = _mm_set1_ps(SPVAL);
    const __m128 tolerance = _mm_set1_ps(kTolerance);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    {
        // Each lane counts at most a quarter of the values, so no lane overflows.
        __m128i counted = _mm_setzero_si128();
        for (; k + 4 <= n; k += 4) {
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
        count = Index{lanes[0]} + Index{lanes[1]} + Index{lanes[2]} + Index{lanes[3]};
    }
#endif
    for (; k < n; ++k) {
        if (distance(field[k]) >= kTolerance) {
            ++count;
            sum += static_cast<double>(field[k]);
        }
    }

    if (count == 0) {
        unitio::write_console_line({unitio::text("EFILL:  ALL DATA ON EGRID EQUAL SPVAL")},
                                   unitio::Place{"EFILL", 91});
        return;
    }
    const float mean = static_cast<float>(sum / static_cast<double>(count));

    k = 0;
#ifdef __SSE2__
    // CMPLTPS is ordered like the scalar test; the blend moves bits unchanged,
    // and a group without a special value is not stored at all.
    {
        const __m128 fill = _mm_set1_ps(mean);
        for (; k + 4 <= n; k += 4) {
            const __m128 v = _mm_loadu_ps(field + k);
            const __m128 hit = _mm_cmplt_ps(_mm_and_ps(_mm_sub_ps(v, spval), magnitude), tolerance);
            if (_mm_movemask_ps(hit) != 0)
                _mm_storeu_ps(field + k, _mm_or_ps(_mm_and_ps(hit, fill), _mm_andnot_ps(hit, v)));
        }
    }
#endif
    for (; k < n; ++k) {
        if (distance(field[k]) < kTolerance) field[k] = mean;
    }
}

}  // namespace egrid
