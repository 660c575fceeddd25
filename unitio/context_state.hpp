// The state behind a context, which the unit I/O layer's sources share: the
// unit list, the statement in progress and its transfer, the remembered
// inputs and assigned names, the statement lock; and what each source
// defines for the others, under its name.
//
// The layer allocates nothing through new and has no guarded statics. An
// exception from the code of the context's user (a hook, sink or stop that
// throws) passes through its frames, whose destructors give up the call's
// turn and what the call had obtained. The process's state is
// constant-initialized.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "quelbrandt/unitio.hpp"
#include "statement_lock.hpp"
#include "unit.hpp"

namespace unitio::detail {

/// This layer's own failure codes, past the fixed table of 200 to 256.
inline constexpr int kOutputIsInput = 260;
inline constexpr int kOutputIsStandardOutput = 261;
inline constexpr int kOutputIsStandardError = 262;
inline constexpr int kOutOfOrder = 263;

/// A file that a read statement has read, with the unit it was read through
/// and the name that led to it, kept in the same block just after the record.
/// It is remembered until the context ends, or until an output claim finds
/// that its name no longer leads to it (deleted, or replaced under its name),
/// after which its inode may be a new file's and it is forgotten.
struct ReadFile {
    FileId file;
    std::int32_t unit;
    const char* name;
    ReadFile* next;
};

/// The file that `assign` named for a unit's connections, its name kept in
/// the same block just after the record, until the context ends.
struct Assignment {
    std::int32_t unit;
    const char* name;
    Assignment* next;
};

inline constexpr std::size_t kRecordBuffer = 4096;
inline constexpr std::int64_t kLargestSubrecord = 2147483639;  // 2^31 - 9

/// The transfer of the statement in progress; statements never overlap, so
/// one serves all units of a context.
struct Transfer {
    Unit* unit = nullptr;
    std::int64_t count = 0;  // payload bytes of the current subrecord so far
    // read
    bool leading_known = false;  // the leading length word of the current subrecord has been read
    std::int64_t length = 0;     // payload length of the current subrecord
    bool continued = false;      // its leading length word has the continuation bit
    // write
    std::size_t buffered = 0;
    bool leading_written = false;
    std::int64_t leading_value = 0;
    bool continues_earlier = false;
    // A trailing length word sent after an item in case the statement ends
    // there; the next item, or another ending, writes over it.
    bool trailing_sent = false;
    std::uint32_t trailing_value = 0;
    unsigned char buffer[kRecordBuffer] = {};
};

/// Storage that a transfer fills or sends, in order.
struct Piece {
    unsigned char* data;
    std::size_t size;
    bool joined = false;  // an item's bytes that go on in the next piece
};

/// Where a transfer stands in its pieces: the next piece and the bytes of it
/// already done. Empty pieces are passed at once.
struct Cursor {
    const Piece* pieces;
    std::size_t count;
    std::size_t k = 0;
    std::size_t at = 0;

    Cursor(const Piece* p, std::size_t n) : pieces(p), count(n) { pass_empty(); }
    bool done() const { return k == count; }
    void pass_empty() {
        while (k < count && at == pieces[k].size) {
            ++k;
            at = 0;
        }
    }
    /// Advances by up to n bytes; returns what is left of n past the last piece.
    std::size_t advance(std::size_t n) {
        while (n > 0 && k < count) {
            const std::size_t m = std::min(n, pieces[k].size - at);
            at += m;
            n -= m;
            pass_empty();
        }
        return n;
    }
    /// The bytes of the current item still to do, its pieces joined.
    std::size_t item_remaining() const {
        std::size_t n = 0;
        for (std::size_t j = k; j < count; ++j) {
            n += pieces[j].size - (j == k ? at : 0);
            if (!pieces[j].joined) break;
        }
        return n;
    }
    /// The bytes still to do.
    std::size_t remaining() const {
        std::size_t n = 0;
        for (std::size_t j = k; j < count; ++j) n += pieces[j].size - (j == k ? at : 0);
        return n;
    }
    /// The iovecs of the pieces still to do, at most `room` of them.
    int vectors(iovec* iov, std::size_t room) const {
        int n = 0;
        for (std::size_t j = k; j < count && static_cast<std::size_t>(n) < room; ++j) {
            const std::size_t skip = j == k ? at : 0;
            iov[n++] = iovec{pieces[j].data + skip, pieces[j].size - skip};
        }
        return n;
    }
    /// The pieces still to do, at most `room` of them and `bytes` bytes in all.
    std::size_t rest(Piece* out, std::size_t room, std::size_t bytes) const {
        std::size_t n = 0;
        for (std::size_t j = k; j < count && n < room && bytes > 0; ++j) {
            const std::size_t skip = j == k ? at : 0;
            const std::size_t m = std::min(pieces[j].size - skip, bytes);
            out[n++] = Piece{pieces[j].data + skip, m};
            bytes -= m;
        }
        return n;
    }
};

/// What is known of the files behind the output and error streams.
struct StandardFile {
    bool known = false;    // looked at
    bool regular = false;  // a regular file, with identity `file`
    FileId file{};
};

/// The bytes of a report or a notice, composed whole before they are handed
/// over: in its own bytes, or in storage obtained for a longer one.
inline constexpr std::size_t kReportPiece = 1024;  // the most that the sink takes at once
struct ReportText {
    char own[kReportPiece];
    char* bytes = own;
    std::size_t size = 0;

