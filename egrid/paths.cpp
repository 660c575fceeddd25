// The choice among the vector paths of the field passes.
#include "paths.hpp"

namespace egrid::paths {
namespace {

// Constant-initialised: no start-up code.
Path g_ceiling = Path::eight_lanes;

Path widest() {
#if defined(__x86_64__)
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

const Passes& passes_for(Index n) {
#if defined(__x86_64__)
    if (n >= eight_lane_passes.width && current() == Path::eight_lanes) return eight_lane_passes;
#endif
    if (n >= four_lane_passes.width) return four_lane_passes;
    return one_lane_passes;
}

}  // namespace egrid::paths
