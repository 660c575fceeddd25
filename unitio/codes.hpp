// The failure codes of the unit I/O layer, each with its number and its
// texts, in one table: reports, the public list and its readers take them
// from here.
#pragma once

#include "quelbrandt/unitio.hpp"

namespace unitio::codes {

// Each constant ties the number a failing statement reports to its texts, and the table gathers
// them so that text_of can find the texts again from the number alone. Statements raise the
// constants by name, and only the number travels on to the report.
inline constexpr FailureCode read_only_file{
    204, "illegal use of a read-only file",
    "\xc6\xc9\xa4\xdf\xb9\xfe\xa4\xdf\xb8\xa2\xa4\xc0\xa4\xb1\xa4\xce\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb"
    "\xa4\xce\xbb\xc8\xcd\xd1\xa4\xac\xc9\xd4\xc5\xf6\xa4\xc7\xa4\xb9"};
// Names are compared as text, after blanks at both ends of the requested one are dropped. The same
// unit number is no conflict: its earlier connection is closed first.
inline constexpr FailureCode already_connected{
    207, "file is already connected to another unit",
    "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xcf\xb4\xfb\xa4\xcb\xc2\xbe\xa4\xce\xc1\xf5\xc3\xd6\xa4\xc8"
    "\xc0\xdc\xc2\xb3\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9"};
// ENOENT and ENOTDIR become this code for an open or an implicit read; an implicit write reports
// the system's error instead.
inline constexpr FailureCode no_such_file{
    209, "'OLD' specified for file which does not exist",
    "\xc2\xb8\xba\xdf\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xca\xa4\xa4\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xcb"
    "\xc2\xd0\xa4\xb7\xa4\xc6'OLD'\xa4\xf2\xbb\xd8\xc4\xea\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9"};
// OPEN refuses a name that is all blanks or holds a NUL; ASSIGN refuses only the NUL, as it keeps
// blanks.
inline constexpr FailureCode invalid_file_name{
    211, "invalid file name", "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xcc\xbe\xa4\xac\xc9\xd4\xc5\xf6\xa4\xc7\xa4\xb9"};
inline constexpr FailureCode invalid_unit{212, "invalid unit number",
                                          "\xc1\xf5\xc3\xd6\xc8\xd6\xb9\xe6\xa4\xac\xc9\xd4\xc5\xf6\xa4\xc7\xa4\xb9"};
// Also raised by open_for, when a read meets a unit opened for writing only whose file is not
// regular, such as a FIFO.
inline constexpr FailureCode write_only_file{214, "READ not allowed for write-only file", "\xa3\xfa\xa3\xfa\xa3\xfa"};
// Tested after the direction, so a write to a formatted unit open only for reading reports 204,
// not 215.
inline constexpr FailureCode form_conflict{
    215, "formatted/unformatted file conflict",
    "\xbd\xf1\xbc\xb0\xc9\xd5\xa4\xad\xa1\xbf\xbd\xf1\xbc\xb0\xa4\xca\xa4\xb7\xa5\xd5\xa5\xa1\xa5\xa4"
    "\xa5\xeb\xa4\xac\xcc\xb7\xbd\xe2\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9"};
inline constexpr FailureCode end_of_file{
    217, "attempt to read past end of file",
    "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xce\xbd\xaa\xa4\xef\xa4\xea\xa4\xf2\xb1\xdb\xa4\xa8\xa4\xc6"
    "\xc6\xfe\xce\xcf\xa4\xb7\xa4\xe8\xa4\xa6\xa4\xc8\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9"};
inline constexpr FailureCode end_of_record{
    219, "attempt to read/write past end of record",
    "\xa5\xec\xa5\xb3\xa1\xbc\xa5\xc9\xa4\xce\xbd\xaa\xa4\xef\xa4\xea\xa4\xf2\xb1\xdb\xa4\xa8\xa4\xc6"
    "\xc6\xfe\xbd\xd0\xce\xcf\xa4\xb7\xa4\xe8\xa4\xa6\xa4\xc8\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9"};
// The layer's own codes keep their English texts under LANG=japan.
inline constexpr FailureCode output_is_input{260, "output file is the same file as an input file", {}};
inline constexpr FailureCode output_is_standard_output{261, "output file is the same file as standard output", {}};
inline constexpr FailureCode output_is_standard_error{262, "output file is the same file as standard error", {}};
// Raised when a statement begins inside another or from a hook, and when an item or end call does
// not match the open statement, such as end_read during a write.
inline constexpr FailureCode out_of_order{263, "statement called out of order", {}};

// A constant left out here still compiles and fails with its number, but text_of finds no text for
// it.
inline constexpr FailureCode kTable[] = {
    read_only_file,
    already_connected,
    no_such_file,
    invalid_file_name,
    invalid_unit,
    write_only_file,
    form_conflict,
    end_of_file,
    end_of_record,
    output_is_input,
    output_is_standard_output,
    output_is_standard_error,
    out_of_order,
};

/// The text that a report prints for `number`, 200 or above; empty for a
/// number the table does not hold.
constexpr std::string_view text_of(int number, bool japanese) {
    // With japanese set, 263 still yields its English text, its Japanese one being empty.
    for (const FailureCode& code : kTable)
        if (code.number == number) return japanese && !code.japanese.empty() ? code.japanese : code.english;
    // The numbers have gaps: 210, for one, ends here.
    return {};
}

}  // namespace unitio::codes
