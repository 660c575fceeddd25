// The state behind a context: its settings, its statement lock, and the parts
// that own the rest (the unit table, the file claims, the record of the
// statement in progress). The context's members call the parts in order;
// the parts see only what they are handed.
//
// The layer allocates nothing through new and has no guarded statics. An
// exception from the code of the context's user (a hook, sink or stop that
// throws) passes through its frames, whose destructors give up the call's
// turn and what the call had obtained. The process's state is
// constant-initialized.
#pragma once

#include <exception>

#include "codes.hpp"
#include "file_claims.hpp"
#include "record_stream.hpp"
#include "reporter.hpp"
#include "statement_lock.hpp"
#include "unit_table.hpp"

namespace unitio::detail {

/// The state behind one context. Its members are used with `lock` held.
struct ContextState final : Call {
    constexpr ContextState() = default;
    constexpr explicit ContextState(const Context::Settings& given) : settings(given) {}

    Context::Settings settings;
    // Taken by every call of the context, and held over a whole read or write
    // statement by the thread that began it.
    StatementLock lock;
    UnitTable units;
    FileClaims claims;
    RecordStream record;
    Operation current;  // the statement that failure reports name

    std::FILE* output_stream() const { return settings.output != nullptr ? settings.output : stdout; }
    std::FILE* error_stream() const { return settings.error != nullptr ? settings.error : stderr; }
    std::FILE* input_stream() const { return settings.input != nullptr ? settings.input : stdin; }

    // Statements, hooks and failures (context.cpp).

    /// Begins a statement: it becomes the one that failure reports name, and
    /// the last statement of its unit once the unit is connected. Makes the
    /// unit list at the first statement. Fails with 263 while a read or write
    /// statement is in progress, and in a call from a hook.
    void begin_statement(std::string_view operation, std::int32_t unit, const Place& place);
    /// The unit of a read or write statement that begins: connected if need
    /// be, and fit for an unformatted transfer in this direction.
    Unit& statement_unit(std::int32_t unit, bool writing, const Place& place);
    /// Read and write statements begin: their unit connected, claimed and
    /// checked, the record begun, and the lock held until they end.
    void begin_read(std::int32_t unit, const Place& place);
    void begin_write(std::int32_t unit, const Place& place);
    void end_statement();
    /// The record of the statement of `kind` in progress (or none, for
    /// StatementKind::none), for `operation`: fails with 263, naming it,
    /// outside one.
    RecordStream& in(StatementKind kind, std::string_view operation);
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
            fail(codes::out_of_order);
        }
        return result;
    }
    /// The failure of `code` for `failed`: its report, then the stop.
    /// `open_name`, when given, is the name of a file that an open did not
    /// connect; `system_error` the system's answer behind a code of the table.
    [[noreturn]] void fail_as(int code, const Operation& failed, const std::string_view* open_name = nullptr,
                              int system_error = 0);
    /// The report alone, composed whole, and the failure's parts, whose texts
    /// lie in the report: for a caller that has something to undo before it
    /// delivers them.
    Failure compose(ReportText& text, int code, const Operation& failed, const std::string_view* open_name = nullptr,
                    int system_error = 0);
    /// Ends a failed call: abandons its statement and gives the lock back,
    /// then hands over the report and tells the stop.
    [[noreturn]] void deliver(const ReportText& text, const Failure& failure);
    /// The statement in progress abandoned, the lock given back.
    void abandon();
    /// Closes a unit that is not standard; a failure reports with the unit
    /// still listed, so the report names its file, as `closing`.
    void close_unit(Unit& unit, const Operation& closing);

    // Connecting (connect.cpp).

    /// Connects an unconnected unit to its assigned file, or else to the file
    /// named by FORnnn or fort.<n>. With `for_writing` a missing file is
    /// created and an existing one is opened for writing only; otherwise it
    /// is opened for reading only, and a missing file fails with 209.
    Unit& connect_implicitly(std::int32_t number, bool for_writing);
    /// Before a write statement on a unit whose regular file was opened for
    /// reading only, and a read statement on one opened for writing only (a
    /// FIFO or device: 214): the file is opened again for both, its lock kept.
    void open_for(Unit& unit, bool writing);
    /// A unit connected by a write whose name leads elsewhere once it is
    /// locked: its file let go, the name connected again as at first.
    void open_name_again(Unit& unit);

    // Console lines (console.cpp).

    /// Gives the process's standard output its buffer before its first use,
    /// by line on a terminal and by block otherwise, as the C library would,
    /// and notes the file behind it. Nothing for a stream of the settings.
    void prepare_output_stream();
};

/// Runs the body of a call of the context, given the state, in the call's
/// turn on the context. Where an exception leaves the call (a hook, sink or
/// stop that throws), the turn and any statement in progress are given up on
/// the way, unless a failure gave them up already, so that the context is
/// ready for its next call.
template <class Body>
auto guarded(ContextState& state, Body&& body) {
    state.lock.enter();
    const struct Turn {
        ContextState& state;
        int unwinding = std::uncaught_exceptions();
        ~Turn() { std::uncaught_exceptions() > unwinding ? state.abandon() : state.lock.leave(); }
    } turn{state};
    return body(state);
}

}  // namespace unitio::detail