    ReportText() = default;
    /// Gives back the storage obtained for it, if any.
    ~ReportText();
    ReportText(const ReportText&) = delete;
    ReportText& operator=(const ReportText&) = delete;
};

/// The state behind one context. Its members are used with `lock` held.
struct ContextState {
    constexpr ContextState() = default;
    constexpr explicit ContextState(const Context::Settings& given) : settings(given) {}
    ContextState(const ContextState&) = delete;
    ContextState& operator=(const ContextState&) = delete;

    Context::Settings settings;
    // Taken by every call of the context, and held over a whole read or write
    // statement by the thread that began it.
    StatementLock lock;

    Unit standard[5];
    Unit* head = nullptr;  // the unit list, newest first
    bool list_made = false;
    Operation current;  // the statement that failure reports name
    Transfer transfer;
    ReadFile* read_files = nullptr;
    Assignment* assignments = nullptr;
    // The file behind the process's standard output, as it was when the
    // layer gave the stream its buffer.
    StandardFile output_file;

    std::FILE* output_stream() const { return settings.output != nullptr ? settings.output : stdout; }
    std::FILE* error_stream() const { return settings.error != nullptr ? settings.error : stderr; }
    std::FILE* input_stream() const { return settings.input != nullptr ? settings.input : stdin; }

    // Statements and hooks (context.cpp).

    /// Begins a statement: it becomes the one that failure reports name, and
    /// the last statement of its unit once the unit is connected. Makes the
    /// unit list at the first statement. Fails with 263 while a read or write
    /// statement is in progress, and in a call from a hook.
    void begin_statement(std::string_view operation, std::int32_t unit, const Place& place);
    /// Marks a read or write statement begun: the lock stays held until the
    /// call that ends it, or until a failure abandons the statement.
    void hold_statement(StatementKind kind) { lock.hold(kind); }
    void end_statement();
    /// Fails with 263, naming `operation`, unless a statement of `kind` is in
    /// progress (or none, for StatementKind::none).
    void expect_statement(StatementKind kind, std::string_view operation);
    /// The value of an environment variable, by the settings' lookup.
    const char* lookup(const char* name);
    /// Calls a hook of the settings from within a call of the context: a
    /// call of the context that the hook makes fails with 263.
    template <class Hook>
    auto call_out(Hook&& hook) -> decltype(hook()) {
        const bool held = lock.held_here();
        auto result = hook();
        // The hook's own call of the context was refused, which abandoned
        // this call, and the hook went on as if it had not been: this call
        // cannot go on either, and fails as one called out of order.
        if (held && !lock.held_here()) {
            lock.enter();
            fail_code(kOutOfOrder);
        }
        return result;
    }

    // The unit list (unit_list.cpp).

    /// Makes the unit list, with its standard units, unless it is made.
    void make_list();
    Unit* unit_list();
    Unit* find_unit(std::int32_t number) {
        for (Unit* u = head; u != nullptr; u = u->next)
            if (u->number == number) return u;
        return nullptr;
    }
    Unit& standard_unit(std::int32_t number);
    /// Closes a unit that is not standard, sending what waits in its buffer
    /// first; a failure reports with the unit still listed, so the report
    /// names its file.
    void close_unit(Unit& unit, const Operation& closing);
    /// Closes every unit's file and releases what the layer obtained, without
    /// a report: the end of a context of one's own.
    void close_everything();

    // Connecting (connect.cpp).

