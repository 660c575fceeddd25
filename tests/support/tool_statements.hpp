// Test support for the unit I/O layer: the tool's own statements at its
// places (the open, rewind and read of its input, the write of its output,
// its console lines) and the lines their reports print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quelbrandt/unitio.hpp"

namespace unitio_test {

inline constexpr unitio::Place kOpen{"quelbrandt_prog", 17};
inline constexpr unitio::Place kRewind{"quelbrandt_prog", 18};
inline constexpr unitio::Place kRead{"quelbrandt_prog", 19};
inline constexpr unitio::Place kConsole{"quelbrandt_prog", 24};
inline constexpr unitio::Place kWrite{"quelbrandt_prog", 25};

inline void open_input(unitio::Context& context) { context.open_old(1, "vurtopo.dat", "unformatted", kOpen); }

inline void read_two_items(unitio::Context& context) {
    open_input(context);
    context.rewind(1, kRewind);
    char a[64], b[64];
    context.begin_read(1, kRead);
    context.read_item(a, 16, 4);
    context.read_item(b, 16, 4);
    context.end_read();
}

inline void write_one_record(unitio::Context& context, std::size_t bytes) {
    static const char payload[8192] = {};
    context.begin_write(92, kWrite);
    context.write_item(payload, static_cast<std::int32_t>(bytes), 1);
    context.end_write();
}

inline const std::string kInputLine = " File name = vurtopo.dat    unformatted, sequential access   record = 1\n";
inline const std::string kReadPlace = " In source file quelbrandt_prog, at line number 19\n";

/// What the default stop writes when the tool's input is missing.
inline constexpr const char* kMissingInputReport =
    "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
    " File name = vurtopo.dat\n"
    " In source file quelbrandt_prog, at line number 17\n";

}  // namespace unitio_test
