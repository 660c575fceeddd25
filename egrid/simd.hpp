// Which vector instructions the E-grid routines and the driver's clip pass
// use. Every path gives the same bits; the widest one the processor runs is
// taken at each call, and the tests lower the ceiling to run the narrower ones
// on the same machine.
#pragma once

// The AVX2 paths are functions compiled for AVX2 alone (never with FMA, so
// nothing can be fused), reached only after the processor has said it runs
// them.
#if defined(__x86_64__) && defined(__GNUC__)
#define EGRID_HAVE_AVX2 1
#define EGRID_AVX2 __attribute__((target("avx2")))
#endif

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef EGRID_HAVE_AVX2
#include <immintrin.h>
#endif

namespace egrid::simd {

enum class Level : int {
    scalar = 0,  // plain C++
    sse2 = 1,    // four lanes, the x86-64 baseline
    avx2 = 2,    // eight lanes, three-operand forms
};

/// The level in use: the widest the processor runs, no wider than the ceiling.
Level level();

/// Sets the ceiling (at first avx2). For the tests, which run every path.
void set_ceiling(Level ceiling);

}  // namespace egrid::simd
