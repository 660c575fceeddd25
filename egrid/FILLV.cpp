// FILLV: expands a compact E-grid field onto the full grid in one row-by-row
// pass (FILLV_passes.hpp).
#include <cstdint>

#include "paths.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {

// FILLV's console line: one text and the three sizes, from the fixed place
// that the tool's failure report names when the line cannot be written.
namespace {
constexpr Place kDimensionsLinePlace{"FILLV", 73};

void write_dimensions_line(ItemConsole& console, std::int32_t im, std::int32_t jm, std::int32_t imh) {
    const lines::Item items[] = {lines::text("dimensions in FILLV "), lines::integer(im), lines::integer(jm),
                                 lines::integer(imh)};
    console.write_items(items, kDimensionsLinePlace);
}

}  // namespace

void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im, const std::int32_t& jm,
           ItemConsole& console) {
    const auto imh = static_cast<std::int32_t>((std::int64_t{im} + 1) / 2);
    write_dimensions_line(console, im, jm, imh);
    if (im < 1 || jm < 1) return;

    EFILL(compact, imh, jm, console);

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
