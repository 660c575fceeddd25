// The unit list: connecting, rewinding and closing units, the end-of-run walk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

// A closed standard descriptor is taken by the null device, opened so that a
// use of it still fails with EBADF as on a closed one: read-only for output,
// write-only for input. A pipe end does the same where there is no null
// device.
void occupy_closed_standard_descriptors(ContextState& state) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const bool input = fd == 0;
        int got = ::open("/dev/null", (input ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (got < 0) {
            int ends[2];
            if (::pipe(ends) != 0) state.fail_os(errno);
            got = input ? ends[1] : ends[0];
            ::close(input ? ends[0] : ends[1]);
        }
        if (got != fd) {
            if (::dup2(got, fd) != fd) state.fail_os(errno);
            ::close(got);
        }
    }
}

// A unit's file must never stay on descriptor 0, 1 or 2, where console lines
// or a failure report would be written into it. The open lands there only
// when one of them is closed: the file is moved above them, and the closed
// ones are occupied. -1 with errno when it cannot be moved.
int placed(ContextState& state, int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // A limit of three descriptors allows none from 3 up, which fcntl calls
    // an invalid argument: no descriptor is left for the file.
    const int error = errno == EINVAL ? EMFILE : errno;
    ::close(fd);
    if (moved < 0) {
        errno = error;
        return -1;
    }
    occupy_closed_standard_descriptors(state);
    return moved;
}

void make_list(ContextState& state) {
    if (state.list_made) return;
    struct Standard {
        std::int32_t number;
        std::FILE* stream;
        const char* name;
        Action action;
    };
    std::FILE* const in = state.input_stream();
    std::FILE* const out = state.output_stream();
    const Standard order[5] = {
        {-5, in, "stdin ", Action::read},
        {-6, out, "stdout ", Action::write},
        {5, in, "stdin ", Action::read},
        {6, out, "stdout ", Action::write},
        {0, state.error_stream(), "stderr ", Action::write},
    };
    for (int k = 0; k < 5; ++k) {
        Unit& u = state.standard[k];
        u.number = order[k].number;
        u.stream = order[k].stream;
        u.name = order[k].name;
        u.form = Form::formatted;
        u.action = order[k].action;
        u.standard = true;
        u.record_counter = 1;
        u.next = state.head;
        state.head = &u;
    }
    state.list_made = true;
}

char* copy_name(ContextState& state, std::string_view name) {
    char* copy = static_cast<char*>(state.obtain(name.size() + 1, 1));
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    return copy;
}

// The existence test, made only where an open failed, to tell how its report
// names the file. Only a missing name, or a missing directory on its way,
// means that no file exists; any other failure (a directory that may not be
// searched, a loop of links, a name too long) is the system's error, which
// the caller reports.
enum class Presence { present, absent, unknown };

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

Presence presence(const char* name, int& error) {
    struct stat st;
    if (::stat(name, &st) == 0) return Presence::present;
    error = errno;
    return missing(error) ? Presence::absent : Presence::unknown;
}

// Opens without waiting for a partner: a FIFO opens for reading at once, and
// for writing fails with ENXIO while it has no reader. A lease that another
// program holds on the file is waited for, as a plain open waits.
int open_at_once(const char* name, int flags) {
    const int fd = ::open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    return ::open(name, flags | O_CLOEXEC, 0666);
}

Kind kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return Kind::regular;
    if (S_ISFIFO(st.st_mode)) return Kind::fifo;
    if (S_ISCHR(st.st_mode)) return Kind::character;
    return Kind::other;
}

// A new block at the head of the list, for a freshly opened descriptor, with
// the unit's buffer in the same block.
Unit& add_unit(ContextState& state, std::int32_t number, int fd, const char* name, Form form, bool writable) {
    Unit* u = static_cast<Unit*>(state.obtain(1, sizeof(Unit) + kUnitBuffer));
    *u = Unit{};
    u->number = number;
    u->fd = fd;
    u->name = name;
    u->form = form;
    u->action = Action::readwrite;
    u->writable = writable;
    u->readable = !writable;
    u->buffer = reinterpret_cast<unsigned char*>(u + 1);
    u->truncation_pending = true;
    u->record_counter = 1;
    u->last = state.current;
    u->next = state.head;
    state.head = u;
    return *u;
}

