// The unit list: connecting, rewinding and closing units, the end-of-run walk.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

// A closed standard descriptor is taken by the null device, opened so that a
// use of it still fails with EBADF as on a closed one: read-only for output,
// write-only for input. A pipe end does the same where there is no null
// device.
void occupy_closed_standard_descriptors(Layer& layer) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const bool input = fd == 0;
        int got = ::open("/dev/null", (input ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (got < 0) {
            int ends[2];
            if (::pipe(ends) != 0) layer.fail_os(errno);
            got = input ? ends[1] : ends[0];
            ::close(input ? ends[0] : ends[1]);
        }
        if (got != fd) {
            if (::dup2(got, fd) != fd) layer.fail_os(errno);
            ::close(got);
        }
    }
}

// A unit's file must never stay on descriptor 0, 1 or 2, where console lines
// or a failure report would be written into it. The open lands there only
// when one of them is closed: the file is moved above them, and the closed
// ones are occupied. -1 with errno when it cannot be moved.
int placed(Layer& layer, int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    if (moved < 0) {
        errno = error;
        return -1;
    }
    occupy_closed_standard_descriptors(layer);
    return moved;
}

void make_list(Layer& layer) {
    if (layer.list_made) return;
    struct Standard {
        std::int32_t number;
        std::FILE* stream;
        const char* name;
        Action action;
    };
    std::FILE* const in = layer.input_stream();
    std::FILE* const out = layer.output_stream();
    const Standard order[5] = {
        {-5, in, "stdin ", Action::read},
        {-6, out, "stdout ", Action::write},
        {5, in, "stdin ", Action::read},
        {6, out, "stdout ", Action::write},
        {0, layer.error_stream(), "stderr ", Action::write},
    };
    for (int k = 0; k < 5; ++k) {
        Unit& u = layer.standard[k];
        u.number = order[k].number;
        u.stream = order[k].stream;
        u.name = order[k].name;
        u.form = Form::formatted;
        u.action = order[k].action;
        u.standard = true;
        u.record_counter = 1;
        u.next = layer.head;
        layer.head = &u;
    }
    layer.list_made = true;
}

char* copy_name(Layer& layer, std::string_view name) {
    char* copy = static_cast<char*>(layer.obtain(name.size() + 1, 1));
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
Unit& add_unit(Layer& layer, std::int32_t number, int fd, const char* name, Form form, bool writable) {
    Unit* u = static_cast<Unit*>(layer.obtain(1, sizeof(Unit) + kUnitBuffer));
    *u = Unit{};
    u->number = number;
    u->fd = fd;
    u->name = name;
    u->form = form;
    u->action = Action::readwrite;
    u->writable = writable;
    u->buffer = reinterpret_cast<unsigned char*>(u + 1);
    u->truncation_pending = true;
    u->record_counter = 1;
    u->last = layer.current;
    u->next = layer.head;
    layer.head = u;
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
    // Opened without waiting; reads and writes wait as they should. A regular
    // file does not care.
    if (unit.non_seekable && ::fcntl(unit.fd, F_SETFL, 0) != 0) return false;
    return true;
}

void free_unit(Unit* unit) {
    std::free(const_cast<char*>(unit->name));
    std::free(unit);
}

void remove_unit(Layer& layer, Unit* target) {
    for (Unit** link = &layer.head; *link != nullptr; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            break;
        }
    }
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
    char digits[20];
    const std::size_t used = format_decimal(value, digits);
    std::size_t n = 0;
    for (char c : prefix) out[n++] = c;
    std::size_t k = 0;
    if (value < 0) out[n++] = digits[k++];
    for (std::size_t pad = used; pad < width; ++pad) out[n++] = '0';
    while (k < used) out[n++] = digits[k++];
    out[n] = '\0';
}

}  // namespace

// The classic three-state lock over a futex: an uncontended acquire and
// release are one atomic operation each, and only a release that finds a
// waiter makes a system call.
void ContextLock::acquire() {
    int seen = 0;
    if (!state_.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
        if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
        while (seen != 0) {
            ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
            seen = state_.exchange(2, std::memory_order_acquire);
        }
    }
    holder_.store(::pthread_self(), std::memory_order_relaxed);
}

