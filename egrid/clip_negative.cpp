// clip_negative: every negative value of a field becomes +0.0 (the pass:
// clip_negative_passes.hpp).
#include <cstdint>

#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid {

void clip_negative(float* field, std::int64_t count) {
    if (count > 0) targets::passes_for(targets::Index{count}).clip(field, targets::Index{count});
}

}  // namespace egrid
