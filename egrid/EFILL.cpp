// EFILL: replaces the special value SPVAL by the mean of the field's other
// values (the passes: EFILL_passes.hpp).
#include <cmath>
#include <cstdint>

#include "paths.hpp"
#include "quelbrandt/egrid.hpp"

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

void EFILL(float* field, const std::int32_t& nx, const std::int32_t& ny, ItemConsole& console) {
    float vmin = 0.0f;
    float vmax = 0.0f;
    MINMAX(field, nx, ny, vmin, vmax);
    // An empty field has vmax = -1.0E30 and leaves here.
    if (distance(vmax) > kTolerance) return;

    const paths::Index n = paths::Index{nx} * paths::Index{ny};
    const paths::Passes& passes = paths::passes_for(n);
    paths::Tally t;
    passes.sum(field, n, t);

    if (t.count == 0) {
        console.write_items(kAllSpecialLine, kAllSpecialLinePlace);
        return;
    }
    const float mean = static_cast<float>(t.sum / static_cast<double>(t.count));

    if (t.specials <= paths::kRemembered) {
        for (paths::Index s = 0; s < t.specials; ++s) field[t.where[s]] = mean;
    } else {
        passes.replace(field, n, mean);
    }
}

}  // namespace egrid
