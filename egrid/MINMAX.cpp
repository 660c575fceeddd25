// MINMAX: smallest and largest value of a field, folded in storage order (the
// passes: MINMAX_passes.hpp).
#include <cstdint>

#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid {
namespace {

using targets::Index;

constexpr float kInitialMin = 1.0E30f;
constexpr float kInitialMax = -1.0E30f;

// The fold takes the values in storage order: lo keeps its value if lo < v
// and otherwise takes v; hi takes v if v > hi. Taken lane by lane, each lane
// ends with the exact fold of its own values, and folding the lanes' results
// into one by value gives the fold of the whole range but for two cases,
// which are settled here from the field itself:
// - of equal values only +0.0 and -0.0 differ in their bits, and the fold
//   leaves lo at the last of them and hi at the first: a zero result becomes
//   the last (lo) or first (hi) zero of the range;
// - a NaN replaces lo and the next value replaces the NaN, so lo is the fold
//   of what follows the last NaN, or that NaN when it ends the range. hi never
//   takes a NaN.
// f[0, n), n >= 1.
void extremes(const float* f, Index n, float& vmin, float& vmax) {
    const targets::Passes& whole = targets::passes_for(n);
    const targets::Folded all = whole.fold(f, n, kInitialMin);
    vmax = all.hi == 0.0f ? f[whole.first_zero(f, n)] : all.hi;
    const Index p = all.maybe_nan ? whole.last_nan(f, n) : -1;
    if (p < 0) {
        vmin = all.lo == 0.0f ? f[whole.last_zero(f, n)] : all.lo;
        return;
    }
    if (p == n - 1) {
        vmin = f[p];
        return;
    }
    // The value after the last NaN replaces it whatever it is: the fold of
    // the rest starts there.
    const float* rest = f + p + 1;
    const Index m = n - p - 1;
    const targets::Passes& after = targets::passes_for(m);
    const float lo = after.fold(rest, m, rest[0]).lo;
    vmin = lo == 0.0f ? rest[after.last_zero(rest, m)] : lo;
}

}  // namespace

void MINMAX(const float* field, const std::int32_t& nx, const std::int32_t& ny, float& vmin, float& vmax) {
    float lo = kInitialMin;
    float hi = kInitialMax;
    if (nx > 0 && ny > 0) extremes(field, Index{nx} * Index{ny}, lo, hi);
    vmin = lo;
    vmax = hi;
}

}  // namespace egrid
