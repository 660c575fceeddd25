// The refinement driver (source quelbrandt_prog).
#include "driver.hpp"

namespace driver {

void quelbrandt_prog() {}

void clip_negative(float*, std::int64_t) {}

}  // namespace driver
