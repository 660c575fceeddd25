// The passes at four lanes, which every processor runs (SSE2 on x86-64, NEON
// on aarch64, the compiler's generic vectors elsewhere), and at one lane, for
// ranges shorter than a block of four.
#include "passes_at.hpp"

namespace egrid::targets {

constinit const Passes one_lane_passes = passes_at<lanes::One>;
constinit const Passes four_lane_passes = passes_at<lanes::Lanes<4>>;

}  // namespace egrid::targets