    /// The file assigned to a unit, or null.
    const char* assigned(std::int32_t number) const {
        for (const Assignment* a = assignments; a != nullptr; a = a->next)
            if (a->unit == number) return a->name;
        return nullptr;
    }
    /// Connects an unconnected unit to its assigned file, or else to the file
    /// named by FORnnn or fort.<n>. With `for_writing` a missing file is
    /// created and an existing one is opened for writing only; otherwise it
    /// is opened for reading only, and a missing file fails with 209. What
    /// the file is (regular, FIFO, character device) is decided from the
    /// opened descriptor.
    Unit& connect_implicitly(std::int32_t number, bool for_writing);
    /// Opens `name` for a unit: for writing, a missing file is created and a
    /// FIFO waits for its reader; -1 with errno when it cannot.
    int open_named(const char* name, bool for_writing);
    /// The failure of a connection to `name`, reported as its open's error,
    /// then the stop.
    [[noreturn]] void fail_to_connect(int error, const char* name, bool for_writing);
    /// Before a write statement on a unit whose file was opened for reading
    /// only: a regular file, reached through the descriptor it has, is opened
    /// again for reading and writing; anything else stays as it was opened.
    void open_for_writing(Unit& unit);
    /// Before a read statement on a unit whose file was opened for writing
    /// only: a regular file is opened again for reading and writing, keeping
    /// its lock; anything else fails with 214.
    void open_for_reading(Unit& unit);
    void open_again_for_both(Unit& unit);

    // The output claim and the locks (output_claim.cpp).

    /// Notes the file of a unit that a read statement reads from.
    void note_read_file(const Unit& unit);
    /// Before the first record goes to a unit's file: refuses a file that a
    /// read statement has read through another unit while that unit's name
    /// still leads to it, or the regular file behind the output or error
    /// stream; takes the exclusive lock of a regular file or FIFO, held until
    /// the file is closed, so that runs writing the same file take turns. A
    /// lock held elsewhere is waited for after a notice; a file system without
    /// locks is written without one, after a notice; after either, the wait
    /// or the statement may be abandoned. A unit connected by the write then
    /// checks that its name still leads to the locked file, and else lets it
    /// go and connects again to what the name leads to now.
    void claim_for_writing(Unit& unit);
    void refuse_inputs_and_standard_files(Unit& unit);
    /// False where the file system keeps no locks.
    bool lock_for_writing(Unit& unit);
    /// Before a unit's first read statement, where the settings ask for
    /// shared reading: a file that cannot be repositioned is refused, and a
    /// regular file is locked for reading.
    void claim_for_reading(Unit& unit);
    /// The lock of a unit's file, waited for after a notice (0), or the
    /// answer that the file system keeps no locks.
    int take_lock(Unit& unit, FileLock wanted);
    /// Whether a statement goes on: asked after a notice, and each time a
    /// signal interrupts a wait.
    bool go_on_waiting();
    /// Whether the unit's name leads to its file.
    bool leads_here(const Unit& unit);
    void open_name_again(Unit& unit);

    // The unit's file (unit_file.cpp).

    /// The truncation check of a write statement: the file is cut at the
    /// current position, so the record written becomes its last.
    void run_truncation_check(Unit& unit);

    // Console lines (console.cpp).

    /// Gives the process's standard output its buffer before its first use,
    /// by line on a terminal and by block otherwise, as the C library would,
    /// and notes the file behind it. Nothing for a stream of the settings.
    void prepare_output_stream();

    // Reports, storage and the stop (report.cpp).

