// The tool's console: the E-grid routines' lines through the process's unit 6.
#include <string_view>

#include "driver.hpp"
#include "quelbrandt/unitio.hpp"

namespace driver {

// A finished line begins with the blank that the console-line writer puts at
// the start of every line; the rest goes to the writer as one text item. For
// the routines' two lines (60 and 38 characters, far from the width at which
// the writer wraps) that gives the very bytes of their items written one by
// one.
void ToolConsole::write_line(std::string_view line, const egrid::Place& from) {
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    unitio::write_console_line({unitio::text(line)}, unitio::Place{from.source, from.line});
}

}  // namespace driver
