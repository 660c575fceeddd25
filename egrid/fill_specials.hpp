// EFILL's work, telling its caller what became of the field: FILLV writes
// again only the rows that the fill changes, and writes the rest without
// looking at their values when the fill leaves none but ordinary ones.
#pragma once

#include <cstdint>

#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid::efill {

/// EFILL(field, nx, ny, console), and what it did.
targets::Filled fill_specials(float* field, std::int32_t nx, std::int32_t ny, ItemConsole& console);

}  // namespace egrid::efill
