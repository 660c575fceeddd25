// The unit list: the standard units, finding, adding and taking out units,
// rewinding and closing them, and the end-of-run walk.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "context_state.hpp"

namespace unitio::detail {

void ContextState::make_list() {
    if (list_made) return;
    struct Standard {
        std::int32_t number;
        std::FILE* stream;
        const char* name;
        Action action;
    };
    std::FILE* const in = input_stream();
    std::FILE* const out = output_stream();
    const Standard order[5] = {
        {-5, in, "stdin ", Action::read},
        {-6, out, "stdout ", Action::write},
        {5, in, "stdin ", Action::read},
        {6, out, "stdout ", Action::write},
        {0, error_stream(), "stderr ", Action::write},
    };
    for (int k = 0; k < 5; ++k) {
        Unit& u = standard[k];
        u.number = order[k].number;
        u.stream = order[k].stream;
        u.name = order[k].name;
        u.form = Form::formatted;
        u.action = order[k].action;
        u.standard = true;
        u.record_counter = 1;
        u.next = head;
        head = &u;
    }
    list_made = true;
}

// A new block at the head of the list, for a freshly opened descriptor, with
// the unit's buffer in the same block.
Unit& add_unit(ContextState& state, std::int32_t number, int fd, const char* name, Form form, bool for_writing) {
    void* block = state.obtain(1, sizeof(Unit) + Position::kBuffer);
    Unit* u = ::new (block) Unit{};
    u->number = number;
    u->name = name;
    u->form = form;
    u->file.fd = fd;
    u->file.opened_for_writing = for_writing;
    u->file.opened_for_reading = !for_writing;
    u->position.buffer = reinterpret_cast<unsigned char*>(u + 1);
    u->truncation_pending = true;
    u->next = state.head;
    state.head = u;
    u->last.remember(state, state.current);
    return *u;
}

void free_unit(Unit* unit) {
    unit->last.forget();
    std::free(const_cast<char*>(unit->name));
    std::free(unit);
}

void take_out(ContextState& state, Unit* target) {
    for (Unit** link = &state.head; *link != nullptr; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            break;
        }
    }
}

void remove_unit(ContextState& state, Unit* target) {
    take_out(state, target);
    free_unit(target);
}

void ContextState::close_everything() {
    Unit* u = head;
    while (u != nullptr) {
        Unit* next = u->next;
        if (!u->standard) {
            send_pending(*u);
            ::close(u->file.fd);
            if (u->file.lock_holder >= 0) ::close(u->file.lock_holder);
            free_unit(u);
        } else {
            u->last.forget();
        }
        u = next;
    }
    while (read_files != nullptr) {
        ReadFile* next = read_files->next;
        std::free(read_files);
        read_files = next;
    }
    while (assignments != nullptr) {
        Assignment* next = assignments->next;
        std::free(assignments);
        assignments = next;
    }
}

Unit* ContextState::unit_list() {
    make_list();
    return head;
}

Unit& ContextState::standard_unit(std::int32_t number) {
    make_list();
    return *find_unit(number);
}

// A close that then succeeds must not hide the bytes lost by an earlier flush.
// The file is closed whatever happened: the report names the unit's file, and
// then the unit leaves the list before the stop, its block given back as the
// stop's frame goes (`closing` may be the unit's own last statement).
void ContextState::close_unit(Unit& unit, const Operation& closing) {
    int error = send_pending(unit);
    if (::close(unit.file.fd) != 0 && error == 0) error = errno;
    if (unit.file.lock_holder >= 0 && ::close(unit.file.lock_holder) != 0 && error == 0) error = errno;
    if (error != 0) {
        ReportText text;
        const Failure failure = compose_report(text, error, closing, nullptr);
        take_out(*this, &unit);
        const LeavingUnit leaving{&unit};
        deliver(text, failure);
    }
    remove_unit(*this, &unit);
}

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

void Context::rewind(const std::int32_t& unit, const Place& place) {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.begin_statement("REWIND", unit, place);
        if (unit < 0) state.fail_code(212);
        Unit* u = state.find_unit(unit);
        if (u == nullptr) return;
        if (u->standard) {
            if (::fseeko(u->stream, 0, SEEK_SET) != 0) state.fail_os(errno);
        } else {
            move_to(state, *u, 0);
        }
        u->record_counter = 1;
        u->truncation_pending = true;
    });
}

void Context::close(const std::int32_t& unit, const Place& place) {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.begin_statement("CLOSE", unit, place);
        if (unit < 0) state.fail_code(212);
        Unit* u = state.find_unit(unit);
        // The streams of the standard units are never closed.
        if (u == nullptr || u->standard) return;
        state.close_unit(*u, state.current);
    });
}

void Context::close_all() {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.expect_statement(StatementKind::none, "close all");
        state.make_list();
        Unit* u = state.head;
        while (u != nullptr) {
            Unit* next = u->next;
            if (!u->standard) {
                state.close_unit(*u, u->last.recalled());
            } else {
                errno = 0;
                const bool flushed = std::fflush(u->stream) == 0;
                // A stream that dropped its buffer after a failed write (a terminal
                // gone away, by line) reports success here but keeps its error flag.
                const bool intact = flushed && !std::ferror(u->stream);
                const int flush_error = errno != 0 ? errno : EIO;
                // Console lines that never reached the output stream are a failure too.
                if (!intact && u->number == 6) state.fail(flush_error, u->last.recalled());
            }
            u = next;
        }
    });
}

}  // namespace unitio
