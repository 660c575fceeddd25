// The unit list: connecting, rewinding and closing units, the end-of-run walk.
#include <fcntl.h>
#include <sys/file.h>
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
Statement g_statement;

// Which file a name or a descriptor leads to.
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The files that read statements have read from, with the unit they were
// read through.
struct ReadFile {
    FileId file;
    std::int32_t unit;
    ReadFile* next;
};
ReadFile* g_read_files = nullptr;

// A unit's file must never land on descriptor 0, 1 or 2, where console lines
// or a failure report would be written into it. A closed standard descriptor
// is taken by the null device, opened so that a use of it still fails with
// EBADF as on a closed one: read-only for output, write-only for input. A
// pipe end does the same where there is no null device.
void occupy_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const bool input = fd == 0;
        int got = ::open("/dev/null", input ? O_WRONLY : O_RDONLY);
        if (got < 0) {
            int ends[2];
            if (::pipe(ends) != 0) fail_os(errno);
            got = input ? ends[1] : ends[0];
            ::close(input ? ends[0] : ends[1]);
        }
        if (got != fd) {
            if (::dup2(got, fd) != fd) fail_os(errno);
            ::close(got);
        }
    }
}

void make_list() {
    if (g_list_made) return;
    g_list_made = true;
    occupy_closed_standard_descriptors();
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

// The existence test. Only a missing name, or a missing directory on its way,
// means that no file exists; any other failure (a directory that may not be
// searched, a loop of links, a name too long) is the system's error, which
// the caller reports.
enum class Presence { present, absent, unknown };

Presence presence(const char* name, struct stat& st) {
    if (::stat(name, &st) == 0) return Presence::present;
    return errno == ENOENT || errno == ENOTDIR ? Presence::absent : Presence::unknown;
}

// A new block at the head of the list, for a freshly opened stream.
Unit& add_unit(std::int32_t number, std::FILE* stream, const char* name, Form form, Action action) {
    Unit* u = static_cast<Unit*>(obtain_storage(1, sizeof(Unit)));
    *u = Unit{};
    u->number = number;
    u->stream = stream;
    u->name = name;
    u->form = form;
    u->action = action;
    struct stat st;
    u->non_seekable = ::fstat(::fileno(stream), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
    u->truncation_pending = !u->non_seekable;
    u->record_counter = 1;
    u->last = g_statement;
    u->next = g_head;
    g_head = u;
    return *u;
}

// A stream over a descriptor just opened; the descriptor is not left behind
// when no stream can be made.
std::FILE* stream_over(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return f;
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
// listed, so the report names its file. `lost` is the error of a flush that
// failed before: a close that then succeeds must not hide the lost bytes.
void close_unit(Unit& unit, const Statement& closing, int lost = 0) {
    if (std::fclose(unit.stream) != 0) fail_os(errno, closing);
    if (lost != 0) fail_os(lost, closing);
    remove_unit(&unit);
}

// Opens an existing file for reading and writing, else for reading only.
std::FILE* open_existing(const char* name) {
    if (std::FILE* f = std::fopen(name, "r+")) return f;
    return std::fopen(name, "r");
}

// Whether descriptor fd is the regular file `file`.
bool is_behind(int fd, FileId file) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && id_of(st) == file;
}

}  // namespace

void begin_statement(std::string_view operation, std::int32_t unit, const Place& place) {
    g_statement = Statement{operation, unit, place};
    make_list();
    if (Unit* u = find_unit(unit)) u->last = g_statement;
}

const Statement& statement() { return g_statement; }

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

Unit& connect_implicitly(std::int32_t number, bool for_writing) {
    char variable[32];
    std::snprintf(variable, sizeof variable, "FOR%03d", static_cast<int>(number));
    char default_name[32];
    const char* name = std::getenv(variable);
    if (name == nullptr) {
        std::snprintf(default_name, sizeof default_name, "fort.%d", static_cast<int>(number));
        name = default_name;
    }
    const std::string_view named(name);
    std::FILE* stream = nullptr;
    Action action = Action::readwrite;
    struct stat st;
    switch (presence(name, st)) {
        case Presence::present:
            if (!for_writing) {
                stream = open_existing(name);
            } else if (S_ISFIFO(st.st_mode)) {
                // Written only, as any writer of a FIFO: it waits for a
                // reader, and a reader that leaves ends the run.
                stream = stream_over(::open(name, O_WRONLY), "w");
                action = Action::write;
            } else {
                // A file that cannot be written (a directory, a read-only or
                // immutable file, a read-only file system) says why here.
                stream = std::fopen(name, "r+");
            }
            if (stream == nullptr) fail_os(errno, &named);
            break;
        case Presence::absent:
            if (!for_writing) fail_code(209);
            // Created empty without cutting: a file that another run has just
            // created is cut only by the truncation check, under its lock.
            stream = stream_over(::open(name, O_RDWR | O_CREAT, 0666), "w+");
            if (stream == nullptr) fail_os(errno);
            break;
        case Presence::unknown:
            fail_os(errno);
    }
    return add_unit(number, stream, copy_name(named), Form::unformatted, action);
}

void note_read_file(const Unit& unit) {
    struct stat st;
    if (::fstat(::fileno(unit.stream), &st) != 0) return;
    const FileId file = id_of(st);
    for (const ReadFile* r = g_read_files; r != nullptr; r = r->next) {
        if (r->file == file && r->unit == unit.number) return;
    }
    auto* r = static_cast<ReadFile*>(obtain_storage(1, sizeof(ReadFile)));
    *r = ReadFile{file, unit.number, g_read_files};
    g_read_files = r;
}

void claim_for_writing(Unit& unit) {
    if (unit.claimed) return;
    const int fd = ::fileno(unit.stream);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail_os(errno);
    const FileId file = id_of(st);
    // A unit may write after its own read (the record written becomes the
    // last of the file); a file read through another unit is an input.
    for (const ReadFile* r = g_read_files; r != nullptr; r = r->next) {
        if (r->file == file && r->unit != unit.number) fail_code(kOutputIsInput);
    }
    if (is_behind(1, file)) fail_code(kOutputIsStandardOutput);
    if (is_behind(2, file)) fail_code(kOutputIsStandardError);
    if (S_ISREG(st.st_mode)) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) fail_os(errno);
        }
    }
    unit.claimed = true;
}

