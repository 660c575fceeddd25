// The passes at eight lanes, on x86-64. This object alone is compiled for
// AVX2 (egrid/CMakeLists.txt), and its passes run only after the processor has
// said it runs AVX2 (targets.cpp). It defines its table and nothing else that
// another object could link to: all it holds has internal linkage.
#if defined(__x86_64__)
#include "passes_at.hpp"

namespace egrid::targets {

constinit const Passes eight_lane_passes = passes_at<lanes::Lanes<8>>;

}  // namespace egrid::targets
#endif
