// FILLV: expands a compact E-grid field onto the full grid in one row-by-row
// pass (FILLV_passes.hpp).
#include <cstdint>

#include "paths.hpp"
#include "quelbrandt/egrid.hpp"
#include "quelbrandt/unitio.hpp"

namespace egrid {

void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im, const std::int32_t& jm) {
    const auto imh = static_cast<std::int32_t>((std::int64_t{im} + 1) / 2);
    unitio::write_console_line(
        {unitio::text("dimensions in FILLV "), unitio::integer(im), unitio::integer(jm), unitio::integer(imh)},
        unitio::Place{"FILLV", 73});
    if (im < 1 || jm < 1) return;

    EFILL(compact, imh, jm);

    // The shortest row, of 2 imh - 3 points, interleaves two sequences of
    // imh - 2 values or more.
    using paths::NegativeValues;
    const paths::Passes& passes = paths::passes_for(paths::Index{imh} - 2);
    switch (mode) {
        case 1:
            passes.expand(compact, full, im, jm, NegativeValues::to_zero);
            break;
        case 2:
            passes.expand(compact, full, im, jm, NegativeValues::to_floor);
            break;
        default:
            passes.expand(compact, full, im, jm, NegativeValues::keep);
            break;
    }
}

}  // namespace egrid
