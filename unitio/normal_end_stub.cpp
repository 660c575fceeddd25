// TEMPORARY: see units_stub.cpp.
#include <cstdlib>

#include "unitio.hpp"

namespace unitio {
void normal_end() { std::exit(0); }
}  // namespace unitio
