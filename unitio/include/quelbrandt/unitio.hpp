// Unit I/O: numbered units over record files, console lines, failure reports.
#pragma once

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quelbrandt/unitio.hpp needs C++17 or later: compile with -std=c++17 (or a later standard)"
#else

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "quelbrandt/lines.hpp"

// Marks what a shared build of the library exports (everything else in it is
// hidden), and what it keeps hidden of a class that it exports.
#if defined(__GNUC__)
#define QUELBRANDT_UNITIO_API __attribute__((visibility("default")))
#define QUELBRANDT_UNITIO_LOCAL __attribute__((visibility("hidden")))
#else
#define QUELBRANDT_UNITIO_API
#define QUELBRANDT_UNITIO_LOCAL
#endif

namespace unitio {

/// Where a statement stands in the caller's source: printed by a failure report
/// as " In source file <source>, at line number <line>". Fixed values that each
/// caller hands over, not positions in this code.
using Place = lines::Place;

/// One item of a statement: a contiguous array of `count` elements of `size`
/// bytes each. An item of a read statement without storage has its bytes
/// taken from the record and passed over, as an item that nothing reads.
template <class Storage>
struct ArrayOf {
    Storage storage;
    std::int32_t count;
    std::int32_t size;
};
using Array = ArrayOf<void*>;             // read into
using ConstArray = ArrayOf<const void*>;  // written from

/// The items of a statement given together, in order.
using ArrayList = lines::List<Array>;
using ConstArrayList = lines::List<ConstArray>;

/// A failure code of the layer's table: its number and the text its report
/// prints, in English and, when LANG is "japan", in Japanese as EUC-JP bytes
/// (empty where a code keeps its English text).
struct FailureCode {
    int number;
    std::string_view english;
    std::string_view japanese;
};

/// Every code of the table, in the order of their numbers: 204 to 219 of the
/// fixed table, then this layer's own, 260 to 263.
QUELBRANDT_UNITIO_API lines::List<FailureCode> failure_codes() noexcept;

/// What a failure stop is told, after the report has been written: the
/// report's parts, so that no caller need read the report. Its texts live
/// until the stop returns or throws: copy what is to be kept.
struct Failure {
    /// 200 and above: a code of the table (failure_codes); 1 to 199: an error
    /// number of the system; 0: storage could not be obtained.
    int code;
    std::string_view operation;  // "ALLOCATE" for storage
    std::int32_t unit;
    Place place;  // empty for storage
    /// The record in transfer (the unit's record counter minus one), where
    /// the statement's unit is connected, as the report's file line prints it.
    std::optional<std::int64_t> record;
    /// The name in the report's file line: the unit's file where the unit is
    /// connected, or the name as an open that failed was given it; empty
    /// where the report has no file line.
    std::string_view file;
    /// The text of the code, as the report prints it: the table's (in
    /// Japanese, EUC-JP, when LANG asks for it), the system's for an error
    /// number, "not enough memory" for storage.
    std::string_view text;
    /// The error number of the system behind the failure, where there is one:
    /// the code itself below 200; for 209, what the open of the missing file
    /// answered; else 0.
    int system_error = 0;
};

class Context;

/// The process's context, with the default settings. It is made at compile
/// time, so threads that meet at its first use only take turns, and it is
/// never ended: at exit its files and streams stay as they are, for a thread
/// that may still be writing. The tool's console lines, failure reports and
/// status 127 are those of the defaults; calls from several threads take
/// turns, and each console line comes out whole.
QUELBRANDT_UNITIO_API Context& process_context() noexcept;

namespace detail {
/// What a context holds, known to the layer's own sources only.
struct ContextState;
/// For the layer's own tests, which look at the units behind a context.
ContextState& state_for_tests(Context& context) noexcept;
}  // namespace detail

/// The whole state of the layer: the unit list with its five standard units
/// (-5 and 5 standard input, -6 and 6 standard output, 0 standard error), the
/// statement in progress, the files that read statements have read, and what a
/// failure does. Every operation of the layer is a member; the tool's are
/// those of the process's context (process_context above).
///
/// Every failure writes one report and then ends in the context's stop: the
/// call never returns. The stop is told the report's parts (Failure).
///
/// The texts a call is given (names, places) need live only for the call, and
/// the place of a read or write statement until the statement ends: what a
/// unit remembers beyond that, the context keeps a copy of.
///
/// What is shared: calls on one context from several threads take turns, each
/// console line whole; a read or write statement holds the context from its
/// begin to its end, so a statement must be ended by the thread that began it.
/// Separate contexts share no state; they take no turns with each other on a
/// stream or file that both use (by default the process's standard output).
///
/// A statement is its begin, its items in order and its end. Any other call of
/// the context while a statement is in progress, an item or an end outside its
/// statement, or a statement begun inside another, fails with 263 "statement
/// called out of order", naming the call.
///
/// Calls back from the settings' code: the report sink and the stop are called
/// once the context is done with the failed call (its statement abandoned, its
/// lock given back), so they may call the context as any caller may; a sink
/// may write each report as a console line of the same context. A failure of
/// such a call, while the report is handed over, does not go round again: its
/// report is dropped and the stop is told the failure being reported (when the
/// stop itself made the call, the process ends with status 127). The other
/// hooks (environment, notice, interrupted, and the sink when it takes a
/// notice) are called in the middle of a call: a call of the context from
/// them fails with 263, and so, should the hook go on regardless, does the
/// call it was called from. A hook, sink or stop that throws leaves the context
/// ready for its next call. The streams of the settings are written through
/// the C library, which no exception may leave: their own code must neither
/// throw nor call the context (such a call fails with 263 as well).
class QUELBRANDT_UNITIO_API Context {
public:
    struct Settings {
        /// The streams of the standard units, never closed by the context.
        /// Null: the process's standard input, output and error.
        std::FILE* input = nullptr;
        std::FILE* output = nullptr;  // console lines (unit 6)
        std::FILE* error = nullptr;
        /// Receives the bytes of every failure report, in pieces of at most
        /// 1 KiB, and the notices that `notice` does not take. Null: one
        /// write to descriptor 2 (standard error).
        void (*report)(void* data, std::string_view bytes) = nullptr;
        /// Called after the report and told the failure it describes. It must
        /// not return: it ends the process or throws, and the context is then
        /// ready for its next statement. Null, or when it returns: status 127
        /// at once (_exit), nothing flushed.
        void (*stop)(void* data, const Failure& failure) = nullptr;
        /// Looks up FORnnn (the file of an implicit connection of a unit that
        /// has none assigned) and LANG (the language of the reports); the
        /// answer is used at once and not kept. Null: the process's
        /// environment.
        const char* (*environment)(void* data, const char* name) = nullptr;
        /// Receives each one-line notice of a run that goes on (a lock to
        /// wait for, or none to be had), its line feed included. Null: the
        /// notice goes where reports go.
        void (*notice)(void* data, std::string_view line) = nullptr;
        /// Asked whether a statement goes on: right after each notice, and
        /// each time a wait for a lock held elsewhere is interrupted by a
        /// signal. True goes on; false abandons the statement, which fails
        /// with the system's EINTR, nothing written. Null: it goes on.
        bool (*interrupted)(void* data) = nullptr;
        /// Handed to report, stop, environment, notice and interrupted.
        void* data = nullptr;
        /// The largest payload of one subrecord, taken between 1 and
        /// 2147483639 bytes; longer records are split.
        std::int64_t subrecord_limit = 2147483639;
        /// Read as a reader of record files that other runs write: a unit's
        /// first read statement on a regular file takes its shared lock
        /// (flock), held until the unit is closed, so that a run holding the
        /// exclusive lock (from the cut of its output to its close) is waited
        /// for, after the notice of a write's wait; where the file system has
        /// no locks, the file is read without one, and nothing said. A file
        /// that refuses to be repositioned is refused with the system's error
        /// (ESPIPE) before anything waits on it: a FIFO to be connected by its
        /// name already by its type, before an open would let a writer that
        /// waits there for a reader go on; a terminal at the first read.
        bool shared_reading = false;
    };