// What the opened descriptor leads to, which decides everything after: a
// FIFO or character device is non-seekable and goes blocking from here on;
// the identity is the one that outputs are compared with. False, with errno,
// when the status cannot be had.
bool describe(Unit& unit) {
    struct stat st;
    if (::fstat(unit.fd, &st) != 0) return false;
    unit.kind = kind_of(st);
    unit.file = FileId{st.st_dev, st.st_ino};
    unit.known = true;
    unit.non_seekable = unit.kind == Kind::fifo || unit.kind == Kind::character;
    unit.truncation_pending = !unit.non_seekable;
    unit.writer_unseen = unit.kind == Kind::fifo && unit.readable;
    // Opened without waiting; reads and writes wait as they should. A regular
    // file does not care.
    if (unit.non_seekable && ::fcntl(unit.fd, F_SETFL, 0) != 0) return false;
    return true;
}

void free_unit(Unit* unit) {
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

// Whether descriptor fd is the regular file `file`.
bool is_behind(int fd, FileId file) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == file;
}

// Whether the name that a read file was read under still leads to it; a
// standard unit's stream stays what it was.
bool still_there(const ReadFile& read) {
    if (read.name == nullptr) return true;
    struct stat st;
    return ::stat(read.name, &st) == 0 && FileId{st.st_dev, st.st_ino} == read.file;
}

// flock's answers that mean the file system keeps no locks (NFS without its
// lock daemon, some FUSE and network file systems).
bool no_locks_here(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

// `prefix` then `value` in decimal, with zeros after the sign up to `width`
// characters for the number (as "%0*d" writes it), into `out`.
void compose_name(char (&out)[32], std::string_view prefix, std::int32_t value, std::size_t width) {
    char digits[12];
    const std::size_t used =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    std::size_t n = prefix.copy(out, prefix.size());
    std::size_t k = 0;
    if (value < 0) out[n++] = digits[k++];
    for (std::size_t pad = used; pad < width; ++pad) out[n++] = '0';
    while (k < used) out[n++] = digits[k++];
    out[n] = '\0';
}

}  // namespace

void ContextState::close_everything() {
    Unit* u = head;
    while (u != nullptr) {
        Unit* next = u->next;
        if (!u->standard) {
            send_pending(*u);
            ::close(u->fd);
            if (u->lock_holder >= 0) ::close(u->lock_holder);
            free_unit(u);
        }
        u = next;
    }
    while (read_files != nullptr) {
        ReadFile* next = read_files->next;
        std::free(read_files);
        read_files = next;
    }
}

void ContextState::begin_statement(std::string_view operation, std::int32_t unit, const Place& place) {
    const Statement called{operation, unit, place};
    // A call from a hook, inside another call, or inside a statement.
    if (lock.nested() || lock.statement() != StatementKind::none) fail_code(kOutOfOrder, called);
    current = called;
    make_list(*this);
    if (Unit* u = find_unit(unit)) u->last = current;
}

void ContextState::end_statement() {
    lock.end_statement();
    transfer.unit = nullptr;
}

void ContextState::expect_statement(StatementKind kind, std::string_view operation) {
    if (lock.nested() || lock.statement() != kind)
        fail_code(kOutOfOrder, Statement{operation, current.unit, current.place});
}

Unit* ContextState::unit_list() {
    make_list(*this);
    return head;
}

Unit* ContextState::find_unit(std::int32_t number) {
    for (Unit* u = head; u != nullptr; u = u->next)
        if (u->number == number) return u;
    return nullptr;
}

Unit& ContextState::standard_unit(std::int32_t number) {
    make_list(*this);
    return *find_unit(number);
}

