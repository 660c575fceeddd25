// The choice among the targets of the field passes.
#include "targets.hpp"

#include <atomic>

// Whether the processor and system run AVX2 (processor.c).
extern "C" int quelbrandt_egrid_runs_avx2(void);

namespace egrid::targets {
namespace {

// Constant-initialised: no start-up code. Only the tests change the two
// settings below; atomic, so that routines running in other threads meanwhile
// still read whole values.
std::atomic<Target> g_ceiling{Target::eight_lanes};

// Below this size a full field that FILLV stores ordinarily stays in the
// caches from one call to the next, and streaming it costs; from it on the
// stores would leave the caches anyway (bench/README.md has the figures).
std::atomic<Index> g_streaming_bytes{Index{16} << 20};

Target widest() {
#if defined(__x86_64__)
    if (quelbrandt_egrid_runs_avx2() != 0) return Target::eight_lanes;
#endif
    return Target::four_lanes;
}

}  // namespace

Target current() {
    const Target machine = widest();
    const Target ceiling = g_ceiling.load(std::memory_order_relaxed);
    return machine < ceiling ? machine : ceiling;
}

void set_ceiling_for_tests(Target ceiling) { g_ceiling.store(ceiling, std::memory_order_relaxed); }

Index streaming_bytes() { return g_streaming_bytes.load(std::memory_order_relaxed); }

void set_streaming_bytes_for_tests(Index bytes) { g_streaming_bytes.store(bytes, std::memory_order_relaxed); }

const Passes& passes_for(Index n) {
#if defined(__x86_64__)
    if (n >= eight_lane_passes.width && current() == Target::eight_lanes) return eight_lane_passes;
#endif
    if (n >= four_lane_passes.width) return four_lane_passes;
    return one_lane_passes;
}

}  // namespace egrid::targets
