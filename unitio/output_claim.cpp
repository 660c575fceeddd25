// The output claim: before the first record of a unit, the files that may not
// become its output are refused (an input read through another unit, the file
// behind the standard output or error) and the file is locked, its name then
// checked to lead still to it. Beside it the remembered inputs, and the
// shared lock of a reader: the waits for both locks, and the answers of a
// file system that keeps none.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "context_state.hpp"

namespace unitio::detail {

namespace {

// Whether descriptor fd is the regular file `file`.
bool is_behind(int fd, FileId file) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == file;
}

// Whether the name that a read file was read under still leads to it.
bool still_there(const ReadFile& read) {
    struct stat st;
    return ::stat(read.name, &st) == 0 && FileId{st.st_dev, st.st_ino} == read.file;
}

// flock's answers that mean the file system keeps no locks (NFS without its
// lock daemon, some FUSE and network file systems).
bool no_locks_here(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

}  // namespace

void ContextState::note_read_file(const Unit& unit) {
    if (unit.standard || !unit.file.identity) return;
    const FileId file = *unit.file.identity;
    const char* name = unit.name;
    for (const ReadFile* r = read_files; r != nullptr; r = r->next) {
        if (r->file == file && r->unit == unit.number && std::strcmp(r->name, name) == 0) return;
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
    if (!unit.file.identity && !describe(unit)) fail_os(errno);
    for (;;) {
        refuse_inputs_and_standard_files(unit);
        if (!unit.file.kind.can_be_locked()) break;
        if (!lock_for_writing(unit) || !unit.follows_name || leads_here(unit)) break;
        // Moved away, removed or replaced while the lock was had: the record
        // goes to what the name leads to now, checked and locked in its turn.
        open_name_again(unit);
    }
    unit.follows_name = false;
    unit.claimed = true;
}

void ContextState::refuse_inputs_and_standard_files(Unit& unit) {
    const FileId file = *unit.file.identity;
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
    if (unit.file.kind.is_regular()) {
        const bool behind_output = settings.output == nullptr && output_file.known
                                       ? output_file.regular && output_file.file == file
                                       : is_behind(::fileno(output_stream()), file);
        if (behind_output) fail_code(kOutputIsStandardOutput);
        if (is_behind(::fileno(error_stream()), file)) fail_code(kOutputIsStandardError);
    }
}

// Runs writing the same file or FIFO take turns, and readers that share a
// file wait for its writer. A lock held elsewhere (by another run, or by a
// `flock` around this very run) is said, then waited for; whoever receives
// the notice, and any signal meanwhile, may end the wait (`go_on_waiting`).
// A lock seen held whose wait then fails is no file system without locks: the
// wait failed, and so does the statement. Where the file system keeps no
// locks (NFS without its lock daemon, some FUSE and network file systems),
// its answer, and its files are read and written as by a single run; else 0.
int ContextState::take_lock(Unit& unit, FileLock wanted) {
    const int how = wanted == FileLock::shared ? LOCK_SH : LOCK_EX;
    int error = 0;
    while (::flock(unit.file.fd, how | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
    }
    if (error == EWOULDBLOCK) {
        notice({"quelbrandt: waiting for another run's lock on ", unit.name, "\n"});
        if (!go_on_waiting()) fail_os(EINTR);
        while (::flock(unit.file.fd, how) != 0) {
            if (errno != EINTR) fail_os(errno);
            if (!go_on_waiting()) fail_os(EINTR);
        }
        error = 0;
    }
    if (error == 0) {
        unit.file.lock = wanted;
        return 0;
    }
    if (!no_locks_here(error)) fail_os(error);
    return error;
}

bool ContextState::go_on_waiting() {
    return settings.interrupted == nullptr || call_out([&] { return settings.interrupted(settings.data); });
}

bool ContextState::lock_for_writing(Unit& unit) {
    const int error = take_lock(unit, FileLock::exclusive);
    if (error == 0) return true;
    notice({"quelbrandt: cannot lock ", unit.name, " (", std::strerror(error), "); going on without the lock\n"});
    if (!go_on_waiting()) fail_os(EINTR);
    return false;
}

// A reader that waits for writers reads record files, whose records it may
// pass over: a file that refuses to be repositioned (a terminal, a FIFO) is
// refused before anything waits on it. No file system without locks holds a
// writer's lock either: its files are read without one, as it says nothing.
void ContextState::claim_for_reading(Unit& unit) {
    if (!settings.shared_reading || unit.standard || unit.file.lock != FileLock::none || unit.claimed) return;
    if (!unit.file.kind.can_reposition() && ::lseek(unit.file.fd, 0, SEEK_CUR) < 0) fail_os(errno);
    if (unit.file.kind.is_regular()) take_lock(unit, FileLock::shared);
}

bool ContextState::leads_here(const Unit& unit) {
    struct stat st;
    if (::stat(unit.name, &st) == 0) return FileId{st.st_dev, st.st_ino} == *unit.file.identity;
    if (!missing(errno)) fail_os(errno);
    return false;
}

void ContextState::open_name_again(Unit& unit) {
    ::close(unit.file.fd);  // and with it the lock
    unit.file.lock = FileLock::none;
    unit.file.fd = open_named(unit.name, true);
    if (unit.file.fd < 0) {
        // The unit is no longer connected: the report is that of a connection.
        const int error = errno;
        take_out(*this, &unit);
        const LeavingUnit leaving{&unit};  // its name is the report's
        fail_to_connect(error, unit.name, true);
    }
    unit.position.offset = 0;
    if (!describe(unit)) fail_os(errno);
}

}  // namespace unitio::detail