const char* ContextState::lookup(const char* name) {
    if (settings.environment == nullptr) return std::getenv(name);
    return call_out([&] { return settings.environment(settings.data, name); });
}

// For writing, one open serves an existing file and a new one: created empty
// without cutting, so that a file another run has just written is cut only by
// the truncation check, under its lock. Written only, as any writer of a FIFO:
// it waits for a reader, and a reader that leaves ends the run. -1 with errno
// when it cannot be opened.
int ContextState::open_named(const char* name, bool for_writing) {
    const int flags = for_writing ? O_WRONLY | O_CREAT : O_RDONLY;
    int fd = open_at_once(name, flags);
    if (fd < 0 && for_writing && errno == ENXIO) fd = ::open(name, flags | O_CLOEXEC, 0666);
    return placed(*this, fd);
}

// A file that exists but cannot be opened (a directory, a read-only or
// immutable file, a read-only file system) is named in the report; one that
// could not be created is not, the unit being unconnected. `leaving`, a unit
// taken out of the list whose name this is, goes once the report is written.
void ContextState::fail_to_connect(int error, const char* name, bool for_writing, Unit* leaving) {
    const std::string_view named(name);
    int status_error = error;
    const Presence p = missing(error) ? Presence::absent : presence(name, status_error);
    int code = error;
    const std::string_view* open_name = nullptr;
    if (p == Presence::present) {
        open_name = &named;
    } else if (p == Presence::unknown) {
        code = status_error;
    } else if (!for_writing) {
        code = 209;
    }
    ReportText text;
    if (code >= 200)
        compose_code(text, code, current, open_name);
    else
        compose_os(text, code, current, open_name);
    if (leaving != nullptr) free_unit(leaving);
    deliver(text, Failure{code, current.operation, current.unit, current.place});
}

Unit& ContextState::connect_implicitly(std::int32_t number, bool for_writing) {
    char variable[32];
    compose_name(variable, "FOR", number, 3);
    char default_name[32];
    const char* name = lookup(variable);
    if (name == nullptr) {
        compose_name(default_name, "fort.", number, 0);
        name = default_name;
    }
    const int fd = open_named(name, for_writing);
    if (fd < 0) fail_to_connect(errno, name, for_writing, nullptr);
    Unit& unit = add_unit(*this, number, fd, copy_name(*this, name), Form::unformatted, for_writing);
    unit.follows_name = for_writing;
    // Without its identity an output cannot be told from an input: nothing is cut.
    if (!describe(unit) && for_writing) fail_os(errno);
    return unit;
}

void ContextState::open_for_writing(Unit& unit) {
    if (unit.writable || unit.standard) return;
    // Anything but a regular file stays as it is; its writes fail as on a
    // file opened for reading only.
    if (unit.kind != Kind::regular) {
        unit.writable = true;
        return;
    }
    open_again_for_both(unit);
}

void ContextState::open_for_reading(Unit& unit) {
    if (unit.readable || unit.standard) return;
    // A FIFO stays write-only, as its writers are: opened for reading too, it
    // would be a reader of its own and never miss a reader that is gone.
    if (unit.kind != Kind::regular) fail_code(214);
    open_again_for_both(unit);
}

// Opened write-only, an output costs nothing more in a run that never reads
// it back; opened for reading and writing from the start, a FIFO in its place
// would be read as well.
void ContextState::open_again_for_both(Unit& unit) {
    if (unit.pending != 0) send(*this, unit, nullptr, 0);
    char path[32];
    compose_name(path, "/proc/self/fd/", unit.fd, 0);
    const int fd = placed(*this, ::open(path, O_RDWR | O_CLOEXEC));
    if (fd < 0) fail_os(errno);
    const std::int64_t at = unit.position();
    if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd);
        fail_os(error);
    }
    // The lock belongs to the descriptor that took it: that one is kept.
    if (unit.claimed && unit.lock_holder < 0)
        unit.lock_holder = unit.fd;
    else
        ::close(unit.fd);
    unit.fd = fd;
    unit.offset = at;
    unit.begin = unit.end = 0;
    unit.readable = unit.writable = true;
}

