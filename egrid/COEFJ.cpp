// COEFJ: cubic through four samples two rows apart along a column.
#include <cstdint>

#include "cubic_weights.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {

void COEFJ(const float* field, const std::int32_t& im, const std::int32_t&, const std::int32_t& i,
           const std::int32_t& j, float& a, float& b, float& c, float& d) {
    const std::int64_t first = (std::int64_t{i} - 1) + (std::int64_t{j} - 1) * std::int64_t{im};
    const std::int64_t stride = 2 * std::int64_t{im};
    const float* s = field + first;
    detail::cubic_through(s[0], s[stride], s[2 * stride], s[3 * stride], a, b, c, d);
}

}  // namespace egrid
