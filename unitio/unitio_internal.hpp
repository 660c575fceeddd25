// Unit I/O internals shared by the layer's sources: unit blocks, the unit
// list, the statement in progress and the failure reports.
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
    const char* name = nullptr;  // the name the file was opened under; owned unless standard
    Form form = Form::unformatted;
    Action action = Action::readwrite;
    bool standard = false;
    bool non_seekable = false;
    bool truncation_pending = false;
    std::int64_t record_counter = 1;
    Unit* next = nullptr;  // towards older units
};

/// The unit list, newest first; made with the five standard units at the
/// first operation of the run.
Unit* unit_list();
Unit* find_unit(std::int32_t number);
Unit& standard_unit(std::int32_t number);

/// Connects an unconnected unit to the file named by FORnnn or fort.<n>.
/// With `may_create` a missing file is created (a write); otherwise a missing
/// file ends the run with 209 (a read).
Unit& connect_implicitly(std::int32_t number, bool may_create, std::string_view operation,
                         const Place& place);

/// The truncation check of a write statement (cuts the file after the
/// current position when it holds more).
void run_truncation_check(Unit& unit, std::string_view operation, const Place& place);

/// The last statement begun, which a failure of the end-of-run walk names.
struct LastStatement {
    std::string_view operation;
    std::int32_t unit = 0;
    Place place{};
};
void note_statement(std::string_view operation, std::int32_t unit, const Place& place);
const LastStatement& last_statement();

/// Failure reports, each followed by a failure stop (status 127, nothing
/// flushed). A `code` of 200 or more takes its text from the table; fail_os
/// takes an error number of the system. `open_name`, when given, is the file
/// name of an open whose unit did not get connected.
[[noreturn]] void fail_code(int code, std::string_view operation, std::int32_t unit, const Place& place,
                            const std::string_view* open_name = nullptr);
[[noreturn]] void fail_os(int error_number, std::string_view operation, std::int32_t unit,
                          const Place& place, const std::string_view* open_name = nullptr);

/// Writes the decimal digits of `value`, "-" first when negative, into `out`;
/// returns how many characters it wrote.
std::size_t format_decimal(std::int64_t value, char (&out)[20]);

/// Lets tests split records at a smaller payload size than 2147483639 bytes.
void set_subrecord_limit(std::int64_t limit);

}  // namespace unitio::detail
