// Unit I/O internals shared by the layer's sources: unit blocks, the unit
// list and the failure reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "unitio.hpp"

namespace unitio::detail {

enum class Form : std::uint8_t { formatted, unformatted };
enum class Action : std::uint8_t { read, write, readwrite };

/// One connected unit.
struct Unit {
    std::int32_t number = 0;
    std::FILE* stream = nullptr;
    char* name = nullptr;  // owned; the name the file was opened under
    Form form = Form::unformatted;
    Action action = Action::readwrite;
    bool standard = false;
    bool non_seekable = false;
    bool truncation_pending = false;
    std::int64_t record_counter = 1;
    Unit* next = nullptr;  // towards older units
};

/// The unit block of one of the five standard units; creates the unit list
/// on first use.
Unit& standard_unit(std::int32_t number);

/// Failure reports: write the report and make a failure stop (status 127,
/// nothing flushed). `code` of 200 or more takes the text of the table;
/// fail_os takes an error number of the system.
[[noreturn]] void fail_code(int code, std::string_view operation, std::int32_t unit, const Place& place);
[[noreturn]] void fail_os(int error_number, std::string_view operation, std::int32_t unit, const Place& place);

}  // namespace unitio::detail