void run_truncation_check(Unit& unit) {
    std::FILE* f = unit.stream;
    const off_t position = ::ftello(f);
    if (position < 0 || ::fseeko(f, 0, SEEK_END) != 0) fail_os(errno);
    const off_t end = ::ftello(f);
    if (end < 0) fail_os(errno);
    if (end != position) {
        if (::fseeko(f, position, SEEK_SET) != 0 || std::fflush(f) != 0 || ::ftruncate(::fileno(f), position) != 0)
            fail_os(errno);
        if (position == 0) unit.record_counter = 1;
    }
    unit.truncation_pending = false;
}

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

void open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place) {
    begin_statement("OPEN", unit, place);
    if (unit < 0) fail_code(212, &name);
    const std::string_view trimmed = trim_blanks(name);
    if (trimmed.empty()) fail_code(211, &name);
    for (Unit* u = g_head; u != nullptr; u = u->next) {
        if (u->number != unit && std::string_view(u->name) == trimmed) fail_code(207, &name);
    }
    // Opening a unit that is already connected first ends its earlier connection.
    if (Unit* earlier = find_unit(unit); earlier != nullptr && !earlier->standard) close_unit(*earlier, statement());
    char* file_name = copy_name(trimmed);
    struct stat st;
    switch (presence(file_name, st)) {
        case Presence::present:
            break;
        case Presence::absent:
            fail_code(209, &name);
        case Presence::unknown:
            fail_os(errno, &name);
    }
    std::FILE* stream = open_existing(file_name);
    if (stream == nullptr) fail_os(errno, &name);
    add_unit(unit, stream, file_name, equal_ignoring_case(form, "formatted") ? Form::formatted : Form::unformatted,
             Action::readwrite);
}

void rewind(const std::int32_t& unit, const Place& place) {
    begin_statement("REWIND", unit, place);
    if (unit < 0) fail_code(212);
    Unit* u = find_unit(unit);
    if (u == nullptr) return;
    if (::fseeko(u->stream, 0, SEEK_SET) != 0) fail_os(errno);
    u->record_counter = 1;
    u->truncation_pending = true;
}

void close(const std::int32_t& unit, const Place& place) {
    begin_statement("CLOSE", unit, place);
    if (unit < 0) fail_code(212);
    Unit* u = find_unit(unit);
    // The streams of the standard units are never closed.
    if (u == nullptr || u->standard) return;
    close_unit(*u, statement());
}

void close_all() {
    make_list();
    Unit* u = g_head;
    while (u != nullptr) {
        Unit* next = u->next;
        errno = 0;
        const bool flushed = std::fflush(u->stream) == 0;
        // A stream that dropped its buffer after a failed write (a terminal
        // gone away, by line) reports success here but keeps its error flag.
        const bool intact = flushed && !std::ferror(u->stream);
        const int flush_error = errno != 0 ? errno : EIO;
        if (!u->standard) {
            close_unit(*u, u->last, intact ? 0 : flush_error);
        } else if (!intact && u->number == 6) {
            // Console lines that never reached standard output are a failure too.
            fail_os(flush_error, u->last);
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