    /// A context with the given settings. Its unit list is made at its first
    /// statement. A file of a unit never stays on descriptor 0, 1 or 2: where
    /// one of them is closed and a file lands there, the file is moved above
    /// them and every closed one of the three is given to the null device.
    /// When its memory cannot be had, the settings' report receives the
    /// allocation failure message and the stop follows.
    Context();
    explicit Context(const Settings& settings);
    /// Closes the files of every unit still connected, without a report.
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    /// Connects `unit` to the existing file `name` for sequential transfer with
    /// status "old"; `form` is "unformatted" or "formatted" (any letter case).
    /// Opens the file for reading only, a FIFO without waiting for a writer
    /// (its first read statement waits for one, as any reader of a FIFO); a
    /// write statement on the unit opens the same file for writing then.
    /// Fails (207, 209, 211 also for a name that holds a null character,
    /// 212, or the system's error) when it cannot.
    void open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place);

    /// Names the file of `unit` for its connections from here on, exactly as
    /// given (nothing trimmed; no FORnnn looked up): an unconnected unit's
    /// next read or write statement connects it to that file, as it would
    /// otherwise connect it to FORnnn or fort.<unit> (see begin_read and
    /// begin_write), with the reports of those connections. A connected unit
    /// keeps its file until it is closed. Fails with 212 on a negative unit
    /// and with 211 on a name that holds a null character.
    void assign(const std::int32_t& unit, std::string_view name, const Place& place);

    /// Positions `unit` at the start of its file; nothing happens on an
    /// unconnected unit. Fails when the file refuses to be repositioned.
    void rewind(const std::int32_t& unit, const Place& place);

