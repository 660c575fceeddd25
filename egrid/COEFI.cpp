// COEFI: cubic through four samples two points apart along a row.
#include <cstdint>

#include "cubic_weights.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {

void COEFI(const float* field, const std::int32_t& im, const std::int32_t&, const std::int32_t& i,
           const std::int32_t& j, float& a, float& b, float& c, float& d) {
    const std::int64_t first = (std::int64_t{i} - 1) + (std::int64_t{j} - 1) * std::int64_t{im};
    const float* s = field + first;
    detail::cubic_through(s[0], s[2], s[4], s[6], a, b, c, d);
}

}  // namespace egrid
