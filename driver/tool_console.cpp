// The tool's console: the E-grid routines' lines through the process's unit 6.
#include "driver.hpp"
#include "quelbrandt/unitio.hpp"

namespace driver {

void ToolConsole::write_items(lines::ItemList items, const egrid::Place& from) { io_.write_console_line(items, from); }

}  // namespace driver
