// A unit's file through its descriptor and its buffer, and the record of the
// read or write statement in progress over it: length words, subrecords with
// their continuation bits, the items of the statement in the file's byte
// order. Statements never overlap, so one record stream serves all units of
// a context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quelbrandt/unitio.hpp"
#include "unit.hpp"

namespace unitio::detail {

// ---- The unit's file, through its descriptor and the unit's buffer: one
// meaning per verb. Every failure of the system ends in the call's failure,
// with the system's error number.

/// Repositions by `offset` bytes from where the statements stand, what waits
/// in the buffer sent first: back over bytes received from a regular file,
/// which the next read gets again, or to the start of the file.
void move_by(Unit& unit, Call& call, std::int64_t offset);
/// Makes the descriptor's offset the position of the statements: sends what
/// waits and gives back what was read ahead, for a change of direction.
void change_direction(Unit& unit, Call& call);
/// The truncation check of a write statement: the file is cut where the
/// statements stand, so that the record written becomes its last.
void cut_here(Unit& unit, Call& call);
/// Sends what waits in the unit's buffer, closes its descriptors and gives
/// back its lock: the system's first error, or 0.
int close_file(Unit& unit);

// ---- The record of a statement

/// The most payload bytes of one subrecord, 2^31 - 9.
inline constexpr std::int64_t kLargestSubrecord = 2147483639;

class RecordStream {
public:
    /// A statement on `unit` begins; a record written is split into
    /// subrecords of at most `subrecord_limit` bytes.
    void begin(Unit& unit, std::int64_t subrecord_limit) { at_ = Progress{&unit, subrecord_limit}; }
    /// The statement is over, or abandoned.
    void end() { at_.unit = nullptr; }

    /// Reads the items in order, as many at once as the record holds. Given
    /// `together`, with the leading length word of a regular file's record
    /// still unread, all of them come with it in one call, and what the record
    /// did not hold is given back to the file.
    void read(Call& call, ArrayList items, bool together);
    /// Up to `capacity` bytes of the record that nothing has read, its
    /// subrecords joined; fewer only at its end.
    std::size_t read_rest(Call& call, void* storage, std::size_t capacity);
    /// Fails with 219, as an item of `bytes` bytes would, when the record
    /// cannot hold them; reads the leading length word if it is unread.
    void require(Call& call, std::int64_t bytes);
    /// Passes over the rest of the record.
    void end_read(Call& call);

    /// One item of a record whose length is not known: its leading length
    /// word is written with the bytes so far where the record buffer
    /// overflows, and again at the end where that was not its length.
    void write_item(Call& call, const void* storage, std::int32_t count, std::int32_t size);
    /// Ends the last subrecord of such a record.
    void end_write(Call& call);
    /// The whole record of the statement, its length known: each length word
    /// is written once and right, and each subrecord goes into the file with
    /// its length words at once.
    void write(Call& call, ConstArrayList items);

private:
    struct ItemBytes;
    struct Progress {
        Unit* unit = nullptr;
        std::int64_t limit = kLargestSubrecord;
        std::int64_t count = 0;  // payload bytes of the current subrecord so far
        // reading
        bool leading_known = false;  // the current subrecord's leading length word has been read
        std::int64_t length = 0;     // its payload length
        bool continued = false;      // its leading length word has the continuation bit
        // writing an item at a time
        std::size_t buffered = 0;  // bytes in the record buffer
        bool leading_written = false;
        std::int64_t leading_value = 0;
        bool continues_earlier = false;
    };

    void take_leading_word(std::uint32_t word);
    std::uint32_t read_word(Call& call);
    void read_leading_word(Call& call) { take_leading_word(read_word(call)); }
    void pass_over_rest(Call& call);
    [[noreturn]] void record_too_short(Call& call);
    void read_into(Call& call, struct Cursor& items, bool together, bool up_to_the_end);
    void end_subrecord(Call& call, bool more_follows);

    Progress at_;
    unsigned char buffer_[Position::kBuffer] = {};  // the record buffer of an item at a time
};

}  // namespace unitio::detail
