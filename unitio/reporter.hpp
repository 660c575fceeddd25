// Failure reports and notices: composed whole from their parts, handed to the
// settings' sink (or standard error), the stop told the failure; and the
// allocation failure message.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "quelbrandt/unitio.hpp"
#include "unit.hpp"

namespace unitio::detail {

/// The most that the sink takes at once.
inline constexpr std::size_t kReportPiece = 1024;

/// The bytes of a report or a notice, composed whole before they are handed
/// over: in its own bytes, or in storage obtained for a longer one.
struct ReportText {
    char own[kReportPiece];
    char* bytes = own;
    std::size_t size = 0;

    ReportText() = default;
    ~ReportText();
    ReportText(const ReportText&) = delete;
    ReportText& operator=(const ReportText&) = delete;
    std::string_view view() const { return std::string_view(bytes, size); }
};

/// What a report says.
struct ReportParts {
    int code;       // of the table from 200 up, else an error number of the system
    bool japanese;  // the code's text in Japanese, where the table has one
    Operation failed;
    const Unit* unit;                   // a connected unit, whose file the file line names
    const std::string_view* open_name;  // else the name that an open did not connect, if any
    int system_error;                   // behind a code of the table, or 0
};

/// Takes a text piece by piece, for one that no storage can be had for.
struct PieceSink {
    void (*take)(void* data, std::string_view piece);
    void* data;
};

/// Composes the report into `text` and gives the failure's parts, whose
/// texts lie in `text`; where no storage can be had for a long report, it
/// goes to `pieces` as it is composed and `text` stays empty.
Failure compose_report(ReportText& text, const ReportParts& parts, const PieceSink& pieces);
/// Composes a notice of `parts` likewise.
void compose_notice(ReportText& text, std::initializer_list<std::string_view> parts, const PieceSink& pieces);

/// Hands bytes to the settings' report sink, or else writes them to
/// descriptor 2, in pieces of at most 1 KiB.
void hand_over(const Context::Settings& settings, std::string_view bytes);

/// Hands the report to the sink, then tells the stop `failure`, the report's
/// text kept until the stop is done with it; ends the process with status 127
/// when the stop returns. A failure raised by a call that the sink or the
/// stop makes on the same context (`owner`) is not handed over again: the
/// stop is told the failure being reported, once.
[[noreturn]] void deliver(const void* owner, const Context::Settings& settings, const ReportText& text,
                          const Failure& failure);

/// Storage for count x size bytes (at least one), or null when it cannot be
/// had, an overflowing product included.
void* allocate(std::size_t count, std::size_t size);
/// The allocation failure message for count x size bytes, the product taken
/// exactly even where it overflows, into `out` (96 bytes); returns its length.
std::size_t format_storage_message(std::size_t count, std::size_t size, char* out);
/// What the stop is told when storage cannot be had.
inline constexpr Failure kStorageFailure{0, "ALLOCATE", 0, Place{}, std::nullopt, {}, "not enough memory", 0};
/// The allocation failure message through `settings`, then its stop: for a
/// context whose state could not be had.
[[noreturn]] void fail_storage(const Context::Settings& settings, std::size_t count, std::size_t size);

}  // namespace unitio::detail