    /// One line that is no failure (a lock to wait for, or none to be had),
    /// whole to the notice hook, or else to the report sink; the run goes on.
    void notice(std::initializer_list<std::string_view> parts);
    /// Storage that the stop answers when it cannot be had.
    void* obtain(std::size_t count, std::size_t size);
    /// The failure of `code` for the statement in progress, or for `failed`:
    /// its report, then the stop. A code of 200 or more takes its text from
    /// the table (fail_code), one below is an error number of the system
    /// (fail_os). `open_name`, when given, is the name of a file that an open
    /// did not connect; `system_error` the system's answer behind a code of
    /// the table.
    [[noreturn]] void fail(int code, const Operation& failed, const std::string_view* open_name = nullptr,
                           int system_error = 0);
    [[noreturn]] void fail_code(int code, const std::string_view* open_name = nullptr, int system_error = 0) {
        fail(code, current, open_name, system_error);
    }
    [[noreturn]] void fail_os(int error_number, const std::string_view* open_name = nullptr) {
        fail(error_number, current, open_name);
    }
    /// The report alone, composed whole, and the failure's parts, whose texts
    /// lie in the report (in the failed call's own, where no storage could be
    /// had for a long report): for a caller that has something to undo
    /// before it delivers them.
    Failure compose_report(ReportText& text, int code, const Operation& failed, const std::string_view* open_name,
                           int system_error = 0);
    /// The allocation failure message, then the stop.
    [[noreturn]] void fail_storage(std::size_t count, std::size_t size);
    /// Ends a failed call: abandons its statement and gives the lock back,
    /// then hands the report to the sink and tells the stop `failure`, the
    /// report's text kept until the stop is done with it; ends the process
    /// with status 127 when the stop returns. A failure raised by a call that
    /// the sink or the stop makes on this context is not handed over again:
    /// the stop is told the failure being reported instead.
    [[noreturn]] void deliver(ReportText& text, const Failure& failure);
    /// The statement in progress abandoned, the lock given back.
    void abandon();
};

/// One call's turn on its context, from its beginning to its end. Where an
/// exception leaves the call (a hook, sink or stop that throws), the turn and
/// any statement in progress are given up on the way, unless a failure gave
/// them up already, so that the context is ready for its next call.
class Turn {
public:
    explicit Turn(ContextState& state) : state_(state) { state.lock.enter(); }
    ~Turn() {
        if (!left_) state_.abandon();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void leave() {
        left_ = true;
        state_.lock.leave();
    }

private:
    ContextState& state_;
    bool left_ = false;
};

/// Runs the body of a call of the context in the call's turn.
template <class Body>
auto guarded(ContextState& state, Body&& body) {
    Turn turn(state);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        turn.leave();
    } else {
        auto result = body();
        turn.leave();
        return result;
    }
}

// The file of a unit that is not standard, through its descriptor and the
// unit's buffer (unit_file.cpp): one meaning per verb. Every failure of the
// system ends in fail_os.

/// Fills `pieces` in order with the next bytes of the file: what was read
/// ahead first, then straight from the file, reading ahead into the unit's
/// buffer in the same call. Returns the bytes obtained, fewer only where the
/// file ends.
std::size_t receive(ContextState& state, Unit& unit, const Piece* pieces, std::size_t count);
/// Moves forward over `n` bytes without reading them: over what was read
/// ahead, then by repositioning, without a test that the bytes exist.
void pass_over(ContextState& state, Unit& unit, std::int64_t n);
/// Takes back the last `n` bytes received from a regular file, which the
/// next read gets again.
void take_back(ContextState& state, Unit& unit, std::int64_t n);
/// Sends what waits in the unit's buffer, then every byte of `pieces`.
void send(ContextState& state, Unit& unit, const Piece* pieces, std::size_t count);
/// Adds `pieces` to what waits in the unit's buffer, sending when it would
/// overflow.
void put(ContextState& state, Unit& unit, const Piece* pieces, std::size_t count);
/// Sends what waits in the unit's buffer, then repositions to `target`.
void move_to(ContextState& state, Unit& unit, std::int64_t target);
/// Repositions by `offset` bytes from the position of the statements.
void move_by(ContextState& state, Unit& unit, std::int64_t offset);
/// Makes the descriptor's offset the position of the statements: sends what
/// waits and takes back what was read ahead, for a change of direction.
void change_direction(ContextState& state, Unit& unit);
/// Sends what waits in the unit's buffer; the error of the system, or 0.
int send_pending(Unit& unit);

// The unit list (unit_list.cpp).

/// A new unit block at the head of the list, for a freshly opened descriptor,
/// with the unit's buffer in the same block; `name` becomes the unit's.
Unit& add_unit(ContextState& state, std::int32_t number, int fd, const char* name, Form form, bool for_writing);
/// Takes a unit out of the list; its block stays.
void take_out(ContextState& state, Unit* target);
/// Gives back a unit's block, its name with it.
void free_unit(Unit* unit);
/// A unit's block given back as the frame that holds this goes: a unit taken
/// out of the list before a failure lives until the stop has been told.
struct LeavingUnit {
    Unit* unit;
    ~LeavingUnit() { free_unit(unit); }
};
/// Takes a unit out of the list, and gives back its block.
void remove_unit(ContextState& state, Unit* target);

// Connecting (connect.cpp).

/// Whether an open's error means that no file of the name exists.
bool missing(int error);
/// Notes what the opened descriptor of a unit leads to (its kind and
/// identity), and makes a FIFO or character device block from here on;
/// false, with errno, when its status cannot be had.
bool describe(Unit& unit);

// Reports and storage (report.cpp).

/// Storage for count x size bytes (at least one), or null when it cannot be
/// had, an overflowing product included.
void* allocate(std::size_t count, std::size_t size);

/// The allocation failure message through `settings`, then its stop: for a
/// context whose state could not be had.
[[noreturn]] void fail_storage(const Context::Settings& settings, std::size_t count, std::size_t size);

/// Writes the decimal digits of `value`, "-" first when negative, into `out`;
/// returns how many characters it wrote.
std::size_t format_decimal(std::int64_t value, char (&out)[20]);

/// The allocation failure message for count x size bytes, the product taken
/// exactly even where it overflows; returns its length.
std::size_t format_storage_message(std::size_t count, std::size_t size, char (&out)[96]);

}  // namespace unitio::detail
