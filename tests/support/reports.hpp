// Test support: the lines of the failure reports that the tests expect. The
// texts of the system come from strerror, never from a copy of the C
// library's wording.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace testsupport {

/// " In source file <source>, at line number <line>".
inline std::string place_line(int line, std::string_view source = "quelbrandt_prog") {
    return " In source file " + std::string(source) + ", at line number " + std::to_string(line) + "\n";
}

/// The file line of a connected unformatted unit, with its record counter minus one.
inline std::string unit_file_line(std::string_view name, int record) {
    return " File name = " + std::string(name) +
           "    unformatted, sequential access   record = " + std::to_string(record) + "\n";
}

/// The file line of a file that an open did not connect.
inline std::string named_file_line(std::string_view name) { return " File name = " + std::string(name) + "\n"; }

/// A report of the system's error `error` on `operation` of `unit`; `file_line`
/// is empty for a unit that never got connected.
inline std::string os_report(int error, std::string_view operation, int unit, std::string_view file_line, int line,
                             std::string_view source = "quelbrandt_prog") {
    return "PGFIO/stdio: " + std::string(std::strerror(error)) + "\nPGFIO-F-/" + std::string(operation) +
           "/unit=" + std::to_string(unit) + "/error code returned by host stdio - " + std::to_string(error) + ".\n" +
           std::string(file_line) + place_line(line, source);
}

}  // namespace testsupport
