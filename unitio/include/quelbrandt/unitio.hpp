// Unit I/O: numbered units over record files, console lines, failure reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace unitio {

/// Where a statement stands in the caller's source: printed by a failure report
/// as " In source file <source>, at line number <line>". Fixed values that each
/// caller hands over, not positions in this code.
struct Place {
    std::string_view source;
    std::int32_t line;
};

/// One item of a console line: a text written at its full length, or a 32-bit
/// integer written right-justified in 12 characters.
struct Item {
    std::string_view text;
    std::int32_t value = 0;
    bool is_text = false;
};

constexpr Item text(std::string_view s) { return Item{s, 0, true}; }
constexpr Item integer(std::int32_t v) { return Item{{}, v, false}; }

/// Writes one list-directed console line (unit 6, standard output) into the
/// buffer of the standard output stream; never flushes. Lines are begun with a
/// blank, items are separated by one blank (adjacent texts are joined), and a
/// line that would reach 80 characters is wrapped. A failed write ends the run.
void write_console_line(const Item* items, std::size_t count, const Place& place);
inline void write_console_line(std::initializer_list<Item> items, const Place& place) {
    write_console_line(items.begin(), items.size(), place);
}

/// Connects `unit` to the existing file `name` for sequential transfer with
/// status "old"; `form` is "unformatted" or "formatted" (any letter case).
/// Opens the file for reading and writing, else for reading only.
/// Ends the run (207, 209, 211, 212 or the system's error) when it cannot.
void open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place);

/// Positions `unit` at the start of its file; nothing happens on an
/// unconnected unit. Ends the run when the file refuses to be repositioned.
void rewind(const std::int32_t& unit, const Place& place);

/// A read statement: begin_read, then read_item for each item in order, then
/// end_read. Leaves the file at the start of the next record; a record longer
/// than its items is read in part. Ends the run on a short record (219), on the
/// end of the file (217) and on any error of the system.
void begin_read(const std::int32_t& unit, const Place& place);
void read_item(void* storage, const std::int32_t& count, const std::int32_t& size);
void end_read();

/// Closes `unit`, keeping its file; nothing happens on an unconnected unit.
void close(const std::int32_t& unit, const Place& place);

/// A write statement: begin_write, then write_item for each item, then
/// end_write. An unconnected unit is connected first to the file named by the
/// environment variable FORnnn (unit number, three digits at least) or else to
/// fort.<unit>; a file that holds more is cut after the record written.
/// Ends the run on any error of the system.
void begin_write(const std::int32_t& unit, const Place& place);
void write_item(const void* storage, const std::int32_t& count, const std::int32_t& size);
void end_write();

/// The end-of-run walk: flushes and closes every connected unit, newest first,
/// and flushes the standard units. Ends the run when a close fails.
void close_all();

/// The normal end: close_all, flush the standard streams, exit status 0.
[[noreturn]] void normal_end();

/// Obtains storage for `count` elements of `size` bytes, never released.
/// On failure writes "0: ALLOCATE: <bytes> bytes requested; not enough memory"
/// to standard error and ends the run with status 127.
void* obtain_storage(std::size_t count, std::size_t size);

}  // namespace unitio
