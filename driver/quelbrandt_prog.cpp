// The refinement driver (source quelbrandt_prog): one run from vurtopo.dat to
// the full E-grid record of unit 92.
#include "driver.hpp"

#include <cstdint>

#include "egrid.hpp"
#include "simd.hpp"
#include "unitio.hpp"

namespace driver {

namespace {

constexpr std::int32_t IM = 201;              // points per row of the full field
constexpr std::int32_t JM = 159;              // rows of every field
constexpr std::int32_t IMH = (IM + 1) / 2;    // H points per row of a compact field
constexpr std::int32_t kFullCount = IM * JM;  // 31959
constexpr std::int32_t kCompactCount = IMH * JM;  // 16059
constexpr std::int32_t kFloatBytes = 4;
constexpr std::int32_t kInputUnit = 1;
constexpr std::int32_t kOutputUnit = 92;
constexpr std::int32_t kMode = 1;  // V points below zero become +0.0

// The source places that failure reports print for each statement.
constexpr std::string_view kSource = "quelbrandt_prog";
constexpr unitio::Place kOpen{kSource, 17};
constexpr unitio::Place kRewind{kSource, 18};
constexpr unitio::Place kRead{kSource, 19};
constexpr unitio::Place kClose{kSource, 20};
constexpr unitio::Place kConsole{kSource, 24};
constexpr unitio::Place kWrite{kSource, 25};

float* obtain_field(std::int32_t count) {
    return static_cast<float*>(unitio::obtain_storage(static_cast<std::size_t>(count), kFloatBytes));
}

}  // namespace

// The three fields, held for the whole run and never released. They live in a
// variable of the program (not only in the driver's frame) so that they stay
// reachable until the process ends, as a leak checker sees it.
struct Fields {
    float* full = nullptr;
    float* heights = nullptr;
    float* second = nullptr;
};
extern Fields g_fields;
Fields g_fields;

namespace {

void clip_plain(float* field, std::int64_t k, std::int64_t count) {
    for (; k < count; ++k) {
        if (0.0f > field[k]) field[k] = 0.0f;
    }
}

// MAXPS(+0.0, v) yields its second operand unless +0.0 > v, in an ordered
// comparison: exactly the clip, with -0.0 and NaN passed through. VMAXPS is
// the same operation on eight lanes.

#if defined(__SSE2__)
void clip_sse2(float* field, std::int64_t count) {
    const __m128 zero = _mm_setzero_ps();
    // The values before the first 16-byte boundary, one at a time.
    std::int64_t k = 0;
    while (k < count && (reinterpret_cast<std::uintptr_t>(field + k) & 15u) != 0) ++k;
    clip_plain(field, 0, k);
    for (; k + 16 <= count; k += 16) {
        float* p = field + k;
        _mm_store_ps(p, _mm_max_ps(zero, _mm_load_ps(p)));
        _mm_store_ps(p + 4, _mm_max_ps(zero, _mm_load_ps(p + 4)));
        _mm_store_ps(p + 8, _mm_max_ps(zero, _mm_load_ps(p + 8)));
        _mm_store_ps(p + 12, _mm_max_ps(zero, _mm_load_ps(p + 12)));
    }
    clip_plain(field, k, count);
}
#endif

#if defined(EGRID_HAVE_AVX2)
// A value clipped twice is clipped once, so the last eight values are taken
// as one group even where it overlaps values already done.
EGRID_AVX2 void clip_avx2(float* field, std::int64_t count) {
    if (count < 8) {
        clip_plain(field, 0, count);
        return;
    }
    const __m256 zero = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + 64 <= count; k += 64) {
        float* p = field + k;
#pragma GCC unroll 8
        for (int q = 0; q < 64; q += 8) _mm256_storeu_ps(p + q, _mm256_max_ps(zero, _mm256_loadu_ps(p + q)));
    }
    for (; k + 8 <= count; k += 8) _mm256_storeu_ps(field + k, _mm256_max_ps(zero, _mm256_loadu_ps(field + k)));
    if (k < count) {
        float* p = field + count - 8;
        _mm256_storeu_ps(p, _mm256_max_ps(zero, _mm256_loadu_ps(p)));
    }
}
#endif

}  // namespace

void clip_negative(float* field, std::int64_t count) {
    switch (egrid::simd::level()) {
#if defined(EGRID_HAVE_AVX2)
        case egrid::simd::Level::avx2:
            clip_avx2(field, count);
            return;
#endif
#if defined(__SSE2__)
        case egrid::simd::Level::sse2:
            clip_sse2(field, count);
            return;
#endif
        default:
            clip_plain(field, 0, count);
            return;
    }
}

void quelbrandt_prog() {
    float* const full = g_fields.full = obtain_field(kFullCount);
    float* const heights = g_fields.heights = obtain_field(kCompactCount);
    float* const second = g_fields.second = obtain_field(kCompactCount);

    unitio::open_old(kInputUnit, "vurtopo.dat", "unformatted", kOpen);
    unitio::rewind(kInputUnit, kRewind);
    unitio::begin_read(kInputUnit, kRead);
    unitio::read_item(heights, kCompactCount, kFloatBytes);
    unitio::read_item(second, kCompactCount, kFloatBytes);
    unitio::end_read();
    unitio::close(kInputUnit, kClose);

    egrid::FILLV(heights, full, kMode, IM, JM);
    clip_negative(full, kFullCount);

    unitio::write_console_line({unitio::integer(IM), unitio::integer(JM)}, kConsole);

    unitio::begin_write(kOutputUnit, kWrite);
    unitio::write_item(full, kFullCount, kFloatBytes);
    unitio::end_write();
}

}  // namespace driver
