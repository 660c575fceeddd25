// Unit I/O internals shared by the layer's sources: unit blocks, the unit
// list, the statement in progress and the failure reports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "quelbrandt/unitio.hpp"

namespace unitio::detail {

enum class Form : std::uint8_t { formatted, unformatted };
enum class Action : std::uint8_t { read, write, readwrite };

/// What a failure report names: the operation, its unit and its place.
struct Statement {
    std::string_view operation;
    std::int32_t unit = 0;
    Place place{};
};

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
    bool claimed = false;  // checked before its first record, and locked if a regular file
    std::int64_t record_counter = 1;
    Statement last;        // the last statement on this unit, which a failed close names
    Unit* next = nullptr;  // towards older units
};

/// Begins a statement: it becomes the one that failure reports name, and the
/// last statement of its unit once the unit is connected. Makes the unit list
/// at the first statement of the run.
void begin_statement(std::string_view operation, std::int32_t unit, const Place& place);
const Statement& statement();

/// The unit list, newest first; made with the five standard units at the
/// first operation of the run.
Unit* unit_list();
Unit* find_unit(std::int32_t number);
Unit& standard_unit(std::int32_t number);

/// Connects an unconnected unit to the file named by FORnnn or fort.<n>.
/// With `for_writing` a missing file is created and an existing one must open
/// for writing (a FIFO for writing only); otherwise a missing file ends the
/// run with 209.
Unit& connect_implicitly(std::int32_t number, bool for_writing);

/// Before the first record goes to a unit's file: refuses a file that this
/// run has read through another unit or that is the regular file behind
/// standard output or standard error, and takes the exclusive lock of a regular file, held until
/// the file is closed, so that runs writing the same file take turns.
void claim_for_writing(Unit& unit);

/// Notes the file of a unit that a read statement reads from.
void note_read_file(const Unit& unit);

/// The truncation check of a write statement (cuts the file after the
/// current position when it holds more).
void run_truncation_check(Unit& unit);

/// Failure reports for the statement in progress, each followed by a failure
/// stop (status 127, nothing flushed). A `code` of 200 or more takes its text
/// from the table; fail_os takes an error number of the system. `open_name`,
/// when given, is the name of a file that an open did not connect.
[[noreturn]] void fail_code(int code, const std::string_view* open_name = nullptr);
[[noreturn]] void fail_os(int error_number, const std::string_view* open_name = nullptr);
/// The same for a statement other than the one in progress.
[[noreturn]] void fail_os(int error_number, const Statement& failed);

/// Writes the decimal digits of `value`, "-" first when negative, into `out`;
/// returns how many characters it wrote.
std::size_t format_decimal(std::int64_t value, char (&out)[20]);

/// Lets tests split records at a smaller payload size than 2147483639 bytes.
void set_subrecord_limit(std::int64_t limit);

/// This layer's own failure codes, past the fixed table of 200 to 256.
inline constexpr int kOutputIsInput = 260;
inline constexpr int kOutputIsStandardOutput = 261;
inline constexpr int kOutputIsStandardError = 262;

}  // namespace unitio::detail