void ContextLock::release() {
    holder_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) {
        ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

void Layer::close_everything() {
    Unit* u = head;
    while (u != nullptr) {
        Unit* next = u->next;
        if (!u->standard) {
            send_pending(*u);
            ::close(u->fd);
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

void Layer::begin_statement(std::string_view operation, std::int32_t unit, const Place& place) {
    const Statement called{operation, unit, place};
    if (in_progress != InProgress::none) fail_code(kOutOfOrder, called);
    current = called;
    make_list(*this);
    if (Unit* u = find_unit(unit)) u->last = current;
}

void Layer::end_statement() {
    in_progress = InProgress::none;
    transfer.unit = nullptr;
    lock.release();
}

void Layer::expect_statement(InProgress kind, std::string_view operation) {
    if (in_progress != kind) fail_code(kOutOfOrder, Statement{operation, current.unit, current.place});
}

Unit* Layer::unit_list() {
    make_list(*this);
    return head;
}

Unit* Layer::find_unit(std::int32_t number) {
    for (Unit* u = head; u != nullptr; u = u->next)
        if (u->number == number) return u;
    return nullptr;
}

Unit& Layer::standard_unit(std::int32_t number) {
    make_list(*this);
    return *find_unit(number);
}

const char* Layer::lookup(const char* name) const {
    return settings.environment != nullptr ? settings.environment(settings.data, name) : std::getenv(name);
}

Unit& Layer::connect_implicitly(std::int32_t number, bool for_writing) {
    char variable[32];
    compose_name(variable, "FOR", number, 3);
    char default_name[32];
    const char* name = lookup(variable);
    if (name == nullptr) {
        compose_name(default_name, "fort.", number, 0);
        name = default_name;
    }
    const std::string_view named(name);
    // For writing, one open serves an existing file and a new one: created
    // empty without cutting, so that a file another run has just written is
    // cut only by the truncation check, under its lock. Written only, as any
    // writer of a FIFO: it waits for a reader, and a reader that leaves ends
    // the run.
    const int flags = for_writing ? O_WRONLY | O_CREAT : O_RDONLY;
    int fd = open_at_once(name, flags);
    if (fd < 0 && for_writing && errno == ENXIO) fd = ::open(name, flags | O_CLOEXEC, 0666);
    fd = placed(*this, fd);
    if (fd < 0) {
        // A file that exists but cannot be opened (a directory, a read-only
        // or immutable file, a read-only file system) is named in the report;
        // one that could not be created is not, the unit being unconnected.
        const int error = errno;
        int status_error = error;
        const Presence p = missing(error) ? Presence::absent : presence(name, status_error);
        if (p == Presence::present) fail_os(error, &named);
        if (p == Presence::unknown) fail_os(status_error);
        if (!for_writing) fail_code(209);
        fail_os(error);
    }
    Unit& unit = add_unit(*this, number, fd, copy_name(*this, named), Form::unformatted, for_writing);
    // Without its identity an output cannot be told from an input: nothing is cut.
    if (!describe(unit) && for_writing) fail_os(errno);
    return unit;
}

void Layer::open_for_writing(Unit& unit) {
    if (unit.writable || unit.standard) return;
    // Anything but a regular file stays as it is; its writes fail as on a
    // file opened for reading only.
    if (unit.kind != Kind::regular) {
        unit.writable = true;
        return;
    }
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
    ::close(unit.fd);
    unit.fd = fd;
    unit.offset = at;
    unit.begin = unit.end = 0;
    unit.writable = true;
}

void Layer::note_read_file(const Unit& unit) {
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

void Layer::claim_for_writing(Unit& unit) {
    if (unit.claimed) return;
    if (!unit.known && !describe(unit)) fail_os(errno);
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
    if (unit.kind == Kind::regular || unit.kind == Kind::fifo) lock_for_writing(unit);
    unit.claimed = true;
}

// Runs writing the same file or FIFO take turns. A lock held elsewhere (by
// another run, or by a `flock` around this very run) is said, then waited
// for; a file system that keeps no locks is written as a single run would.
void Layer::lock_for_writing(Unit& unit) {
    int error = 0;
    while (::flock(unit.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
    }
    if (error == EWOULDBLOCK) {
        notice({"quelbrandt: waiting for another run's lock on ", unit.name, "\n"});
        error = 0;
        while (::flock(unit.fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error = errno;
                break;
            }
            // A signal's handler may want the wait to end (Ctrl-C in an interpreter).
            if (settings.interrupted != nullptr && !settings.interrupted(settings.data)) fail_os(EINTR);
        }
    }
    if (error == 0) return;
    if (!no_locks_here(error)) fail_os(error);
    notice({"quelbrandt: cannot lock ", unit.name, " (", std::strerror(error), "); going on without the lock\n"});
}

void Layer::run_truncation_check(Unit& unit) {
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
void Layer::close_unit(Unit& unit, const Statement& closing) {
    int error = send_pending(unit);
    if (::close(unit.fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        // `closing` may be the unit's own last statement, which goes with it.
        const Failure failure{error, closing.operation, closing.unit, closing.place};
        report_os(error, closing, nullptr);
        remove_unit(*this, &unit);
        stop(failure);
    }
    remove_unit(*this, &unit);
}

void open_old(Layer& layer, std::int32_t unit, std::string_view name, std::string_view form, const Place& place) {
    guarded(layer, [&] {
        layer.begin_statement("OPEN", unit, place);
        if (unit < 0) layer.fail_code(212, &name);
        const std::string_view trimmed = trim_blanks(name);
        if (trimmed.empty()) layer.fail_code(211, &name);
        for (Unit* u = layer.head; u != nullptr; u = u->next) {
            if (u->number != unit && std::string_view(u->name) == trimmed) layer.fail_code(207, &name);
        }
        // Opening a unit that is already connected first ends its earlier connection.
        if (Unit* earlier = layer.find_unit(unit); earlier != nullptr && !earlier->standard) {
            layer.close_unit(*earlier, layer.current);
        }
        char* file_name = copy_name(layer, trimmed);
        // For reading only: the input is never written, nor seen written by
        // those who watch it, nor does its open break another's lease.
        const int fd = placed(layer, open_at_once(file_name, O_RDONLY));
        if (fd < 0) {
            const int error = errno;
            std::free(file_name);
            if (missing(error)) layer.fail_code(209, &name);
            layer.fail_os(error, &name);
        }
        Unit& u = add_unit(layer, unit, fd, file_name,
                           equal_ignoring_case(form, "formatted") ? Form::formatted : Form::unformatted, false);
        describe(u);
    });
}

void rewind(Layer& layer, std::int32_t unit, const Place& place) {
    guarded(layer, [&] {
        layer.begin_statement("REWIND", unit, place);
        if (unit < 0) layer.fail_code(212);
        Unit* u = layer.find_unit(unit);
        if (u == nullptr) return;
        if (u->standard) {
            if (::fseeko(u->stream, 0, SEEK_SET) != 0) layer.fail_os(errno);
        } else {
            move_to(layer, *u, 0);
        }
        u->record_counter = 1;
        u->truncation_pending = true;
    });
}

void close(Layer& layer, std::int32_t unit, const Place& place) {
    guarded(layer, [&] {
        layer.begin_statement("CLOSE", unit, place);
        if (unit < 0) layer.fail_code(212);
        Unit* u = layer.find_unit(unit);
        // The streams of the standard units are never closed.
        if (u == nullptr || u->standard) return;
        layer.close_unit(*u, layer.current);
    });
}

void close_all(Layer& layer) {
    guarded(layer, [&] {
        layer.expect_statement(InProgress::none, "close all");
        make_list(layer);
        Unit* u = layer.head;
        while (u != nullptr) {
            Unit* next = u->next;
            if (!u->standard) {
                layer.close_unit(*u, u->last);
            } else {
                errno = 0;
                const bool flushed = std::fflush(u->stream) == 0;
                // A stream that dropped its buffer after a failed write (a terminal
                // gone away, by line) reports success here but keeps its error flag.
                const bool intact = flushed && !std::ferror(u->stream);
                const int flush_error = errno != 0 ? errno : EIO;
                // Console lines that never reached the output stream are a failure too.
                if (!intact && u->number == 6) layer.fail_os(flush_error, u->last);
            }
            u = next;
        }
    });
}

}  // namespace unitio::detail
