// The choice among the vector paths of the field passes.
#include "paths.hpp"

#if defined(__x86_64__) && defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QUELBRANDT_CPU_FEATURES_OF_THE_C_LIBRARY 1
#endif

namespace egrid::paths {
namespace {

// Constant-initialised: no start-up code.
Path g_ceiling = Path::eight_lanes;

// The C library has asked the processor at start-up, as every program does;
// its answer is read, not asked again. Each question (cpuid) is costly under
// a hypervisor, and the compiler's own detection asks a dozen of them in a
// constructor of every run.
Path widest() {
#if defined(QUELBRANDT_CPU_FEATURES_OF_THE_C_LIBRARY)
    if (CPU_FEATURE_ACTIVE(AVX2)) return Path::eight_lanes;
#elif defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return Path::eight_lanes;
#endif
    return Path::four_lanes;
}

}  // namespace

Path current() {
    const Path machine = widest();
    return machine < g_ceiling ? machine : g_ceiling;
}

void set_ceiling(Path ceiling) { g_ceiling = ceiling; }

}  // namespace egrid::paths
