// The choice among the vector paths of the field passes.
#include "paths.hpp"

// Whether the processor and system run AVX2 (processor.c).
extern "C" int quelbrandt_egrid_runs_avx2(void);

namespace egrid::paths {
namespace {

// Constant-initialised: no start-up code.
Path g_ceiling = Path::eight_lanes;

Path widest() {
#if defined(__x86_64__)
    if (quelbrandt_egrid_runs_avx2() != 0) return Path::eight_lanes;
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
