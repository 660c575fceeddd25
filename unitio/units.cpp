// The unit list: connecting, rewinding and closing units, the end-of-run walk.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

Unit g_standard[5];
Unit* g_head = nullptr;
bool g_list_made = false;
LastStatement g_last;
// The place of the last console line, which a failed flush of standard output names.
LastStatement g_last_console;

void make_list() {
    if (g_list_made) return;
    g_list_made = true;
    struct Standard {
        std::int32_t number;
        std::FILE* stream;
        const char* name;
        Action action;
    };
    const Standard order[5] = {
        {-5, stdin, "stdin ", Action::read},   {-6, stdout, "stdout ", Action::write},
        {5, stdin, "stdin ", Action::read},    {6, stdout, "stdout ", Action::write},
        {0, stderr, "stderr ", Action::write},
    };
    for (int k = 0; k < 5; ++k) {
        Unit& u = g_standard[k];
        u.number = order[k].number;
        u.stream = order[k].stream;
        u.name = order[k].name;
        u.form = Form::formatted;
        u.action = order[k].action;
        u.standard = true;
        u.record_counter = 1;
        u.next = g_head;
        g_head = &u;
    }
}

char* copy_name(std::string_view name) {
    char* copy = static_cast<char*>(obtain_storage(name.size() + 1, 1));
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    return copy;
}

bool exists(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0;
}

// Opens an existing file for reading and writing, else for reading only.
std::FILE* open_existing(const char* name) {
    if (std::FILE* f = std::fopen(name, "r+")) return f;
    return std::fopen(name, "r");
}

// A new block at the head of the list, for a freshly opened stream.
Unit& add_unit(std::int32_t number, std::FILE* stream, const char* name, Form form) {
    Unit* u = static_cast<Unit*>(obtain_storage(1, sizeof(Unit)));
    *u = Unit{};
    u->number = number;
    u->stream = stream;
    u->name = name;
    u->form = form;
    u->action = Action::readwrite;
    struct stat st;
    u->non_seekable = ::fstat(::fileno(stream), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
    u->truncation_pending = !u->non_seekable;
    u->record_counter = 1;
    u->next = g_head;
    g_head = u;
    return *u;
}

void remove_unit(Unit* target) {
    for (Unit** link = &g_head; *link != nullptr; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            break;
        }
    }
    std::free(const_cast<char*>(target->name));
    std::free(target);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[k]) != lower(b[k])) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Closes a unit that is not standard; a failure reports with the unit still
// listed, so the report names its file.
void close_unit(Unit& unit, std::string_view operation, std::int32_t report_unit, const Place& place) {
    if (std::fclose(unit.stream) != 0) fail_os(errno, operation, report_unit, place);
    remove_unit(&unit);
}

}  // namespace

Unit* unit_list() {
    make_list();
    return g_head;
}

Unit* find_unit(std::int32_t number) {
    for (Unit* u = g_head; u != nullptr; u = u->next)
        if (u->number == number) return u;
    return nullptr;
}

Unit& standard_unit(std::int32_t number) {
    make_list();
    return *find_unit(number);
}

void note_statement(std::string_view operation, std::int32_t unit, const Place& place) {
    make_list();
    g_last = LastStatement{operation, unit, place};
    if (unit == 6) g_last_console = g_last;
}

const LastStatement& last_statement() { return g_last; }

Unit& connect_implicitly(std::int32_t number, bool may_create, std::string_view operation, const Place& place) {
    char variable[32];
    std::snprintf(variable, sizeof variable, "FOR%03d", static_cast<int>(number));
    char default_name[32];
    const char* name = std::getenv(variable);
    if (name == nullptr) {
        std::snprintf(default_name, sizeof default_name, "fort.%d", static_cast<int>(number));
        name = default_name;
    }
    std::FILE* stream = nullptr;
    if (exists(name)) {
        stream = open_existing(name);
    } else if (may_create) {
        stream = std::fopen(name, "w+");
    } else {
        fail_code(209, operation, number, place);
    }
    if (stream == nullptr) fail_os(errno, operation, number, place);
    return add_unit(number, stream, copy_name(name), Form::unformatted);
}

void run_truncation_check(Unit& unit, std::string_view operation, const Place& place) {
    std::FILE* f = unit.stream;
    const off_t position = ::ftello(f);
    if (position < 0 || ::fseeko(f, 0, SEEK_END) != 0) fail_os(errno, operation, unit.number, place);
    const off_t end = ::ftello(f);
    if (end < 0) fail_os(errno, operation, unit.number, place);
    if (end != position) {
        if (::fseeko(f, position, SEEK_SET) != 0 || std::fflush(f) != 0 ||
            ::ftruncate(::fileno(f), position) != 0)
            fail_os(errno, operation, unit.number, place);
        if (position == 0) unit.record_counter = 1;
    }
    unit.truncation_pending = false;
}

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

void open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place) {
    constexpr std::string_view op = "OPEN";
    note_statement(op, unit, place);
    if (unit < 0) fail_code(212, op, unit, place, &name);
    const std::string_view trimmed = trim_blanks(name);
    if (trimmed.empty()) fail_code(211, op, unit, place, &name);
    for (Unit* u = g_head; u != nullptr; u = u->next) {
        if (u->number != unit && std::string_view(u->name) == trimmed) fail_code(207, op, unit, place, &name);
    }
    // Opening a unit that is already connected first ends its earlier connection.
    if (Unit* earlier = find_unit(unit); earlier != nullptr && !earlier->standard)
        close_unit(*earlier, op, unit, place);
    char* file_name = copy_name(trimmed);
    if (!exists(file_name)) fail_code(209, op, unit, place, &name);
    std::FILE* stream = open_existing(file_name);
    if (stream == nullptr) fail_os(errno, op, unit, place, &name);
    add_unit(unit, stream, file_name, equal_ignoring_case(form, "formatted") ? Form::formatted : Form::unformatted);
}

void rewind(const std::int32_t& unit, const Place& place) {
    constexpr std::string_view op = "REWIND";
    note_statement(op, unit, place);
    if (unit < 0) fail_code(212, op, unit, place);
    Unit* u = find_unit(unit);
    if (u == nullptr) return;
    if (::fseeko(u->stream, 0, SEEK_SET) != 0) fail_os(errno, op, unit, place);
    u->record_counter = 1;
    u->truncation_pending = true;
}

void close(const std::int32_t& unit, const Place& place) {
    constexpr std::string_view op = "CLOSE";
    note_statement(op, unit, place);
    if (unit < 0) fail_code(212, op, unit, place);
    Unit* u = find_unit(unit);
    // The streams of the standard units are never closed.
    if (u == nullptr || u->standard) return;
    close_unit(*u, op, unit, place);
}

void close_all() {
    make_list();
    Unit* u = g_head;
    while (u != nullptr) {
        Unit* next = u->next;
        const bool flushed = std::fflush(u->stream) == 0;
        const int flush_error = errno;
        if (!u->standard) {
            // A failed flush may leave the stream with nothing more to write, so
            // a close that then succeeds must not hide the lost bytes.
            const LastStatement& last = g_last;
            if (std::fclose(u->stream) != 0) fail_os(errno, last.operation, last.unit, last.place);
            if (!flushed) fail_os(flush_error, last.operation, last.unit, last.place);
            remove_unit(u);
        } else if (!flushed && u->number == 6) {
            // Console lines that never reached standard output are a failure too.
            fail_os(flush_error, "list-directed write", 6, g_last_console.place);
        }
        u = next;
    }
}

void normal_end() {
    close_all();
    std::fflush(nullptr);
    std::exit(0);
}

}  // namespace unitio
