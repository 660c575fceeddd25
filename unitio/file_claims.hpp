// The files that a context's units must keep apart and take turns on: the
// identities of the files its read statements read, and of the file behind
// the process's standard output; the exclusive lock of an output, the shared
// lock of a reader, and file systems that keep no locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "unit.hpp"

namespace unitio::detail {

/// Whether `name` leads to `file`: false where it leads elsewhere or nowhere,
/// or cannot be looked up.
bool leads_to(const char* name, FileId file);

class FileClaims {
public:
    /// Notes the file that a read statement of `unit` reads.
    void note_read(Call& call, const Unit& unit);
    /// Notes the file behind the process's standard output, as it was when
    /// the layer gave the stream its buffer: its identity where it is a
    /// regular file.
    void note_output_file(std::optional<FileId> regular_file) {
        output_known_ = true;
        output_file_ = regular_file;
    }
    bool output_file_known() const { return output_known_; }

    /// Before the first record of `unit`: refuses a file that a read
    /// statement read through another unit while that unit's name still
    /// leads to it (260), and the regular file behind the output (261) or
    /// error (262) stream; `output` is the process's own standard output
    /// when `process_output` says so, known by its noted file.
    void refuse_inputs_and_standard_files(Call& call, const Unit& unit, std::FILE* output, bool process_output,
                                          std::FILE* error);
    /// The lock of a unit's file, held until it is closed: exclusive for a
    /// writer, so that runs writing it take turns; shared for a reader, which
    /// so waits for a writer. A lock held elsewhere is waited for after a
    /// notice; false where the file system keeps no locks (after a notice, for
    /// a writer).
    bool take_lock(Call& call, Unit& unit, FileLock wanted);
    /// Before a reader's first read statement: a file that refuses to be
    /// repositioned is refused, and a regular file is locked for reading.
    void lock_for_reading(Call& call, Unit& unit);

    /// Forgets the files read: the end of a context of one's own.
    void forget_everything();

private:
    /// A file that a read statement has read, with the unit it was read
    /// through and the name that led to it, kept in the same block just after
    /// the record. It is remembered until the context ends, or until an output
    /// claim finds that its name no longer leads to it (deleted, or replaced
    /// under its name), after which its inode may be a new file's.
    struct ReadFile {
        FileId file;
        std::int32_t unit;
        const char* name;
        ReadFile* next;
    };

    ReadFile* read_files_ = nullptr;
    bool output_known_ = false;
    std::optional<FileId> output_file_;
};

}  // namespace unitio::detail
