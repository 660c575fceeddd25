// The choice among the vector paths of the E-grid routines.
#include "simd.hpp"

namespace egrid::simd {
namespace {

// Constant-initialised: no start-up code.
Level g_ceiling = Level::avx2;

Level widest() {
#ifdef EGRID_HAVE_AVX2
    if (__builtin_cpu_supports("avx2")) return Level::avx2;
#endif
#ifdef __SSE2__
    return Level::sse2;
#else
    return Level::scalar;
#endif
}

}  // namespace

Level level() {
    const Level machine = widest();
    return machine < g_ceiling ? machine : g_ceiling;
}

void set_ceiling(Level ceiling) { g_ceiling = ceiling; }

}  // namespace egrid::simd
