// TEMPORARY stand-in for the unit list, so that the E-grid routines build
// before the unit I/O layer lands. Replaced by units.cpp.
#include <unistd.h>

#include "unitio_internal.hpp"

namespace unitio::detail {

Unit& standard_unit(std::int32_t) {
    static Unit out{6, stdout, nullptr, Form::formatted, Action::write, true, false, false, 1, nullptr};
    return out;
}

void fail_code(int, std::string_view, std::int32_t, const Place&) { _exit(127); }
void fail_os(int, std::string_view, std::int32_t, const Place&) { _exit(127); }

}  // namespace unitio::detail