void ContextState::note_read_file(const Unit& unit) {
    if (unit.standard || !unit.known) return;
    const FileId file = unit.file;
    const char* name = unit.name;
    for (const ReadFile* r = read_files; r != nullptr; r = r->next) {
        if (r->file == file && r->unit == unit.number && r->name != nullptr && std::strcmp(r->name, name) == 0) return;
    }
    const std::size_t length = std::strlen(name) + 1;
    auto* r = static_cast<ReadFile*>(obtain(1, sizeof(ReadFile) + length));
    char* kept = reinterpret_cast<char*>(r + 1);
    std::memcpy(kept, name, length);
    *r = ReadFile{file, unit.number, kept, read_files};
    read_files = r;
}

void ContextState::claim_for_writing(Unit& unit) {
    if (unit.claimed) return;
    if (!unit.known && !describe(unit)) fail_os(errno);
    for (;;) {
        refuse_inputs_and_standard_files(unit);
        if (unit.kind != Kind::regular && unit.kind != Kind::fifo) break;
        if (!lock_for_writing(unit) || !unit.follows_name || leads_here(unit)) break;
        // Moved away, removed or replaced while the lock was had: the record
        // goes to what the name leads to now, checked and locked in its turn.
        open_name_again(unit);
    }
    unit.follows_name = false;
    unit.claimed = true;
}

void ContextState::refuse_inputs_and_standard_files(Unit& unit) {
    const FileId file = unit.file;
    // A unit may write after its own read (the record written becomes the
    // last of the file); a file read through another unit is an input while
    // its name still leads to it. One that has gone (deleted, or replaced
    // under its name) is forgotten: its inode may now be a new file's.
    for (ReadFile** link = &read_files; *link != nullptr;) {
        ReadFile* r = *link;
        if (r->file == file && r->unit != unit.number) {
            if (still_there(*r)) fail_code(kOutputIsInput);
            *link = r->next;
            std::free(r);
            continue;
        }
        link = &r->next;
    }
    if (unit.kind == Kind::regular) {
        const bool behind_output = settings.output == nullptr && output_file.known
                                       ? output_file.regular && output_file.file == file
                                       : is_behind(::fileno(output_stream()), file);
        if (behind_output) fail_code(kOutputIsStandardOutput);
        if (is_behind(::fileno(error_stream()), file)) fail_code(kOutputIsStandardError);
    }
}

