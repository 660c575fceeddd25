// Connecting units: by an open of an existing file, and at a unit's first
// statement to its assigned file or else to FORnnn or fort.<n>; a unit's file
// placed above descriptor 2; the same file opened again for the other
// direction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "context_state.hpp"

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

// `prefix` then `value` in decimal, with zeros after the sign up to `width`
// characters for the number (as "%0*d" writes it), into `out`.
void compose_name(char (&out)[32], std::string_view prefix, std::int32_t value, std::size_t width) {
    char digits[20];
    const std::size_t used = format_decimal(value, digits);
    std::size_t n = prefix.copy(out, prefix.size());
    std::size_t k = 0;
    if (value < 0) out[n++] = digits[k++];
    for (std::size_t pad = used; pad < width; ++pad) out[n++] = '0';
    while (k < used) out[n++] = digits[k++];
    out[n] = '\0';
}

}  // namespace

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// What the opened descriptor leads to decides everything after: a FIFO or
// character device is never repositioned, so no truncation check is pending,
// and goes blocking from here on; the identity is the one that outputs are
// compared with.
bool describe(Unit& unit) {
    UnitFile& file = unit.file;
    struct stat st;
    if (::fstat(file.fd, &st) != 0) return false;
    file.kind = FileKind::of(st);
    file.identity = FileId{st.st_dev, st.st_ino};
    unit.truncation_pending = file.kind.can_reposition();
    file.writer_unseen = file.kind.is_fifo() && file.opened_for_reading;
    // Opened without waiting; reads and writes wait as they should. A regular
    // file does not care.
    if (!file.kind.can_reposition() && ::fcntl(file.fd, F_SETFL, 0) != 0) return false;
    return true;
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
// could not be created is not, the unit being unconnected.
void ContextState::fail_to_connect(int error, const char* name, bool for_writing) {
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
    fail(code, current, open_name, error);
}

Unit& ContextState::connect_implicitly(std::int32_t number, bool for_writing) {
    char variable[32];
    char default_name[32];
    const char* name = assigned(number);
    if (name == nullptr) {
        compose_name(variable, "FOR", number, 3);
        name = lookup(variable);
    }
    if (name == nullptr) {
        compose_name(default_name, "fort.", number, 0);
        name = default_name;
    }
    // A reader that shares its file refuses a FIFO by its type, before an
    // open would let a writer that waits there for a reader go on.
    if (!for_writing && settings.shared_reading) {
        struct stat st;
        if (::stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) fail_to_connect(ESPIPE, name, false);
    }
    const int fd = open_named(name, for_writing);
    if (fd < 0) fail_to_connect(errno, name, for_writing);
    Unit& unit = add_unit(*this, number, fd, copy_name(*this, name), Form::unformatted, for_writing);
    unit.follows_name = for_writing;
    // Without its identity an output cannot be told from an input: nothing is cut.
    if (!describe(unit) && for_writing) fail_os(errno);
    return unit;
}

void ContextState::open_for_writing(Unit& unit) {
    // Anything but a regular file stays as it was opened: written through a
    // descriptor opened for reading only, it fails as such a file does.
    if (unit.standard || unit.file.opened_for_writing || !unit.file.kind.is_regular()) return;
    open_again_for_both(unit);
}

void ContextState::open_for_reading(Unit& unit) {
    if (unit.standard || unit.file.opened_for_reading) return;
    // A FIFO stays write-only, as its writers are: opened for reading too, it
    // would be a reader of its own and never miss a reader that is gone.
    if (!unit.file.kind.is_regular()) fail_code(214);
    open_again_for_both(unit);
}

// Opened write-only, an output costs nothing more in a run that never reads
// it back; opened for reading and writing from the start, a FIFO in its place
// would be read as well.
void ContextState::open_again_for_both(Unit& unit) {
    if (unit.position.behind != 0) send(*this, unit, nullptr, 0);
    char path[32];
    compose_name(path, "/proc/self/fd/", unit.file.fd, 0);
    const int fd = placed(*this, ::open(path, O_RDWR | O_CLOEXEC));
    if (fd < 0) fail_os(errno);
    const std::int64_t at = unit.position.where();
    if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd);
        fail_os(error);
    }
    // A writer's lock belongs to the descriptor that took it: that one is
    // kept. A reader's goes with its descriptor, before the writer's is had.
    if (unit.file.lock == FileLock::exclusive && unit.file.lock_holder < 0) {
        unit.file.lock_holder = unit.file.fd;
    } else {
        ::close(unit.file.fd);
        if (unit.file.lock == FileLock::shared) unit.file.lock = FileLock::none;
    }
    unit.file.fd = fd;
    unit.file.opened_for_reading = unit.file.opened_for_writing = true;
    unit.position.offset = at;
    unit.position.drop_ahead();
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
        if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) state.fail_code(211, &name);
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
            if (missing(error)) state.fail_code(209, &name, error);
            state.fail_os(error, &name);
        }
        Unit& u = add_unit(state, unit, fd, file_name,
                           equal_ignoring_case(form, "formatted") ? Form::formatted : Form::unformatted, false);
        describe(u);
    });
}

void Context::assign(const std::int32_t& unit, std::string_view name, const Place& place) {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.begin_statement("ASSIGN", unit, place);
        if (unit < 0) state.fail_code(212, &name);
        if (name.find('\0') != std::string_view::npos) state.fail_code(211, &name);
        auto* a = static_cast<Assignment*>(state.obtain(1, sizeof(Assignment) + name.size() + 1));
        char* kept = reinterpret_cast<char*>(a + 1);
        if (!name.empty()) std::memcpy(kept, name.data(), name.size());
        kept[name.size()] = '\0';
        // A unit has one file assigned: the new name takes the earlier one's place.
        for (Assignment** link = &state.assignments; *link != nullptr; link = &(*link)->next) {
            if ((*link)->unit != unit) continue;
            Assignment* earlier = *link;
            *link = earlier->next;
            std::free(earlier);
            break;
        }
        *a = Assignment{unit, kept, state.assignments};
        state.assignments = a;
    });
}

}  // namespace unitio
