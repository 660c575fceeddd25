// FILLV: expands a compact E-grid field onto the full grid in one row-by-row pass.
//
// Each point of the full field is written once, with the value the rules leave
// there in the end: H points copy their compact value, V points take their
// two- or four-point mean, points that no rule reaches get +0.0, and the
// negative-value pass is applied to a V point as it is written. That gives the
// same bits as clearing, filling and then clipping, because every rule reads
// only the compact field, and the two rules that can meet at one point (rows 1
// and jm when jm = 1, columns 1 and im when im = 1) write the same value there.
#include <cstddef>
#include <cstdint>

#include "egrid.hpp"
#include "simd.hpp"
#include "unitio.hpp"

namespace egrid {
namespace {

using Index = std::ptrdiff_t;

constexpr float kHalf = 0.5f;
constexpr float kQuarter = 0.25f;
constexpr float kMode2Value = 1.0E-5f;

// Above this size the full field is written with streaming stores: it would
// not stay in the caches anyway, and they save reading each line before it is
// overwritten.
constexpr Index kStreamingBytes = Index{8} << 20;

enum class NegativePass { keep, to_zero, to_floor };

template <NegativePass P>
inline float treat(float v) {
    if constexpr (P == NegativePass::to_zero) {
        return 0.0f > v ? 0.0f : v;
    } else if constexpr (P == NegativePass::to_floor) {
        return 0.0f > v ? kMode2Value : v;
    } else {
        return v;
    }
}

#ifdef __SSE2__
// The same test four at a time. MAXPS(0, v) is exactly "0 if 0 > v, else v"
// (NaN and -0.0 give v); CMPLTPS is the ordered v < 0.
template <NegativePass P>
inline __m128 treat4(__m128 v) {
    if constexpr (P == NegativePass::to_zero) {
        return _mm_max_ps(_mm_setzero_ps(), v);
    } else if constexpr (P == NegativePass::to_floor) {
        const __m128 negative = _mm_cmplt_ps(v, _mm_setzero_ps());
        return _mm_or_ps(_mm_and_ps(negative, _mm_set1_ps(kMode2Value)), _mm_andnot_ps(negative, v));
    } else {
        return v;
    }
}
#endif

#ifdef EGRID_HAVE_AVX2
// The same eight at a time: VMAXPS and VCMPPS(LT_OQ) are MAXPS and CMPLTPS.
template <NegativePass P>
EGRID_AVX2 inline __m256 treat8(__m256 v) {
    if constexpr (P == NegativePass::to_zero) {
        return _mm256_max_ps(_mm256_setzero_ps(), v);
    } else if constexpr (P == NegativePass::to_floor) {
        const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        return _mm256_blendv_ps(v, _mm256_set1_ps(kMode2Value), negative);
    } else {
        return v;
    }
}
#endif

// The sequences that a row interleaves: at(m) is the m-th value (m from 0),
// at4(m) the values m .. m+3, at8(m) the values m .. m+7. Vector lanes use the same single-precision
// operations in the same grouping as the scalar form, so they give the same
// bits; H values only move, so a NaN keeps its payload.

// H points of a row: the compact values themselves.
struct Copy {
    const float* row;
    float at(Index m) const { return row[m]; }
#ifdef __SSE2__
    __m128 at4(Index m) const { return _mm_loadu_ps(row + m); }
#endif
#ifdef EGRID_HAVE_AVX2
    EGRID_AVX2 __m256 at8(Index m) const { return _mm256_loadu_ps(row + m); }
#endif
};

// Points that no rule writes.
struct Zero {
    float at(Index) const { return 0.0f; }
#ifdef __SSE2__
    __m128 at4(Index) const { return _mm_setzero_ps(); }
#endif
#ifdef EGRID_HAVE_AVX2
    EGRID_AVX2 __m256 at8(Index) const { return _mm256_setzero_ps(); }
#endif
};

// V points of the first and last row: (right + left) * 0.5.
template <NegativePass P>
struct AlongRow {
    const float* row;
    float at(Index m) const { return treat<P>((row[m + 1] + row[m]) * kHalf); }
#ifdef __SSE2__
    __m128 at4(Index m) const {
        const __m128 sum = _mm_add_ps(_mm_loadu_ps(row + m + 1), _mm_loadu_ps(row + m));
        return treat4<P>(_mm_mul_ps(sum, _mm_set1_ps(kHalf)));
    }
#endif
#ifdef EGRID_HAVE_AVX2
    EGRID_AVX2 __m256 at8(Index m) const {
        const __m256 sum = _mm256_add_ps(_mm256_loadu_ps(row + m + 1), _mm256_loadu_ps(row + m));
        return treat8<P>(_mm256_mul_ps(sum, _mm256_set1_ps(kHalf)));
    }
#endif
};

// Inner V points of an odd row, at i = 2k with m = k - 1:
// ((below + above) + (left + right)) * 0.25.
template <NegativePass P>
struct OddRowInner {
    const float* below;
    const float* row;
    const float* above;
    float at(Index m) const {
        return treat<P>(((below[m] + above[m]) + (row[m] + row[m + 1])) * kQuarter);
    }
#ifdef __SSE2__
    __m128 at4(Index m) const {
        const __m128 vertical = _mm_add_ps(_mm_loadu_ps(below + m), _mm_loadu_ps(above + m));
        const __m128 horizontal = _mm_add_ps(_mm_loadu_ps(row + m), _mm_loadu_ps(row + m + 1));
        return treat4<P>(_mm_mul_ps(_mm_add_ps(vertical, horizontal), _mm_set1_ps(kQuarter)));
    }
#endif
#ifdef EGRID_HAVE_AVX2
    EGRID_AVX2 __m256 at8(Index m) const {
        const __m256 vertical = _mm256_add_ps(_mm256_loadu_ps(below + m), _mm256_loadu_ps(above + m));
        const __m256 horizontal = _mm256_add_ps(_mm256_loadu_ps(row + m), _mm256_loadu_ps(row + m + 1));
        return treat8<P>(_mm256_mul_ps(_mm256_add_ps(vertical, horizontal), _mm256_set1_ps(kQuarter)));
    }
#endif
};

// Inner V points of an even row, at i = 2k + 1 with m = k - 1:
// ((left + right) + (below + above)) * 0.25.
template <NegativePass P>
struct EvenRowInner {
    const float* below;
    const float* row;
    const float* above;
    float at(Index m) const {
        return treat<P>(((row[m] + row[m + 1]) + (below[m + 1] + above[m + 1])) * kQuarter);
    }
#ifdef __SSE2__
    __m128 at4(Index m) const {
        const __m128 horizontal = _mm_add_ps(_mm_loadu_ps(row + m), _mm_loadu_ps(row + m + 1));
        const __m128 vertical = _mm_add_ps(_mm_loadu_ps(below + m + 1), _mm_loadu_ps(above + m + 1));
        return treat4<P>(_mm_mul_ps(_mm_add_ps(horizontal, vertical), _mm_set1_ps(kQuarter)));
    }
#endif
#ifdef EGRID_HAVE_AVX2
    EGRID_AVX2 __m256 at8(Index m) const {
        const __m256 horizontal = _mm256_add_ps(_mm256_loadu_ps(row + m), _mm256_loadu_ps(row + m + 1));
        const __m256 vertical = _mm256_add_ps(_mm256_loadu_ps(below + m + 1), _mm256_loadu_ps(above + m + 1));
        return treat8<P>(_mm256_mul_ps(_mm256_add_ps(horizontal, vertical), _mm256_set1_ps(kQuarter)));
    }
#endif
};

#ifdef __SSE2__
template <bool Stream>
inline void store4(float* out, __m128 v) {
    if constexpr (Stream) {
        _mm_stream_ps(out, v);
    } else {
        _mm_storeu_ps(out, v);
    }
}

// Eight points from two vectors: a0 b0 a1 b1, then a2 b2 a3 b3.
template <bool Stream>
inline void store8(float* out, __m128 a, __m128 b) {
    store4<Stream>(out, _mm_unpacklo_ps(a, b));
    store4<Stream>(out + 4, _mm_unpackhi_ps(a, b));
}
#endif

// The writers of one row: write<Stream>(out, n, p, q) sets out[0, n) to
// out[2m] = p.at(m) and out[2m + 1] = q.at(m). The sequences come by value, so
// that their pointers stay in registers across the stores.

struct PlainLanes {
    template <bool Stream, class P, class Q>
    static void write(float* out, Index n, const P p, const Q q) {
        static_assert(!Stream);
        for (Index t = 0; t < n; ++t) out[t] = t % 2 == 0 ? p.at(t / 2) : q.at(t / 2);
    }
};

#ifdef __SSE2__
struct Sse2Lanes {
    template <bool Stream, class P, class Q>
    static void write(float* out, Index n, const P p, const Q q) {
        Index t = 0;
        if (n < 8) {
            for (; t < n; ++t) out[t] = t % 2 == 0 ? p.at(t / 2) : q.at(t / 2);
            return;
        }
        if constexpr (Stream) {
            for (; reinterpret_cast<std::uintptr_t>(out + t) % 16 != 0; ++t)
                out[t] = t % 2 == 0 ? p.at(t / 2) : q.at(t / 2);
        }
        // From an even t the eight points are p(m), q(m) ... q(m+3); from an
        // odd t, q(m), p(m+1) ... p(m+4). Every lane is a point of out.
        if (t % 2 == 0) {
            for (Index m = t / 2; t + 8 <= n; t += 8, m += 4) store8<Stream>(out + t, p.at4(m), q.at4(m));
        } else {
            for (Index m = t / 2; t + 8 <= n; t += 8, m += 4) store8<Stream>(out + t, q.at4(m), p.at4(m + 1));
        }
        // Fewer than eight left: the eight points that end at n are formed
        // aside, and those not yet written are copied (bits unchanged).
        if (t < n) {
            alignas(16) float last[8];
            const Index first = n - 8;
            const Index m = first / 2;
            if (first % 2 == 0) {
                store8<false>(last, p.at4(m), q.at4(m));
            } else {
                store8<false>(last, q.at4(m), p.at4(m + 1));
            }
            for (; t < n; ++t) out[t] = last[t - first];
        }
    }
};
#endif

#ifdef EGRID_HAVE_AVX2
// Sixteen points from two vectors: a0 b0 a1 b1 ... a7 b7.
template <bool Stream>
EGRID_AVX2 inline void store16(float* out, __m256 a, __m256 b) {
    const __m256 low = _mm256_unpacklo_ps(a, b);   // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256 high = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
    if constexpr (Stream) {
        _mm256_stream_ps(out, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_stream_ps(out + 8, _mm256_permute2f128_ps(low, high, 0x31));
    } else {
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
}

struct Avx2Lanes {
    template <bool Stream, class P, class Q>
    EGRID_AVX2 static void write(float* out, Index n, const P p, const Q q) {
        if (n < 16) {
            Sse2Lanes::write<false>(out, n, p, q);
            return;
        }
        Index t = 0;
        if constexpr (Stream) {
            for (; reinterpret_cast<std::uintptr_t>(out + t) % 32 != 0; ++t)
                out[t] = t % 2 == 0 ? p.at(t / 2) : q.at(t / 2);
        }
        if (t % 2 == 0) {
#pragma GCC unroll 2
            for (Index m = t / 2; t + 16 <= n; t += 16, m += 8) store16<Stream>(out + t, p.at8(m), q.at8(m));
        } else {
#pragma GCC unroll 2
            for (Index m = t / 2; t + 16 <= n; t += 16, m += 8) store16<Stream>(out + t, q.at8(m), p.at8(m + 1));
        }
        if (t == n) return;
        // The sixteen points that end at n: stored directly, some of them a
        // second time (the same operations on the same values give the same
        // bits), or, beside streaming stores, formed aside and the rest copied.
        const Index first = n - 16;
        const Index m = first / 2;
        alignas(32) float last[16];
        float* const to = Stream ? last : out + first;
        if (first % 2 == 0) {
            store16<false>(to, p.at8(m), q.at8(m));
        } else {
            store16<false>(to, q.at8(m), p.at8(m + 1));
        }
        if constexpr (Stream) {
            for (; t < n; ++t) out[t] = last[t - first];
        }
    }
};
#endif

template <class Lanes, NegativePass P, bool Stream>
void even_row(float* out, const float* below, const float* row, const float* above, Index im,
              Index imh) {
    out[0] = treat<P>((below[0] + above[0]) * kHalf);
    if (im == 1) return;
    const float last = (below[imh - 1] + above[imh - 1]) * kHalf;
    const EvenRowInner<P> inner{below, row, above};
    if (im % 2 == 1) {
        Lanes::template write<Stream>(out + 1, im - 2, Copy{row}, inner);
        out[im - 1] = treat<P>(last);
    } else {
        if (im >= 4) {
            Lanes::template write<Stream>(out + 1, im - 3, Copy{row}, inner);
            out[im - 2] = 0.0f;
        }
        out[im - 1] = last;
    }
}

template <class Lanes, NegativePass P, bool Stream>
void expand(const float* compact, float* full, Index im, Index jm) {
    const Index imh = (im + 1) / 2;
    // An odd row alternates H and V points from i = 1 to 2 imh - 1; for an
    // even im the point at im is reached by no rule.
    const Index alternating = 2 * imh - 1;
    for (Index j = 1; j <= jm; ++j) {
        float* out = full + (j - 1) * im;
        const float* row = compact + (j - 1) * imh;
#ifdef __SSE2__
        // Row j + 1 is the first to need compact row j + 2: ask for it now.
        // With the streaming stores in flight the hardware alone lets the
        // loads of a large field fall behind.
        if constexpr (Stream) {
            if (j + 2 <= jm) {
                const char* ahead = reinterpret_cast<const char*>(row + 2 * imh);
                for (Index b = 0; b < imh * Index{sizeof(float)}; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
            }
        }
#endif
        if (j % 2 == 1) {
            if (j == 1 || j == jm) {
                Lanes::template write<Stream>(out, alternating, Copy{row}, AlongRow<P>{row});
            } else if (j <= jm - 2) {
                Lanes::template write<Stream>(out, alternating, Copy{row},
                                              OddRowInner<P>{row - imh, row, row + imh});
            } else {
                // Row jm - 1 of an even jm: its V points are reached by no rule.
                Lanes::template write<Stream>(out, alternating, Copy{row}, Zero{});
            }
            if (im % 2 == 0) out[im - 1] = 0.0f;
        } else if (j < jm) {
            even_row<Lanes, P, Stream>(out, row - imh, row, row + imh, im, imh);
        } else {
            // Row jm of an even jm: only the last-row V points at even i, which
            // the negative-value pass does not visit.
            Lanes::template write<Stream>(out, alternating, Zero{}, AlongRow<NegativePass::keep>{row});
            if (im % 2 == 0) out[im - 1] = 0.0f;
        }
    }
#ifdef __SSE2__
    if constexpr (Stream) _mm_sfence();
#endif
}

#ifdef EGRID_HAVE_AVX2
// Flattened, so that the rows and their writers are compiled for AVX2 here.
template <NegativePass P, bool Stream>
EGRID_AVX2 __attribute__((flatten)) void expand_avx2(const float* compact, float* full, Index im, Index jm) {
    expand<Avx2Lanes, P, Stream>(compact, full, im, jm);
}
#endif

template <NegativePass P>
void expand_on_path(const float* compact, float* full, Index im, Index jm) {
    const bool stream = im * jm * Index{sizeof(float)} >= kStreamingBytes;
    switch (simd::level()) {
#ifdef EGRID_HAVE_AVX2
        case simd::Level::avx2:
            if (stream) {
                expand_avx2<P, true>(compact, full, im, jm);
            } else {
                expand_avx2<P, false>(compact, full, im, jm);
            }
            return;
#endif
#ifdef __SSE2__
        case simd::Level::sse2:
            if (stream) {
                expand<Sse2Lanes, P, true>(compact, full, im, jm);
            } else {
                expand<Sse2Lanes, P, false>(compact, full, im, jm);
            }
            return;
#endif
        default:
            expand<PlainLanes, P, false>(compact, full, im, jm);
            return;
    }
}

}  // namespace

void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im,
           const std::int32_t& jm) {
    const auto imh = static_cast<std::int32_t>((std::int64_t{im} + 1) / 2);
    unitio::write_console_line({unitio::text("dimensions in FILLV "), unitio::integer(im),
                                unitio::integer(jm), unitio::integer(imh)},
                               unitio::Place{"FILLV", 73});
    if (im < 1 || jm < 1) return;

    EFILL(compact, imh, jm);

    switch (mode) {
        case 1:
            expand_on_path<NegativePass::to_zero>(compact, full, im, jm);
            break;
        case 2:
            expand_on_path<NegativePass::to_floor>(compact, full, im, jm);
            break;
        default:
            expand_on_path<NegativePass::keep>(compact, full, im, jm);
            break;
    }
}

}  // namespace egrid