// Runs writing the same file or FIFO take turns. A lock held elsewhere (by
// another run, or by a `flock` around this very run) is said, then waited
// for; a file system that keeps no locks is written as a single run would.
// A lock seen held whose wait then fails is no such file system: the wait
// failed, and so does the statement.
bool ContextState::lock_for_writing(Unit& unit) {
    int error = 0;
    while (::flock(unit.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
    }
    if (error == EWOULDBLOCK) {
        notice({"quelbrandt: waiting for another run's lock on ", unit.name, "\n"});
        while (::flock(unit.fd, LOCK_EX) != 0) {
            if (errno != EINTR) fail_os(errno);
            // A signal's handler may want the wait to end (Ctrl-C in an interpreter).
            if (settings.interrupted != nullptr && !call_out([&] { return settings.interrupted(settings.data); }))
                fail_os(EINTR);
        }
        return true;
    }
    if (error == 0) return true;
    if (!no_locks_here(error)) fail_os(error);
    notice({"quelbrandt: cannot lock ", unit.name, " (", std::strerror(error), "); going on without the lock\n"});
    return false;
}

bool ContextState::leads_here(const Unit& unit) {
    struct stat st;
    if (::stat(unit.name, &st) == 0) return FileId{st.st_dev, st.st_ino} == unit.file;
    if (!missing(errno)) fail_os(errno);
    return false;
}

void ContextState::open_name_again(Unit& unit) {
    ::close(unit.fd);  // and with it the lock
    unit.fd = open_named(unit.name, true);
    if (unit.fd < 0) {
        // The unit is no longer connected: the report is that of a connection.
        const int error = errno;
        take_out(*this, &unit);
        fail_to_connect(error, unit.name, true, &unit);
    }
    unit.offset = 0;
    if (!describe(unit)) fail_os(errno);
}

void ContextState::run_truncation_check(Unit& unit) {
    settle(*this, unit);
    const std::int64_t position = unit.position();
    if (unit.kind == Kind::regular) {
        // Cut at the position whatever the size: taken before the lock, the
        // size could be that of a record another run was still writing.
        if (::ftruncate(unit.fd, static_cast<off_t>(position)) != 0) fail_os(errno);
    } else {
        // A device has no size of its own to compare: its end is asked.
        const off_t end = ::lseek(unit.fd, 0, SEEK_END);
        if (end < 0) fail_os(errno);
        if (end != position && ::ftruncate(unit.fd, static_cast<off_t>(position)) != 0) fail_os(errno);
        if (::lseek(unit.fd, static_cast<off_t>(position), SEEK_SET) < 0) fail_os(errno);
        unit.offset = position;
    }
    if (position == 0) unit.record_counter = 1;
    unit.truncation_pending = false;
}

// A close that then succeeds must not hide the bytes lost by an earlier flush.
// The file is closed whatever happened: the report names the unit's file, and
// then its block goes too, before the stop.
void ContextState::close_unit(Unit& unit, const Statement& closing) {
    int error = send_pending(unit);
    if (::close(unit.fd) != 0 && error == 0) error = errno;
    if (unit.lock_holder >= 0 && ::close(unit.lock_holder) != 0 && error == 0) error = errno;
    if (error != 0) {
        // `closing` may be the unit's own last statement, which goes with it.
        const Failure failure{error, closing.operation, closing.unit, closing.place};
        ReportText text;
        compose_os(text, error, closing, nullptr);
        remove_unit(*this, &unit);
        deliver(text, failure);
    }
    remove_unit(*this, &unit);
}

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

void Context::open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place) {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.begin_statement("OPEN", unit, place);
        if (unit < 0) state.fail_code(212, &name);
        const std::string_view trimmed = trim_blanks(name);
        if (trimmed.empty()) state.fail_code(211, &name);
        for (Unit* u = state.head; u != nullptr; u = u->next) {
            if (u->number != unit && std::string_view(u->name) == trimmed) state.fail_code(207, &name);
        }
        // Opening a unit that is already connected first ends its earlier connection.
        if (Unit* earlier = state.find_unit(unit); earlier != nullptr && !earlier->standard) {
            state.close_unit(*earlier, state.current);
        }
        char* file_name = copy_name(state, trimmed);
        // For reading only: the input is never written, nor seen written by
        // those who watch it, nor does its open break another's lease.
        const int fd = placed(state, open_at_once(file_name, O_RDONLY));
        if (fd < 0) {
            const int error = errno;
            std::free(file_name);
            if (missing(error)) state.fail_code(209, &name);
            state.fail_os(error, &name);
        }
        Unit& u = add_unit(state, unit, fd, file_name,
                           equal_ignoring_case(form, "formatted") ? Form::formatted : Form::unformatted, false);
        describe(u);
    });
}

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
        make_list(state);
        Unit* u = state.head;
        while (u != nullptr) {
            Unit* next = u->next;
            if (!u->standard) {
                state.close_unit(*u, u->last);
            } else {
                errno = 0;
                const bool flushed = std::fflush(u->stream) == 0;
                // A stream that dropped its buffer after a failed write (a terminal
                // gone away, by line) reports success here but keeps its error flag.
                const bool intact = flushed && !std::ferror(u->stream);
                const int flush_error = errno != 0 ? errno : EIO;
                // Console lines that never reached the output stream are a failure too.
                if (!intact && u->number == 6) state.fail_os(flush_error, u->last);
            }
            u = next;
        }
    });
}

}  // namespace unitio
