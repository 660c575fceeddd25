// MINMAX's extremes with what its fold learns on the way, for EFILL.
#pragma once

#include <cstdint>

namespace egrid::minmax {

struct Extremes {
    float vmin;
    float vmax;
    // The smallest value, or 1.0E30 when every value is larger (an empty
    // field too); NaN when a NaN may be among the values.
    float least;
};

/// MINMAX's vmin and vmax of field (nx x ny), and its least value.
Extremes extremes(const float* field, std::int32_t nx, std::int32_t ny);

}  // namespace egrid::minmax
