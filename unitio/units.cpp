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

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// A unit's file must never land on descriptor 0, 1 or 2, where console lines
// or a failure report would be written into it. A closed standard descriptor
// is taken by the null device, opened so that a use of it still fails with
// EBADF as on a closed one: read-only for output, write-only for input. A
// pipe end does the same where there is no null device.
void occupy_closed_standard_descriptors(Layer& layer) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const bool input = fd == 0;
        int got = ::open("/dev/null", input ? O_WRONLY : O_RDONLY);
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

void make_list(Layer& layer) {
    if (layer.list_made) return;
    occupy_closed_standard_descriptors(layer);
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
Unit& add_unit(Layer& layer, std::int32_t number, std::FILE* stream, const char* name, Form form, Action action) {
    Unit* u = static_cast<Unit*>(layer.obtain(1, sizeof(Unit)));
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
    u->last = layer.current;
    u->next = layer.head;
    layer.head = u;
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

// Opens an existing file for reading and writing, else for reading only.
std::FILE* open_existing(const char* name) {
    if (std::FILE* f = std::fopen(name, "r+")) return f;
    return std::fopen(name, "r");
}

// Whether descriptor fd is the regular file `file`.
bool is_behind(int fd, FileId file) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && id_of(st) == file;
}

// Whether the name that a read file was read under still leads to it; a
// standard unit's stream stays what it was.
bool still_there(const ReadFile& read) {
    if (read.name == nullptr) return true;
    struct stat st;
    return ::stat(read.name, &st) == 0 && id_of(st) == read.file;
}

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
            std::fclose(u->stream);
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
    return add_unit(*this, number, stream, copy_name(*this, named), Form::unformatted, action);
}

void Layer::note_read_file(const Unit& unit) {
    struct stat st;
    if (::fstat(::fileno(unit.stream), &st) != 0) return;
    const FileId file = id_of(st);
    const char* name = unit.standard ? nullptr : unit.name;
    for (const ReadFile* r = read_files; r != nullptr; r = r->next) {
        const bool same_name =
            r->name == nullptr ? name == nullptr : name != nullptr && std::strcmp(r->name, name) == 0;
        if (r->file == file && r->unit == unit.number && same_name) return;
    }
    const std::size_t length = name != nullptr ? std::strlen(name) + 1 : 0;
    auto* r = static_cast<ReadFile*>(obtain(1, sizeof(ReadFile) + length));
    char* kept = nullptr;
    if (name != nullptr) {
        kept = reinterpret_cast<char*>(r + 1);
        std::memcpy(kept, name, length);
    }
    *r = ReadFile{file, unit.number, kept, read_files};
    read_files = r;
}

void Layer::claim_for_writing(Unit& unit) {
    if (unit.claimed) return;
    const int fd = ::fileno(unit.stream);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail_os(errno);
    const FileId file = id_of(st);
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
    if (is_behind(::fileno(output_stream()), file)) fail_code(kOutputIsStandardOutput);
    if (is_behind(::fileno(error_stream()), file)) fail_code(kOutputIsStandardError);
    if (S_ISREG(st.st_mode)) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) fail_os(errno);
        }
    }
    unit.claimed = true;
}

void Layer::run_truncation_check(Unit& unit) {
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

// A close that then succeeds must not hide the bytes lost by an earlier flush.
// The stream is gone whatever fclose said: the report names the unit's file,
// and then its block goes too, before the stop.
void Layer::close_unit(Unit& unit, const Statement& closing, int lost) {
    const int error = std::fclose(unit.stream) != 0 ? errno : lost;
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
        struct stat st;
        std::FILE* stream = nullptr;
        switch (presence(file_name, st)) {
            case Presence::present:
                stream = open_existing(file_name);
                if (stream != nullptr) break;
                [[fallthrough]];
            case Presence::unknown: {
                const int error = errno;
                std::free(file_name);
                layer.fail_os(error, &name);
            }
            case Presence::absent:
                std::free(file_name);
                layer.fail_code(209, &name);
        }
        add_unit(layer, unit, stream, file_name,
                 equal_ignoring_case(form, "formatted") ? Form::formatted : Form::unformatted, Action::readwrite);
    });
}

void rewind(Layer& layer, std::int32_t unit, const Place& place) {
    guarded(layer, [&] {
        layer.begin_statement("REWIND", unit, place);
        if (unit < 0) layer.fail_code(212);
        Unit* u = layer.find_unit(unit);
        if (u == nullptr) return;
        if (::fseeko(u->stream, 0, SEEK_SET) != 0) layer.fail_os(errno);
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
            errno = 0;
            const bool flushed = std::fflush(u->stream) == 0;
            // A stream that dropped its buffer after a failed write (a terminal
            // gone away, by line) reports success here but keeps its error flag.
            const bool intact = flushed && !std::ferror(u->stream);
            const int flush_error = errno != 0 ? errno : EIO;
            if (!u->standard) {
                layer.close_unit(*u, u->last, intact ? 0 : flush_error);
            } else if (!intact && u->number == 6) {
                // Console lines that never reached the output stream are a failure too.
                layer.fail_os(flush_error, u->last);
            }
            u = next;
        }
    });
}

}  // namespace unitio::detail
