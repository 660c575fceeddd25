// clip_negative: every negative value of a field becomes +0.0 (the pass:
// clip_negative_passes.hpp).
#include <cstdint>

#include "paths.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {

void clip_negative(float* field, std::int64_t count) {
    if (count > 0) paths::passes_for(paths::Index{count}).clip(field, paths::Index{count});
}

}  // namespace egrid
