// EFILL: replaces the special value SPVAL by the mean of the field's other
// values (the passes: EFILL_passes.hpp).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fill_specials.hpp"
#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid {
namespace {

constexpr float kTolerance = 1.0E-12f;

// |v - SPVAL| with the difference rounded to single precision.
inline float distance(float v) { return std::fabs(v - SPVAL); }

// The line of a field that holds nothing but SPVAL, one text, and its fixed
// place, which the tool's failure report names when the line cannot be written.
constexpr lines::Item kAllSpecialLine[] = {lines::text("EFILL:  ALL DATA ON EGRID EQUAL SPVAL")};
constexpr Place kAllSpecialLinePlace{"EFILL", 91};

}  // namespace

targets::Filled efill::fill_specials(const float* field, float* filled, std::int32_t nx, std::int32_t ny,
                                     ConsoleRef console) {
    using targets::Filled;
    if (nx <= 0 || ny <= 0) return Filled::unchanged;
    const targets::Index n = targets::Index{nx} * targets::Index{ny};
    const targets::Passes& passes = targets::passes_for(n);
    // MINMAX's vmax, but for the sign of a zero, which is as far from SPVAL
    // either way; and the least value where no NaN is among the values.
    const targets::Folded e = passes.fold(field, n, 1.0E30f);
    if (distance(e.hi) > kTolerance) return Filled::unchanged;

    targets::Tally t;
    passes.sum(field, n, t);

    if (t.count == 0) {
        console.write_items(kAllSpecialLine, kAllSpecialLinePlace);
        return Filled::unchanged;
    }
    const float mean = static_cast<float>(t.sum / static_cast<double>(t.count));

    if (filled != field) std::memcpy(filled, field, static_cast<std::size_t>(n) * sizeof(float));
    if (t.specials <= targets::kRemembered) {
        for (targets::Index s = 0; s < t.specials; ++s) filled[t.where[s]] = mean;
    } else {
        passes.replace(filled, n, mean);
    }
    // No value lay above SPVAL, and the mean lies between the least value
    // and SPVAL.
    return !e.maybe_nan && e.lo > -SPVAL ? Filled::filled_ordinary : Filled::filled;
}

void EFILL(float* field, const std::int32_t& nx, const std::int32_t& ny, ConsoleRef console) {
    efill::fill_specials(field, field, nx, ny, console);
}

}  // namespace egrid
