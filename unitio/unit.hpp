// What the parts of the unit I/O layer speak of: the call in progress as they
// see it, and a connected unit in its parts (the file behind it, where the
// statements stand in that file, what the unit remembers of its last
// statement).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "quelbrandt/unitio.hpp"

namespace unitio::detail {

/// The call of a context in progress, as the parts of the layer that it calls
/// see it: the failure that names its statement, storage, and the settings'
/// hooks that a wait asks. A part is handed it for the call and keeps
/// nothing. Its members are those of the context's state, which alone is a
/// Call (context.cpp).
class Call {
public:
    /// The report of `code` for the statement in progress, then the stop: a
    /// code of the table from 200 up, an error number of the system below.
    [[noreturn]] void fail(int code);
    [[noreturn]] void fail(const FailureCode& code) { fail(code.number); }
    /// Storage for count x size bytes, or the allocation failure message and
    /// the stop.
    void* obtain(std::size_t count, std::size_t size);
    /// Storage, as obtain gives it, for `before` bytes and then a copy of
    /// `text` with a null character after it.
    void* copy(std::string_view text, std::size_t before = 0);
    /// One line that is no failure (a lock to wait for, or none to be had),
    /// whole to the notice hook, or else where reports go.
    void notice(std::initializer_list<std::string_view> parts);
    /// Whether the statement goes on: asked after a notice, and each time a
    /// signal interrupts a wait.
    bool go_on_waiting();

protected:
    ~Call() = default;
};

/// What a failure report names: the operation, its unit and its place.
struct Operation {
    std::string_view name;  // one of the layer's own, which live as long as the program
    std::int32_t unit = 0;
    Place place{};
};

/// Which file a name or a descriptor leads to.
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
    static FileId of(const struct stat& status) { return FileId{status.st_dev, status.st_ino}; }
};

/// What the descriptor of a unit's file leads to, as its status says, and
/// the questions that the layer asks of it.
struct FileKind {
    enum Value : std::uint8_t { unknown, regular, fifo, character, other } value = unknown;

    static FileKind of(const struct stat& st) {
        return {S_ISREG(st.st_mode) ? regular : S_ISFIFO(st.st_mode) ? fifo : S_ISCHR(st.st_mode) ? character : other};
    }
    bool is_regular() const { return value == regular; }
    /// Whether the file may be asked to reposition: anything but a FIFO or a
    /// character device, which the truncation check leaves alone.
    bool can_reposition() const { return value != fifo && value != character; }
    /// Whether bytes may come from it beyond what a statement needs and be
    /// given back by repositioning, as a record read with its items is: a
    /// regular file only.
    bool can_take_back() const { return value == regular; }
    /// Whether runs that write it take turns on its lock.
    bool can_be_locked() const { return value == regular || value == fifo; }
};

/// The lock that a unit holds on its file until it is closed: shared while
/// it reads, exclusive once it has written.
enum class FileLock : std::uint8_t { none, shared, exclusive };

/// The file behind a unit that is not standard, through a descriptor of its
/// own.
struct UnitFile {
    int fd = -1;
    FileKind kind;
    std::optional<FileId> identity;  // once its status was had
    bool opened_for_reading = false;
    bool opened_for_writing = false;
    FileLock lock = FileLock::none;
    // The descriptor that took the lock, kept once the file was opened again
    // for both directions; -1 while `fd` holds it itself.
    int lock_holder = -1;
    // A FIFO opened for reading without waiting, whose writer has not come
    // yet: until one has, the end it reads is no end of the file.
    bool writer_unseen = false;
};

/// Where the statements stand in the file of a unit that is not standard:
/// the descriptor's offset, as the layer moved it, and the unit's buffer,
/// which holds either bytes read ahead of the statements (from `ahead_begin`
/// to `ahead_end`) or bytes written by them and not yet sent (`behind`),
/// never both.
struct Position {
    static constexpr std::size_t kBuffer = 4096;

    std::int64_t offset = 0;
    std::size_t ahead_begin = 0, ahead_end = 0;
    std::size_t behind = 0;
    unsigned char* buffer = nullptr;  // kBuffer bytes, in the unit's block

    /// Where the statements stand: the offset, less what was read ahead, plus
    /// what waits to be sent.
    std::int64_t where() const {
        return offset - static_cast<std::int64_t>(ahead_end - ahead_begin) + static_cast<std::int64_t>(behind);
    }
    std::size_t ahead() const { return ahead_end - ahead_begin; }
    void drop_ahead() { ahead_begin = ahead_end = 0; }
};

/// What a unit remembers of its last statement, for the report of a failure
/// that no statement of its own names (a close in the end-of-run walk). It
/// keeps its own copy of the place's source (in its own bytes, or in storage
/// obtained for a longer one), so the caller's text need live only for its
/// call; the operation's name is one of the layer's own.
class LastStatement {
public:
    constexpr LastStatement() = default;
    LastStatement(const LastStatement&) = delete;
    LastStatement& operator=(const LastStatement&) = delete;

    void remember(Call& call, const Operation& operation);
    Operation recalled() const {
        return Operation{name_, unit_, Place{std::string_view(long_ != nullptr ? long_ : own_, size_), line_}};
    }
    void forget();

private:
    std::string_view name_;
    std::int32_t unit_ = 0;
    std::int32_t line_ = 0;
    char own_[32] = {};
    char* long_ = nullptr;
    std::size_t size_ = 0;
};

/// Writes all of `bytes` to descriptor fd, again after a signal: the
/// system's error, or 0.
inline int write_all(int fd, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        p += w;
        size -= static_cast<std::size_t>(w);
    }
    return 0;
}

/// Gives back every block of a list of blocks linked by `next`.
template <class Block>
void free_all(Block*& head) {
    while (Block* block = head) {
        head = block->next;
        std::free(block);
    }
}

enum class Form : std::uint8_t { formatted, unformatted };
/// What a unit may do: a standard unit reads or writes its stream; any other
/// unit may do both (its descriptor is opened again when it turns).
enum class Action : std::uint8_t { read, write, readwrite };

/// One connected unit. A standard unit goes through its stream; any other
/// through a descriptor of its own, with the unit's buffer.
struct Unit {
    std::int32_t number = 0;
    const char* name = nullptr;  // the name the file was opened under; owned unless standard
    Form form = Form::unformatted;
    Action action = Action::readwrite;
    bool standard = false;
    std::FILE* stream = nullptr;  // standard units only
    UnitFile file;
    Position position;
    std::int64_t record_counter = 1;
    bool truncation_pending = false;
    // Checked before its first record, and locked where runs take turns.
    bool claimed = false;
    // Connected by a write statement and not yet claimed: the lock follows
    // the name to the file it leads to once the lock is had.
    bool follows_name = false;
    LastStatement last;
    Unit* next = nullptr;  // towards older units
};

}  // namespace unitio::detail
