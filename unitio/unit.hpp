// A connected unit in its parts: the file behind it, where the statements
// stand in that file, and what the unit remembers of its last statement.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "quelbrandt/unitio.hpp"

namespace unitio::detail {

struct ContextState;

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
};

/// What the descriptor of a unit's file leads to, as its status says, and
/// the questions that the layer asks of it.
class FileKind {
public:
    enum Value : std::uint8_t { unknown, regular, fifo, character, other };

    constexpr FileKind() = default;
    constexpr FileKind(Value value) : value_(value) {}
    static FileKind of(const struct stat& status) {
        if (S_ISREG(status.st_mode)) return regular;
        if (S_ISFIFO(status.st_mode)) return fifo;
        if (S_ISCHR(status.st_mode)) return character;
        return other;
    }

    bool is_regular() const { return value_ == regular; }
    bool is_fifo() const { return value_ == fifo; }
    /// Whether the file may be asked to reposition: anything but a FIFO or a
    /// character device, which the truncation check leaves alone.
    bool can_reposition() const { return value_ != fifo && value_ != character; }
    /// Whether bytes may go to or come from it beyond what a statement needs
    /// and be taken back by repositioning: a read ahead past the record, a
    /// trailing length word sent early. A regular file only.
    bool can_take_back() const { return value_ == regular; }
    /// Whether runs that write it take turns on its lock.
    bool can_be_locked() const { return value_ == regular || value_ == fifo; }

private:
    Value value_ = unknown;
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

/// A text that a context keeps past the call that handed it over: in its own
/// bytes, or in storage obtained for a longer one.
class KeptText {
public:
    constexpr KeptText() = default;
    KeptText(const KeptText&) = delete;
    KeptText& operator=(const KeptText&) = delete;

    std::string_view view() const { return std::string_view(long_ != nullptr ? long_ : own_, size_); }
    /// Keeps a copy of `text`; nothing to do when it holds that text already,
    /// as a unit's statements from one place do.
    void keep(ContextState& state, std::string_view text) {
        if (text != view()) copy(state, text);
    }
    void release();

private:
    void copy(ContextState& state, std::string_view text);

    char own_[32] = {};
    char* long_ = nullptr;
    std::size_t size_ = 0;
};

/// What a unit remembers of its last statement, for the report of a failure
/// that no statement of its own names (a close in the end-of-run walk). It
/// keeps its own copy of the place's source, so the caller's text need live
/// only for its call; the operation's name is one of the layer's own.
class LastStatement {
public:
    constexpr LastStatement() = default;
    void remember(ContextState& state, const Operation& operation) {
        source_.keep(state, operation.place.source);
        name_ = operation.name;
        unit_ = operation.unit;
        line_ = operation.place.line;
    }
    Operation recalled() const { return Operation{name_, unit_, Place{source_.view(), line_}}; }
    void forget() { source_.release(); }

private:
    std::string_view name_;
    std::int32_t unit_ = 0;
    std::int32_t line_ = 0;
    KeptText source_;
};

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
