// EFILL's work, telling its caller whether it changed the field: FILLV expands
// a field again only when it did.
#pragma once

#include <cstdint>

#include "quelbrandt/egrid.hpp"

namespace egrid::efill {

/// EFILL(field, nx, ny, console); true when it replaced the special values.
bool fill_specials(float* field, std::int32_t nx, std::int32_t ny, Console& console);

}  // namespace egrid::efill
