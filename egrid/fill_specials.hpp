// EFILL's work, telling its caller what became of the field: FILLV writes
// again only the rows that the fill changes, and writes the rest without
// looking at their values when the fill leaves none but ordinary ones.
#pragma once

#include <cstdint>

#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid::efill {

/// EFILL(field, nx, ny, console) with the filled field in `filled`, and what
/// it did: when it fills, `filled` (field itself, or a field of the same size
/// that does not overlap it) gets field's values with the special ones
/// replaced; otherwise neither is written.
targets::Filled fill_specials(const float* field, float* filled, std::int32_t nx, std::int32_t ny, ConsoleRef console);

}  // namespace egrid::efill
