// Contexts: their making and ending, the process's own, the normal end and
// storage; the statements, each a few steps that call the parts in order; the
// hooks a call calls out to, and its failures.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "context_state.hpp"

namespace unitio {

namespace detail {

namespace {

// The state of the process's context exists before anything runs: threads
// that meet at its first use only take turns on its lock, and nothing of it
// runs at exit while another thread may still write.
static_assert(std::is_trivially_destructible_v<ContextState>, "nothing of the process's context may run at exit");
constinit ContextState g_process_state;

// Where a text goes piece by piece while it is composed, for want of storage:
// to the sink, which is called out to.
PieceSink pieces_of(ContextState& state) {
    return {[](void* data, std::string_view piece) {
                auto& s = *static_cast<ContextState*>(data);
                s.call_out([&] { return hand_over(s.settings, piece), 0; });
            },
            &state};
}

}  // namespace

ContextState& state_for_tests(Context& context) noexcept { return *context.state_; }

// ---- What the parts are handed ------------------------------------------------

void Call::fail(int code) {
    auto& state = static_cast<ContextState&>(*this);
    state.fail_as(code, state.current);
}

void* Call::obtain(std::size_t count, std::size_t size) {
    if (void* p = allocate(count, size)) return p;
    ReportText text;
    text.size = format_storage_message(count, size, text.own);
    static_cast<ContextState&>(*this).deliver(text, kStorageFailure);
}

void* Call::copy(std::string_view text, std::size_t before) {
    auto* block = static_cast<char*>(obtain(before + text.size() + 1, 1));
    if (!text.empty()) std::memcpy(block + before, text.data(), text.size());
    block[before + text.size()] = '\0';
    return block;
}

void Call::notice(std::initializer_list<std::string_view> parts) {
    auto& state = static_cast<ContextState&>(*this);
    ReportText text;
    compose_notice(text, parts, pieces_of(state));
    const Context::Settings& settings = state.settings;
    // Empty where it was handed over while composed, for want of storage.
    if (text.size != 0)
        state.call_out([&] {
            if (settings.notice == nullptr) return hand_over(settings, text.view()), 0;
            return settings.notice(settings.data, text.view()), 0;
        });
}

bool Call::go_on_waiting() {
    auto& state = static_cast<ContextState&>(*this);
    const Context::Settings& settings = state.settings;
    return settings.interrupted == nullptr || state.call_out([&] { return settings.interrupted(settings.data); });
}

// ---- Statements, hooks and failures -------------------------------------------

void ContextState::begin_statement(std::string_view operation, std::int32_t unit, const Place& place) {
    const Operation called{operation, unit, place};
    // A call from a hook, inside another call, or inside a statement.
    if (lock.nested() || lock.statement() != StatementKind::none) fail_as(codes::out_of_order.number, called);
    current = called;
    units.make(input_stream(), output_stream(), error_stream());
    if (Unit* u = units.find(unit)) u->last.remember(*this, current);
}

Unit& ContextState::statement_unit(std::int32_t unit, bool writing, const Place& place) {
    begin_statement(writing ? "unformatted write" : "unformatted read", unit, place);
    Unit* u = units.find(unit);
    if (u == nullptr) u = &connect_implicitly(unit, writing);
    if (u->action == (writing ? Action::read : Action::write))
        fail(writing ? codes::read_only_file : codes::write_only_file);
    if (u->form == Form::formatted) fail(codes::form_conflict);
    return *u;
}

// A statement holds its context from its begin to its end (or to its
// failure), so statements of several threads take turns. The leading length
// word of a read statement's record is read with its first items, or at its
// end when it has none.
void ContextState::begin_read(std::int32_t unit, const Place& place) {
    Unit& u = statement_unit(unit, false, place);
    open_for(u, false);
    if (settings.shared_reading) claims.lock_for_reading(*this, u);
    claims.note_read(*this, u);
    u.follows_name = false;  // what is read is that file's
    if (u.file.kind.can_reposition()) u.truncation_pending = true;
    record.begin(u, settings.subrecord_limit);
    lock.hold(StatementKind::read);
    u.record_counter += 1;
    // Bytes written before go out before anything is read.
    if (u.position.behind != 0) change_direction(u, *this);
}

// Before the first record goes to a unit's file, the claim: the files that
// may not be its output are refused, and the file is locked. A unit connected
// by the write then checks that its name still leads to the locked file, and
// else lets it go and connects again to what the name leads to now.
void ContextState::begin_write(std::int32_t unit, const Place& place) {
    Unit& u = statement_unit(unit, true, place);
    open_for(u, true);
    while (!u.claimed) {
        claims.refuse_inputs_and_standard_files(*this, u, output_stream(), settings.output == nullptr, error_stream());
        u.claimed = !u.file.kind.can_be_locked() || !claims.take_lock(*this, u, FileLock::exclusive) ||
                    !u.follows_name || leads_to(u.name, *u.file.identity);
        // Moved away, removed or replaced while the lock was had.
        if (!u.claimed) open_name_again(u);
    }
    u.follows_name = false;
    // What was read ahead is given back: the record goes where the statements stand.
    if (u.position.ahead() != 0) change_direction(u, *this);
    if (u.truncation_pending) cut_here(u, *this);
    u.record_counter += 1;
    record.begin(u, settings.subrecord_limit);
    lock.hold(StatementKind::write);
}

void ContextState::end_statement() {
    lock.end_statement();
    record.end();
}

RecordStream& ContextState::in(StatementKind kind, std::string_view operation) {
    if (lock.nested() || lock.statement() != kind)
        fail_as(codes::out_of_order.number, Operation{operation, current.unit, current.place});
    return record;
}

const char* ContextState::lookup(const char* name) {
    if (settings.environment == nullptr) return std::getenv(name);
    return call_out([&] { return settings.environment(settings.data, name); });
}

Failure ContextState::compose(ReportText& text, int code, const Operation& failed, const std::string_view* open_name,
                              int system_error) {
    // Only codes 200 to 254 have Japanese texts: LANG is not looked up for others.
    const char* lang = code >= 200 && code <= 254 ? lookup("LANG") : nullptr;
    const bool japanese = lang != nullptr && std::strcmp(lang, "japan") == 0;
    return compose_report(text, {code, japanese, failed, units.find(failed.unit), open_name, system_error},
                          pieces_of(*this));
}

void ContextState::abandon() {
    if (!lock.held_here()) return;
    record.end();
    lock.give_back();
}

void ContextState::deliver(const ReportText& text, const Failure& failure) {
    abandon();
    detail::deliver(this, settings, text, failure);
}

void ContextState::fail_as(int code, const Operation& failed, const std::string_view* open_name, int system_error) {
    ReportText text;
    const Failure failure = compose(text, code, failed, open_name, system_error);
    deliver(text, failure);
}

// A close that then succeeds must not hide the bytes lost by an earlier flush.
// The file is closed whatever happened: the report names the unit's file, and
// then the unit leaves the list before the stop, its block given back as the
// stop's frame goes (`closing` may be the unit's own last statement).
void ContextState::close_unit(Unit& unit, const Operation& closing) {
    ReportText text;
    const int error = close_file(unit);
    const Failure failure = error != 0 ? compose(text, error, closing) : Failure{};
    units.take_out(&unit);
    const LeavingUnit leaving{&unit};
    if (error != 0) deliver(text, failure);
}

}  // namespace detail

using namespace detail;

// ---- Contexts -----------------------------------------------------------------

// The handle on it, made at compile time; its destructor leaves a state it
// does not own as it is.
constinit Context Context::process_{g_process_state};

Context& process_context() noexcept { return Context::process_; }

Context::Context() : Context(Settings{}) {}

Context::Context(const Settings& given) : state_(nullptr), owned_(true) {
    Settings settings = given;
    settings.subrecord_limit = std::clamp<std::int64_t>(settings.subrecord_limit, 1, kLargestSubrecord);
    void* storage = std::malloc(sizeof(ContextState));
    if (storage == nullptr) fail_storage(settings, 1, sizeof(ContextState));
    state_ = new (storage) ContextState(settings);
}

Context::~Context() {
    if (!owned_) return;
    state_->units.close_everything();
    state_->claims.forget_everything();
    std::free(state_);
}

void* Context::obtain_storage(std::size_t count, std::size_t size) {
    return guarded(*state_, [&](ContextState& s) { return s.obtain(count, size); });
}

void normal_end() {
    process_context().close_all();
    std::fflush(nullptr);
    std::exit(0);
}

// ---- Statements ---------------------------------------------------------------

void Context::rewind(const std::int32_t& unit, const Place& place) {
    guarded(*state_, [&](ContextState& s) {
        s.begin_statement("REWIND", unit, place);
        if (unit < 0) s.fail(codes::invalid_unit);
        Unit* u = s.units.find(unit);
        if (u == nullptr) return;
        if (u->standard && ::fseeko(u->stream, 0, SEEK_SET) != 0) s.fail(errno);
        if (!u->standard) move_by(*u, s, -u->position.where());
        u->record_counter = 1;
        u->truncation_pending = true;
    });
}

void Context::close(const std::int32_t& unit, const Place& place) {
    guarded(*state_, [&](ContextState& s) {
        s.begin_statement("CLOSE", unit, place);
        if (unit < 0) s.fail(codes::invalid_unit);
        // The streams of the standard units are never closed.
        if (Unit* u = s.units.find(unit); u != nullptr && !u->standard) s.close_unit(*u, s.current);
    });
}

void Context::close_all() {
    guarded(*state_, [&](ContextState& s) {
        s.in(StatementKind::none, "close all");
        s.units.make(s.input_stream(), s.output_stream(), s.error_stream());
        for (Unit *u = s.units.head(), *next; u != nullptr; u = next) {
            next = u->next;
            errno = 0;
            // A stream that dropped its buffer after a failed write (a terminal
            // gone away, by line) reports success here but keeps its error
            // flag; console lines that never reached the output stream are a
            // failure too.
            if (!u->standard)
                s.close_unit(*u, u->last.recalled());
            else if ((std::fflush(u->stream) != 0 || std::ferror(u->stream)) && u->number == 6)
                s.fail_as(errno != 0 ? errno : EIO, u->last.recalled());
        }
    });
}

void Context::begin_read(const std::int32_t& unit, const Place& place) {
    guarded(*state_, [&](ContextState& s) { s.begin_read(unit, place); });
}

void Context::read_items(ArrayList items) {
    guarded(*state_, [&](ContextState& s) { s.in(StatementKind::read, "read item").read(s, items, true); });
}

void Context::read_item(void* storage, const std::int32_t& count, const std::int32_t& size) {
    guarded(*state_, [&](ContextState& s) {
        s.in(StatementKind::read, "read item").read(s, {Array{storage, count, size}}, false);
    });
}

std::size_t Context::read_rest(void* storage, std::size_t capacity) {
    return guarded(*state_, [&](ContextState& s) {
        return s.in(StatementKind::read, "read item").read_rest(s, storage, capacity);
    });
}

void Context::require(std::int64_t bytes) {
    guarded(*state_, [&](ContextState& s) { s.in(StatementKind::read, "read item").require(s, bytes); });
}

void Context::end_read() {
    guarded(*state_, [&](ContextState& s) {
        s.in(StatementKind::read, "end read").end_read(s);
        s.end_statement();
    });
}

void Context::begin_write(const std::int32_t& unit, const Place& place) {
    guarded(*state_, [&](ContextState& s) { s.begin_write(unit, place); });
}

void Context::write_item(const void* storage, const std::int32_t& count, const std::int32_t& size) {
    guarded(*state_,
            [&](ContextState& s) { s.in(StatementKind::write, "write item").write_item(s, storage, count, size); });
}

void Context::end_write() {
    guarded(*state_, [&](ContextState& s) {
        s.in(StatementKind::write, "end write").end_write(s);
        s.end_statement();
    });
}

void Context::write(const std::int32_t& unit, ConstArrayList items, const Place& place) {
    guarded(*state_, [&](ContextState& s) {
        s.begin_write(unit, place);
        s.record.write(s, items);
        s.end_statement();
    });
}

}  // namespace unitio
