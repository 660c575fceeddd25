// FILLV: expands a compact E-grid field onto the full grid in one row-by-row
// pass (FILLV_passes.hpp).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fill_specials.hpp"
#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid {

// FILLV's console line: one text and the three sizes, from the fixed place
// that the tool's failure report names when the line cannot be written.
namespace {
constexpr Place kDimensionsLinePlace{"FILLV", 73};

void write_dimensions_line(ConsoleRef console, std::int32_t im, std::int32_t jm, std::int32_t imh) {
    const lines::Item items[] = {lines::text("dimensions in FILLV "), lines::integer(im), lines::integer(jm),
                                 lines::integer(imh)};
    console.write_items(items, kDimensionsLinePlace);
}

// EFILL's fill, when the expansion asks for it: in place, or into a copy
// that the expansion then reads.
struct FillLater {
    float* filled;
    std::int32_t imh;
    std::int32_t jm;
    ConsoleRef console;
    bool wrote = false;  // whether `filled` was written
};

targets::Filled fill_later(void* context, const float*& compact) {
    FillLater& f = *static_cast<FillLater*>(context);
    const targets::Filled done = efill::fill_specials(compact, f.filled, f.imh, f.jm, f.console);
    if (done != targets::Filled::unchanged) {
        f.wrote = true;
        compact = f.filled;
    }
    return done;
}

targets::Filled nothing_to_fill(void*, const float*&) { return targets::Filled::unchanged; }

using targets::NegativeValues;

NegativeValues negative_values(std::int32_t mode) {
    return mode == 1 ? NegativeValues::to_zero : mode == 2 ? NegativeValues::to_floor : NegativeValues::keep;
}

// The first row of an im-point full field that FILLV_over writes straight
// over the compact field: row j and every row after it lie past compact row
// j + 1, the last that row j reads, once (j - 1) im >= (j + 1) imh; five at
// the most (im = 3), so that five compact rows kept aside always do. A field
// of one column is its compact field, point for point: every row goes over
// it, each value written over one that no rule reads.
std::int64_t first_row_over(std::int64_t im, std::int64_t imh) {
    return im == 1 ? 1 : (im + imh + (im - imh) - 1) / (im - imh);
}

// The passes of the expansion: the shortest row, of 2 imh - 3 points,
// interleaves two sequences of imh - 2 values or more.
const targets::Passes& expansion_passes(std::int32_t imh) { return targets::passes_for(targets::Index{imh} - 2); }

// FILLV with EFILL's fill in `filled`: compact itself, or a copy. Whether
// `filled` was written.
bool fill_and_expand(const float* compact, float* filled, float* full, std::int32_t mode, std::int32_t im,
                     std::int32_t jm, ConsoleRef console) {
    const auto imh = static_cast<std::int32_t>((std::int64_t{im} + 1) / 2);
    write_dimensions_line(console, im, jm, imh);
    if (im < 1 || jm < 1) return false;

    const NegativeValues negative = negative_values(mode);
    const targets::Passes& passes = expansion_passes(imh);
    const targets::Index n = targets::Index{imh} * targets::Index{jm};

    // EFILL writes its line only for a field of nothing but SPVAL and NaN, and
    // before it changes anything, as FILLV does: such a field is handed to it
    // before the full field is touched. It changes nothing in such a field.
    if (targets::passes_for(n).first_counted(compact, n) < 0) {
        efill::fill_specials(compact, filled, imh, jm, console);
        passes.expand(compact, full, {nullptr, 0, false}, im, jm, negative, {&nothing_to_fill, nullptr});
        return false;
    }
    // Any other field EFILL fills without a line, and only when its largest
    // value is SPVAL: the expansion, which looks at every compact value, asks
    // for it at the first value it meets of SPVAL or more in magnitude. A
    // field without one is so read once, not twice, and never written.
    FillLater later{filled, imh, jm, console};
    passes.expand(compact, full, {nullptr, 0, false}, im, jm, negative, {&fill_later, &later});
    return later.wrote;
}

}  // namespace

void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im, const std::int32_t& jm,
           ConsoleRef console) {
    fill_and_expand(compact, compact, full, mode, im, jm, console);
}

bool FILLV_keeping(const float* compact, float* filled, float* full, const std::int32_t& mode, const std::int32_t& im,
                   const std::int32_t& jm, ConsoleRef console) {
    return fill_and_expand(compact, filled, full, mode, im, jm, console);
}

void FILLV_over(float* field, float* aside, const std::int32_t& mode, const std::int32_t& im, const std::int32_t& jm,
                ConsoleRef console) {
    const auto imh = static_cast<std::int32_t>((std::int64_t{im} + 1) / 2);
    write_dimensions_line(console, im, jm, imh);
    if (im < 1 || jm < 1) return;
    // Every row written covers compact values that EFILL would sum, so the
    // fill comes first, and the rows that the first rows read are copied
    // aside before any row is written.
    const targets::Filled filled = efill::fill_specials(field, field, imh, jm, console);
    const std::int64_t over = first_row_over(im, imh);
    std::memcpy(aside, field, static_cast<std::size_t>(std::min<std::int64_t>(over, jm) * imh) * sizeof(float));
    const targets::Aside kept{aside, over <= jm ? over : std::int64_t{jm} + 1,
                              filled == targets::Filled::filled_ordinary};
    expansion_passes(imh).expand(field, field, kept, im, jm, negative_values(mode), {&nothing_to_fill, nullptr});
}

}  // namespace egrid
