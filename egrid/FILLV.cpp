// FILLV: expands a compact E-grid field onto the full grid in one row-by-row
// pass (FILLV_passes.hpp).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "fill_specials.hpp"
#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid {

// FILLV's console line.
namespace {
// The fixed place of the dimensions line, which the tool's failure report
// names when the line cannot be written.
constexpr Place kDimensionsLinePlace{"FILLV", 73};

// " dimensions in FILLV", then each size after a blank, right-justified in 12
// characters ("-" before the digits of a negative one): the line as the
// console-line writer makes it of one text and three integers, always 60
// characters, so it never comes near the width at which that writer wraps.
constexpr std::string_view kDimensionsText = " dimensions in FILLV ";
constexpr std::size_t kIntegerWidth = 12;
constexpr std::size_t kDimensionsLength = kDimensionsText.size() + 3 * (1 + kIntegerWidth);

void put_integer(char* field, std::int32_t value) {
    // The magnitude in 64 bits, so that the most negative value has one.
    std::int64_t magnitude = value < 0 ? -std::int64_t{value} : std::int64_t{value};
    std::size_t at = kIntegerWidth;
    do {
        field[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) field[--at] = '-';
    while (at != 0) field[--at] = ' ';
}

void write_dimensions_line(Console& console, std::int32_t im, std::int32_t jm, std::int32_t imh) {
    char line[kDimensionsLength];
    std::size_t at = kDimensionsText.copy(line, kDimensionsText.size());
    for (const std::int32_t value : {im, jm, imh}) {
        line[at++] = ' ';
        put_integer(line + at, value);
        at += kIntegerWidth;
    }
    console.write_line(std::string_view(line, at), kDimensionsLinePlace);
}

// EFILL's fill, when the expansion asks for it.
struct FillLater {
    float* compact;
    std::int32_t imh;
    std::int32_t jm;
    Console* console;
};

targets::Filled fill_later(void* context) {
    const FillLater& f = *static_cast<const FillLater*>(context);
    return efill::fill_specials(f.compact, f.imh, f.jm, *f.console);
}

targets::Filled nothing_to_fill(void*) { return targets::Filled::unchanged; }

}  // namespace

void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im, const std::int32_t& jm,
           Console& console) {
    const auto imh = static_cast<std::int32_t>((std::int64_t{im} + 1) / 2);
    write_dimensions_line(console, im, jm, imh);
    if (im < 1 || jm < 1) return;

    using targets::NegativeValues;
    const NegativeValues negative = mode == 1   ? NegativeValues::to_zero
                                    : mode == 2 ? NegativeValues::to_floor
                                                : NegativeValues::keep;
    // The shortest row, of 2 imh - 3 points, interleaves two sequences of
    // imh - 2 values or more.
    const targets::Passes& passes = targets::passes_for(targets::Index{imh} - 2);
    const targets::Index n = targets::Index{imh} * targets::Index{jm};

    // EFILL writes its line only for a field of nothing but SPVAL and NaN, and
    // before it changes anything, as FILLV does: such a field is handed to it
    // before the full field is touched.
    if (targets::passes_for(n).first_counted(compact, n) < 0) {
        EFILL(compact, imh, jm, console);
        passes.expand(compact, full, im, jm, negative, {&nothing_to_fill, nullptr});
        return;
    }
    // Any other field EFILL fills without a line, and only when its largest
    // value is SPVAL: the expansion, which looks at every compact value,
    // asks for it at the first value of SPVAL or more in magnitude. A field
    // without one is so read once, not twice.
    FillLater later{compact, imh, jm, &console};
    passes.expand(compact, full, im, jm, negative, {&fill_later, &later});
}

}  // namespace egrid
