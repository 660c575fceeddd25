// The vector paths of the field passes and the choice among them at run time.
// Each pass is written once, as Pass::run<L>() over a lane type L (lanes.hpp),
// and instantiated here for each width: four lanes everywhere (SSE2, the
// x86-64 baseline; NEON on aarch64; the compiler's generic vectors on other
// processors), eight lanes on x86-64 where the processor runs AVX2.
#pragma once

#include "lanes.hpp"

namespace egrid::paths {

enum class Path : int {
    four_lanes = 0,
    eight_lanes = 1,
};

/// The path in use: the widest this processor runs, no wider than the ceiling.
Path current();

/// Sets the ceiling (at first eight_lanes). For the tests, which run every
/// path this processor has.
void set_ceiling(Path ceiling);

// Each instantiation is flattened, so that the pass and every lane operation
// it uses are compiled for that instantiation's instruction set. The AVX2
// one is a function of its own, reached only after the processor has said it
// runs AVX2; it is never compiled with FMA, so nothing can be fused.
template <class Pass, class... Args>
[[gnu::flatten]] void run_four(Args... args) {
    Pass::template run<lanes::Lanes<4>>(args...);
}

#if defined(__x86_64__)
template <class Pass, class... Args>
[[gnu::target("avx2"), gnu::flatten]] void run_eight(Args... args) {
    Pass::template run<lanes::Lanes<8>>(args...);
}
#endif

/// Runs Pass::run<L>(args...) on the current path.
template <class Pass, class... Args>
void run(Args... args) {
#if defined(__x86_64__)
    if (current() == Path::eight_lanes) {
        run_eight<Pass>(args...);
        return;
    }
#endif
    run_four<Pass>(args...);
}

}  // namespace egrid::paths
