// The output claim: before the first record of a unit, the files that may not
// become its output are refused (an input read through another unit, the file
// behind the standard output or error) and the file is locked. Beside it the
// remembered inputs, and the shared lock of a reader: the waits for both
// locks, and the answers of a file system that keeps none.
#include "file_claims.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codes.hpp"

namespace unitio::detail {

namespace {

// Whether descriptor fd is the regular file `file`.
bool is_behind(int fd, FileId file) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileId::of(st) == file;
}

// flock's answers that mean the file system keeps no locks (NFS without its
// lock daemon, some FUSE and network file systems).
bool no_locks_here(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

}  // namespace

bool leads_to(const char* name, FileId file) {
    struct stat st;
    return ::stat(name, &st) == 0 && FileId::of(st) == file;
}

void FileClaims::note_read(Call& call, const Unit& unit) {
    if (unit.standard || !unit.file.identity) return;
    const FileId file = *unit.file.identity;
    for (const ReadFile* r = read_files_; r != nullptr; r = r->next) {
        if (r->file == file && r->unit == unit.number && std::strcmp(r->name, unit.name) == 0) return;
    }
    auto* r = static_cast<ReadFile*>(call.copy(unit.name, sizeof(ReadFile)));
    *r = ReadFile{file, unit.number, reinterpret_cast<char*>(r + 1), read_files_};
    read_files_ = r;
}

void FileClaims::refuse_inputs_and_standard_files(Call& call, const Unit& unit, std::FILE* output, bool process_output,
                                                  std::FILE* error) {
    const FileId file = *unit.file.identity;
    // A unit may write after its own read (the record written becomes the
    // last of the file); a file read through another unit is an input while
    // its name still leads to it. One that has gone (deleted, or replaced
    // under its name) is forgotten: its inode may now be a new file's.
    for (ReadFile** link = &read_files_; *link != nullptr;) {
        ReadFile* r = *link;
        if (r->file == file && r->unit != unit.number) {
            if (leads_to(r->name, r->file)) call.fail(codes::output_is_input);
            *link = r->next;
            std::free(r);
            continue;
        }
        link = &r->next;
    }
    if (!unit.file.kind.is_regular()) return;
    const bool behind_output =
        process_output && output_known_ ? output_file_ == file : is_behind(::fileno(output), file);
    if (behind_output) call.fail(codes::output_is_standard_output);
    if (is_behind(::fileno(error), file)) call.fail(codes::output_is_standard_error);
}

// Runs writing the same file or FIFO take turns, and readers that share a
// file wait for its writer. A lock held elsewhere (by another run, or by a
// `flock` around this very run) is said, then waited for; whoever receives
// the notice, and any signal meanwhile, may end the wait. A lock seen held
// whose wait then fails is no file system without locks: the wait failed,
// and so does the statement. Where the file system keeps no locks, its
// answer, and its files are read and written as by a single run; else 0.
bool FileClaims::take_lock(Call& call, Unit& unit, FileLock wanted) {
    const int how = wanted == FileLock::shared ? LOCK_SH : LOCK_EX;
    int error;
    do error = ::flock(unit.file.fd, how | LOCK_NB) == 0 ? 0 : errno;
    while (error == EINTR);
    if (error == EWOULDBLOCK) {
        call.notice({"quelbrandt: waiting for another run's lock on ", unit.name, "\n"});
        if (!call.go_on_waiting()) call.fail(EINTR);
        while (::flock(unit.file.fd, how) != 0) {
            if (errno != EINTR) call.fail(errno);
            if (!call.go_on_waiting()) call.fail(EINTR);
        }
        error = 0;
    }
    if (error == 0) return unit.file.lock = wanted, true;
    if (!no_locks_here(error)) call.fail(error);
    // A reader says nothing of it: no writer holds a lock there either.
    if (wanted == FileLock::exclusive) {
        call.notice(
            {"quelbrandt: cannot lock ", unit.name, " (", std::strerror(error), "); going on without the lock\n"});
        if (!call.go_on_waiting()) call.fail(EINTR);
    }
    return false;
}

// A reader that waits for writers reads record files, whose records it may
// pass over: a file that refuses to be repositioned (a terminal, a FIFO) is
// refused before anything waits on it. No file system without locks holds a
// writer's lock either: its files are read without one, as it says nothing.
void FileClaims::lock_for_reading(Call& call, Unit& unit) {
    if (unit.standard || unit.file.lock != FileLock::none || unit.claimed) return;
    if (!unit.file.kind.can_reposition() && ::lseek(unit.file.fd, 0, SEEK_CUR) < 0) call.fail(errno);
    if (unit.file.kind.is_regular()) take_lock(call, unit, FileLock::shared);
}

void FileClaims::forget_everything() { free_all(read_files_); }

}  // namespace unitio::detail