    /// A read statement: begin_read, then read_item for each item in order,
    /// or read_items for all of them, then end_read. An unconnected
    /// unit is connected first, for reading, to its assigned file or else to
    /// the file named by FORnnn or fort.<unit> (209 when there is none).
    /// Leaves the file at the start of the next record; a record longer than
    /// its items is read in part. A unit connected by a write statement can be
    /// read back after a rewind: a regular file is then opened again for
    /// reading and writing, its lock kept, where a FIFO or a device stays
    /// write-only (214). Fails on a short record (219), on the end of the file
    /// (217) and on any error of the system (a file that may be written but
    /// not read: when it is read back). After a failure, the storage of the
    /// items may hold bytes of the record.
    void begin_read(const std::int32_t& unit, const Place& place);
    void read_item(void* storage, const std::int32_t& count, const std::int32_t& size);
    /// Items of the read statement given together, as read_item would take
    /// them one after the other: a record of a regular file whose length word
    /// is still unread (items given right after begin_read) comes with all of
    /// them in one call of the system, and what the record does not hold is
    /// given back to the file.
    void read_items(ArrayList items);
    void end_read();
    /// In a read statement, after its items or in their place: up to
    /// `capacity` bytes of the record that nothing has read yet, its
    /// subrecords joined, in the order of the file (no element is turned
    /// round, whatever the host). Returns how many: fewer than `capacity` only
    /// at the end of the record, so a reader of a record of unknown length
    /// calls it until then. Fails on the end of the file (217) and on any
    /// error of the system.
    std::size_t read_rest(void* storage, std::size_t capacity);
    /// In a read statement, before an item of `bytes` bytes: fails with 219
    /// exactly as that item would (the rest of the record passed over first)
    /// when the current subrecord cannot hold them and no further subrecord
    /// follows; otherwise does nothing but read the leading length word if it
    /// has not been read. No item's bytes are read, so a caller can check a
    /// size against the record before it obtains storage for it. Nothing at
    /// all for a size of 0 or less.
    void require(std::int64_t bytes);

    /// Closes `unit`, keeping its file; nothing happens on an unconnected unit.
    void close(const std::int32_t& unit, const Place& place);

    /// A write statement: begin_write, then write_item for each item, then
    /// end_write; or write, the whole statement in one call. An unconnected
    /// unit is connected first to its assigned file, or else to the file named
    /// by FORnnn (unit number, three digits at least), or else to
    /// fort.<unit>, created when missing; a file that holds more is cut after
    /// the record written. An output that is a file read through another
    /// unit, while that unit's file name still leads to it, is refused (260),
    /// as is the regular file behind the output (261) or error (262) stream;
    /// the file behind the process's standard output is the one it had at the
    /// first console line. A regular file or FIFO is locked (flock) before its
    /// first record and until it is closed: a lock held elsewhere is waited
    /// for after the notice "quelbrandt: waiting for another run's lock on
    /// <name>", and where the file system has no locks the record is written
    /// without one after the notice "quelbrandt: cannot lock <name> (<the
    /// system's text>); going on without the lock" (a wait that fails is a
    /// failure, not such a file system); after either notice, the settings'
    /// interrupted may abandon the statement. A unit connected by the write
    /// follows its name: once the lock is held, a file that the name no
    /// longer leads to is let go untouched, and the name is connected again
    /// as at first. Fails on any error of the system.
    void begin_write(const std::int32_t& unit, const Place& place);
    void write_item(const void* storage, const std::int32_t& count, const std::int32_t& size);
    void end_write();
    /// The whole write statement: begin_write, the items, end_write. The
    /// record leaves in one call of the system, its length words with it,
    /// straight from the items' storage (on a big-endian host through a small
    /// buffer, in the file's order), or waits in the unit's buffer when it is
    /// small; a record longer than the subrecord limit leaves a subrecord at a
    /// time, and no length word is ever written again.
    void write(const std::int32_t& unit, ConstArrayList items, const Place& place);

    /// Writes one list-directed console line (unit 6) into the buffer of the
    /// output stream, composed as lines::compose composes it (a leading blank,
    /// one blank between items but texts joined, a line that would reach 80
    /// characters wrapped); never flushes. Fails when the stream does.
    void write_console_line(lines::ItemList items, const Place& place);

    /// The end-of-run walk: flushes and closes every connected unit, newest
    /// first, and flushes the standard units. Fails when a close fails.
    void close_all();

    /// Storage for `count` elements of `size` bytes, never released by the
    /// layer. When it cannot be had (an overflowing product included), writes
    /// "0: ALLOCATE: <count x size> bytes requested; not enough memory" as a
    /// report and stops: for the process's context, one write to standard
    /// error, then status 127.
    void* obtain_storage(std::size_t count, std::size_t size);

private:
    friend Context& process_context() noexcept;
    friend detail::ContextState& detail::state_for_tests(Context& context) noexcept;
    constexpr explicit Context(detail::ContextState& process) noexcept : state_(&process), owned_(false) {}

    QUELBRANDT_UNITIO_LOCAL static Context process_;
    detail::ContextState* state_;
    bool owned_;  // made by a constructor above, and ended by the destructor
};

/// The normal end: close_all on the process's context, flush the standard
/// streams, exit status 0.
[[noreturn]] QUELBRANDT_UNITIO_API void normal_end();

}  // namespace unitio

#endif  // C++17
