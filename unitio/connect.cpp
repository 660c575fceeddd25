// Connecting units: by an open of an existing file, and at a unit's first
// statement to its assigned file or else to FORnnn or fort.<n>; a unit's file
// placed above descriptor 2; the same file opened again for the other
// direction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "context_state.hpp"
#include "record_stream.hpp"

namespace unitio::detail {

namespace {

// A closed standard descriptor is taken by the null device, opened so that a
// use of it still fails with EBADF as on a closed one: read-only for output,
// write-only for input. A pipe end does the same where there is no null
// device.
void occupy_closed_standard_descriptors(Call& call) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const bool input = fd == 0;
        int got = ::open("/dev/null", (input ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (got < 0) {
            int ends[2];
            if (::pipe(ends) != 0) call.fail(errno);
            got = input ? ends[1] : ends[0];
            ::close(input ? ends[0] : ends[1]);
        }
        if (got != fd && ::dup2(got, fd) != fd) call.fail(errno);
        if (got != fd) ::close(got);
    }
}

// A unit's file must never stay on descriptor 0, 1 or 2, where console lines
// or a failure report would be written into it. The open lands there only
// when one of them is closed: the file is moved above them, and the closed
// ones are occupied. -1 with errno when it cannot be moved.
int placed(Call& call, int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // A limit of three descriptors allows none from 3 up, which fcntl calls
    // an invalid argument: no descriptor is left for the file.
    const int error = errno == EINVAL ? EMFILE : errno;
    ::close(fd);
    if (moved < 0) return errno = error, -1;
    occupy_closed_standard_descriptors(call);
    return moved;
}

// Whether an open's error means that no file of the name exists: a missing
// name, or a missing directory on its way.
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// Opens without waiting for a partner: a FIFO opens for reading at once, and
// for writing fails with ENXIO while it has no reader. A lease that another
// program holds on the file is waited for, as a plain open waits.
int open_at_once(const char* name, int flags) {
    const int fd = ::open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    return ::open(name, flags | O_CLOEXEC, 0666);
}

// "formatted" in any letter case: each of its letters, and only it, is
// itself with the bit of lower case set.
bool is_formatted(std::string_view form) {
    constexpr std::string_view kFormatted = "formatted";
    return form.size() == kFormatted.size() &&
           std::equal(form.begin(), form.end(), kFormatted.begin(), [](char c, char f) { return (c | 0x20) == f; });
}

std::string_view trim_blanks(std::string_view s) {
    s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// `prefix` then `value` in decimal, with zeros after the sign up to `width`
// characters for the number (as "%0*d" writes it), into `out`.
const char* compose_name(char (&out)[32], std::string_view prefix, std::int32_t value, std::size_t width) {
    char digits[20];
    const auto used = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    std::size_t n = prefix.copy(out, prefix.size());
    std::size_t k = 0;
    if (value < 0) out[n++] = digits[k++];
    for (std::size_t pad = used; pad < width; ++pad) out[n++] = '0';
    while (k < used) out[n++] = digits[k++];
    out[n] = '\0';
    return out;
}

// What the opened descriptor leads to decides everything after: a FIFO or
// character device is never repositioned, so no truncation check is pending,
// and goes blocking from here on; the identity is the one that outputs are
// compared with. False, with errno, when its status cannot be had.
bool describe(Unit& unit) {
    UnitFile& file = unit.file;
    struct stat st;
    if (::fstat(file.fd, &st) != 0) return false;
    file.kind = FileKind::of(st);
    file.identity = FileId::of(st);
    unit.truncation_pending = file.kind.can_reposition();
    file.writer_unseen = file.kind.value == FileKind::fifo && file.opened_for_reading;
    // Opened without waiting; reads and writes wait as they should. A regular
    // file does not care.
    return file.kind.can_reposition() || ::fcntl(file.fd, F_SETFL, 0) == 0;
}

// For writing, one open serves an existing file and a new one: created empty
// without cutting, so that a file another run has just written is cut only by
// the truncation check, under its lock. Written only, as any writer of a FIFO:
// it waits for a reader, and a reader that leaves ends the run. -1 with errno
// when it cannot be opened.
int open_named(Call& call, const char* name, bool for_writing) {
    const int flags = for_writing ? O_WRONLY | O_CREAT : O_RDONLY;
    int fd = open_at_once(name, flags);
    if (fd < 0 && for_writing && errno == ENXIO) fd = ::open(name, flags | O_CLOEXEC, 0666);
    return placed(call, fd);
}

// A file that exists but cannot be opened (a directory, a read-only or
// immutable file, a read-only file system) is named in the report; one that
// could not be created is not, the unit being unconnected. The existence test
// is made only here; where it fails other than for a missing name (a
// directory that may not be searched, a loop of links, a name too long), its
// error is the report's.
[[noreturn]] void fail_to_connect(ContextState& state, int error, const char* name, bool for_writing) {
    struct stat st;
    const bool present = !missing(error) && ::stat(name, &st) == 0;
    const int status_error = missing(error) || present ? error : errno;
    const int code = present || !missing(status_error) ? status_error
                     : for_writing                     ? error
                                                       : codes::no_such_file.number;
    const std::string_view named(name);
    state.fail_as(code, state.current, present ? &named : nullptr, error);
}

// Opened write-only, an output costs nothing more in a run that never reads
// it back; opened for reading and writing from the start, a FIFO in its place
// would be read as well.
void open_again_for_both(Call& call, Unit& unit) {
    change_direction(unit, call);
    char path[32];
    compose_name(path, "/proc/self/fd/", unit.file.fd, 0);
    const int fd = placed(call, ::open(path, O_RDWR | O_CLOEXEC));
    const std::int64_t at = unit.position.where();
    if (fd < 0 || ::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        call.fail(error);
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

}  // namespace

Unit& ContextState::connect_implicitly(std::int32_t number, bool for_writing) {
    char variable[32], default_name[32];
    const char* name = units.assigned(number);
    if (name == nullptr) name = lookup(compose_name(variable, "FOR", number, 3));
    if (name == nullptr) name = compose_name(default_name, "fort.", number, 0);
    // A reader that shares its file refuses a FIFO by its type, before an
    // open would let a writer that waits there for a reader go on.
    if (!for_writing && settings.shared_reading) {
        struct stat st;
        if (::stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) fail_to_connect(*this, ESPIPE, name, false);
    }
    const int fd = open_named(*this, name, for_writing);
    if (fd < 0) fail_to_connect(*this, errno, name, for_writing);
    Unit& unit = units.add(*this, number, fd, static_cast<char*>(copy(name)), Form::unformatted, for_writing, current);
    unit.follows_name = for_writing;
    // Without its identity an output cannot be told from an input: nothing is cut.
    if (!describe(unit) && for_writing) fail(errno);
    return unit;
}

void ContextState::open_name_again(Unit& unit) {
    ::close(unit.file.fd);  // and with it the lock
    unit.file.lock = FileLock::none;
    unit.file.fd = open_named(*this, unit.name, true);
    if (unit.file.fd < 0) {
        // The unit is no longer connected: the report is that of a connection.
        const int error = errno;
        units.take_out(&unit);
        const LeavingUnit leaving{&unit};  // its name is the report's
        fail_to_connect(*this, error, unit.name, true);
    }
    unit.position.offset = 0;
    if (!describe(unit)) fail(errno);
}

// Anything but a regular file stays as it was opened: written through a
// descriptor opened for reading only, it fails as such a file does; a FIFO
// stays write-only, as its writers are (opened for reading too, it would be a
// reader of its own and never miss a reader that is gone).
void ContextState::open_for(Unit& unit, bool writing) {
    // Without its identity an output cannot be told from an input: nothing is cut.
    if (writing && !unit.standard && !unit.claimed && !unit.file.identity && !describe(unit)) fail(errno);
    if (unit.standard || (writing ? unit.file.opened_for_writing : unit.file.opened_for_reading)) return;
    if (unit.file.kind.is_regular())
        open_again_for_both(*this, unit);
    else if (!writing)
        fail(codes::write_only_file);
}

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

void Context::open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place) {
    guarded(*state_, [&](ContextState& state) {
        state.begin_statement("OPEN", unit, place);
        const auto refuse = [&](const FailureCode& code) { state.fail_as(code.number, state.current, &name); };
        if (unit < 0) refuse(codes::invalid_unit);
        const std::string_view trimmed = trim_blanks(name);
        if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) refuse(codes::invalid_file_name);
        for (Unit* u = state.units.head(); u != nullptr; u = u->next)
            if (u->number != unit && std::string_view(u->name) == trimmed) refuse(codes::already_connected);
        // Opening a unit that is already connected first ends its earlier connection.
        if (Unit* earlier = state.units.find(unit); earlier != nullptr && !earlier->standard)
            state.close_unit(*earlier, state.current);
        auto* file_name = static_cast<char*>(state.copy(trimmed));
        // For reading only: the input is never written, nor seen written by
        // those who watch it, nor does its open break another's lease.
        const int fd = placed(state, open_at_once(file_name, O_RDONLY));
        if (fd < 0) {
            const int error = errno;
            std::free(file_name);
            state.fail_as(missing(error) ? codes::no_such_file.number : error, state.current, &name, error);
        }
        const Form kind = is_formatted(form) ? Form::formatted : Form::unformatted;
        describe(state.units.add(state, unit, fd, file_name, kind, false, state.current));
    });
}

void Context::assign(const std::int32_t& unit, std::string_view name, const Place& place) {
    guarded(*state_, [&](ContextState& state) {
        state.begin_statement("ASSIGN", unit, place);
        if (unit < 0) state.fail_as(codes::invalid_unit.number, state.current, &name);
        if (name.find('\0') != std::string_view::npos)
            state.fail_as(codes::invalid_file_name.number, state.current, &name);
        state.units.assign(state, unit, name);
    });
}

}  // namespace unitio
