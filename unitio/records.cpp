// Read and write statements on record files: length-framed records, split
// into subrecords with continuation bits. Length words and values are
// little-endian in the file whatever the host.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "context_state.hpp"

namespace unitio::detail {

namespace {

constexpr std::uint32_t kContinuation = 0x80000000u;

// On a big-endian host each element of an item is reversed on its way
// between the file and the caller's storage; a little-endian host moves the
// bytes as they are.
constexpr bool kSwapped = std::endian::native == std::endian::big;

[[maybe_unused]] void reverse_elements(unsigned char* p, std::int64_t count, std::int32_t size) {
    for (std::int64_t e = 0; e < count; ++e, p += size) std::reverse(p, p + size);
}

// The bytes of one item in file order, taken from its storage a piece at a
// time; a piece may begin or end inside an element, where a subrecord ends.
struct ItemBytes {
    const unsigned char* storage;
    std::int32_t size;  // element size
    std::int64_t offset = 0;

    void copy(unsigned char* out, std::int64_t n) {
        if constexpr (!kSwapped) {
            std::memcpy(out, storage + offset, static_cast<std::size_t>(n));
        } else {
            for (std::int64_t k = 0; k < n; ++k) {
                const std::int64_t at = offset + k;
                out[k] = storage[at - at % size + (size - 1 - at % size)];
            }
        }
        offset += n;
    }
};

std::uint32_t decode_word(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void encode_word(std::uint32_t word, unsigned char* b) {
    b[0] = static_cast<unsigned char>(word);
    b[1] = static_cast<unsigned char>(word >> 8);
    b[2] = static_cast<unsigned char>(word >> 16);
    b[3] = static_cast<unsigned char>(word >> 24);
}

// Fills the pieces exactly; the end of the file fails with 217.
void receive_exact(ContextState& state, const Piece* pieces, std::size_t count) {
    std::size_t wanted = 0;
    for (std::size_t k = 0; k < count; ++k) wanted += pieces[k].size;
    if (receive(state, *state.transfer.unit, pieces, count) != wanted) state.fail_code(217);
}

std::uint32_t read_word(ContextState& state) {
    unsigned char b[4];
    const Piece piece{b, 4};
    receive_exact(state, &piece, 1);
    return decode_word(b);
}

void take_leading_word(Transfer& transfer, std::uint32_t word) {
    transfer.length = static_cast<std::int64_t>(word & ~kContinuation);
    transfer.continued = (word & kContinuation) != 0;
    transfer.count = 0;
    transfer.leading_known = true;
}

void read_leading_word(ContextState& state) { take_leading_word(state.transfer, read_word(state)); }

// Passes over the rest of the record: the unread payload and trailing word
// of this subrecord, then every further subrecord of the record.
void pass_over_rest(ContextState& state) {
    Transfer& transfer = state.transfer;
    Unit& unit = *transfer.unit;
    if (transfer.count == transfer.length)
        read_word(state);  // its value is never examined
    else
        pass_over(state, unit, transfer.length - transfer.count + 4);
    while (transfer.continued) {
        read_leading_word(state);
        pass_over(state, unit, transfer.length + 4);
    }
}

constexpr std::size_t kPiecesAtOnce = 16;

// ---- One call of the system for a record ------------------------------------
//
// A run's input record and its output record each cross in one call of the
// system: the leading length word and all the items of a read statement come
// in one readv, on the guess that one subrecord of a regular file holds them
// (read_on_the_guess), and a large item goes out straight from its storage
// with both its length words in one writev, the trailing one sent early in
// case the statement ends after the item (send_item) and written over where
// more follows (withdraw_trailing). They are there for the calls a run makes,
// which the fault-injection tests count on the shipped binary
// (SteadyStateRunStaysWithinItsBudgetOfCalls) and show file by file
// (TheInputIsOnlyReadAndTheRecordLeavesInOneCall); the record tests check
// that the bytes are those of the plain path whatever the record's shape.

// The bytes of the items still to do, from the next one on, that fit whole
// into `room` bytes; an item's joined pieces count as one.
std::int64_t whole_items_within(const Cursor& items, std::int64_t room) {
    std::int64_t taken = 0;
    std::int64_t item = 0;
    for (std::size_t j = items.k; j < items.count; ++j) {
        item += static_cast<std::int64_t>(items.pieces[j].size - (j == items.k ? items.at : 0));
        if (items.pieces[j].joined && j + 1 < items.count) continue;
        if (item > room - taken) break;
        taken += item;
        item = 0;
    }
    return taken;
}

// With the leading length word of a record in a regular file still unread,
// the word and all the statement's items are read in one call, on the guess
// that the subrecord holds them all. Where it holds fewer, what was read
// past its payload is taken back, and the items go on from there. A record
// that goes on in a further subrecord keeps the beginning of an item that it
// cannot hold; one that ends keeps only the items it holds whole, so that the
// next item is judged too long before any byte of it counts as read.
void read_on_the_guess(ContextState& state, Cursor& items) {
    Transfer& transfer = state.transfer;
    unsigned char word[4];
    Piece pieces[kPiecesAtOnce + 1];
    pieces[0] = Piece{word, 4};
    const std::size_t wanted = items.remaining();
    const std::size_t n = 1 + items.rest(pieces + 1, kPiecesAtOnce, wanted);
    const std::size_t got = receive(state, *transfer.unit, pieces, n);
    if (got < 4) state.fail_code(217);
    take_leading_word(transfer, decode_word(word));
    const auto payload = static_cast<std::int64_t>(got - 4);
    const std::int64_t held = transfer.continued ? transfer.length : whole_items_within(items, transfer.length);
    const std::int64_t kept = std::min(payload, held);
    if (payload > kept) take_back(state, *transfer.unit, payload - kept);
    transfer.count = kept;
    items.advance(static_cast<std::size_t>(kept));
}

// Writes the next n bytes of an item straight from its storage, after the
// length word and the buffered bytes that must go before them, and, where
// the item may be the statement's last, its trailing length word; on a
// big-endian host through a small buffer, in file order.
void send_item(ContextState& state, ItemBytes& item, std::int64_t n, bool may_be_last) {
    Transfer& transfer = state.transfer;
    Unit& unit = *transfer.unit;
    unsigned char leading[4];
    unsigned char trailing[4];
    Piece pieces[4];
    std::size_t np = 0;
    if (!transfer.leading_written) {
        encode_word(static_cast<std::uint32_t>(transfer.count), leading);
        pieces[np++] = Piece{leading, 4};
        transfer.leading_written = true;
        transfer.leading_value = transfer.count;
    }
    if (transfer.buffered != 0) pieces[np++] = Piece{transfer.buffer, transfer.buffered};
    transfer.buffered = 0;
    // Only a file that can be repositioned may be written over, should more follow.
    const bool with_trailing = may_be_last && unit.file.kind.can_take_back();
    const std::uint32_t trailing_value =
        static_cast<std::uint32_t>(transfer.count) | (transfer.continues_earlier ? kContinuation : 0u);
    encode_word(trailing_value, trailing);
    if constexpr (!kSwapped) {
        pieces[np++] = Piece{const_cast<unsigned char*>(item.storage + item.offset), static_cast<std::size_t>(n)};
        item.offset += n;
        if (with_trailing) pieces[np++] = Piece{trailing, 4};
        send(state, unit, pieces, np);
    } else {
        unsigned char piece[kRecordBuffer];
        while (n > 0) {
            const std::int64_t m = std::min<std::int64_t>(n, kRecordBuffer);
            item.copy(piece, m);
            pieces[np++] = Piece{piece, static_cast<std::size_t>(m)};
            n -= m;
            if (n == 0 && with_trailing) pieces[np++] = Piece{trailing, 4};
            send(state, unit, pieces, np);
            np = 0;
        }
    }
    if (with_trailing) {
        transfer.trailing_sent = true;
        transfer.trailing_value = trailing_value;
    }
}

// A trailing length word sent in case the statement ended is written over by
// what follows.
void withdraw_trailing(ContextState& state) {
    Transfer& transfer = state.transfer;
    if (!transfer.trailing_sent) return;
    move_by(state, *transfer.unit, -4);
    transfer.trailing_sent = false;
}

// ---- Records -----------------------------------------------------------------

// Fills the items in order from the record, as many of them at once as the
// current subrecord holds.
void read_into(ContextState& state, Cursor& items) {
    Transfer& transfer = state.transfer;
    if (!transfer.leading_known && transfer.unit->file.kind.can_take_back() && !items.done())
        read_on_the_guess(state, items);
    while (!items.done()) {
        if (!transfer.leading_known) read_leading_word(state);
        const std::int64_t available = transfer.length - transfer.count;
        const auto wanted = static_cast<std::int64_t>(items.item_remaining());
        if (wanted <= available) {
            // This item, and as much of the following ones as the subrecord
            // holds: part of an item only where the record goes on, so that a
            // record that ends judges its next item too long before reading it.
            const std::int64_t room = transfer.continued ? available : whole_items_within(items, available);
            Piece pieces[kPiecesAtOnce];
            const std::size_t n = items.rest(pieces, kPiecesAtOnce, static_cast<std::size_t>(room));
            std::size_t bytes = 0;
            for (std::size_t j = 0; j < n; ++j) bytes += pieces[j].size;
            receive_exact(state, pieces, n);
            transfer.count += static_cast<std::int64_t>(bytes);
            items.advance(bytes);
            continue;
        }
        if (!transfer.continued) {
            pass_over_rest(state);
            state.fail_code(219);
        }
        // The record goes on in the next subrecord; an empty one is passed over.
        Piece rest[kPiecesAtOnce];
        const std::size_t n = items.rest(rest, kPiecesAtOnce, static_cast<std::size_t>(available));
        receive_exact(state, rest, n);
        items.advance(static_cast<std::size_t>(available));
        read_word(state);
        read_leading_word(state);
    }
}

void end_subrecord(ContextState& state, bool more_follows) {
    Transfer& transfer = state.transfer;
    Unit& unit = *transfer.unit;
    const auto length = static_cast<std::uint32_t>(transfer.count);
    const std::uint32_t leading = length | (more_follows ? kContinuation : 0u);
    const std::uint32_t trailing = length | (transfer.continues_earlier ? kContinuation : 0u);
    unsigned char leading_bytes[4];
    unsigned char trailing_bytes[4];
    encode_word(leading, leading_bytes);
    encode_word(trailing, trailing_bytes);
    if (!transfer.leading_written) {
        const Piece pieces[3] = {{leading_bytes, 4}, {transfer.buffer, transfer.buffered}, {trailing_bytes, 4}};
        put(state, unit, pieces, 3);
        transfer.buffered = 0;
        return;
    }
    if (transfer.trailing_sent) {
        // Sent with the last item, and right: the record is whole.
        if (!more_follows && transfer.buffered == 0 && transfer.leading_value == transfer.count &&
            transfer.trailing_value == trailing) {
            transfer.trailing_sent = false;
            return;
        }
        withdraw_trailing(state);
    }
    if (transfer.buffered != 0) {
        const Piece piece{transfer.buffer, transfer.buffered};
        put(state, unit, &piece, 1);
        transfer.buffered = 0;
    }
    // The leading word went out before the final length was known.
    if (transfer.leading_value != transfer.count || more_follows) {
        move_by(state, unit, -(transfer.count + 4));
        const Piece piece{leading_bytes, 4};
        send(state, unit, &piece, 1);
        move_by(state, unit, transfer.count);
    }
    const Piece piece{trailing_bytes, 4};
    put(state, unit, &piece, 1);
}

void begin_transfer(ContextState& state, Unit& unit) {
    Transfer& transfer = state.transfer;
    transfer.unit = &unit;
    transfer.count = 0;
    transfer.leading_known = false;
    transfer.length = 0;
    transfer.continued = false;
    transfer.buffered = 0;
    transfer.leading_written = false;
    transfer.leading_value = 0;
    transfer.continues_earlier = false;
    transfer.trailing_sent = false;
    transfer.trailing_value = 0;
}

// The unit of a statement that begins: connected if need be, and fit for an
// unformatted transfer in this direction.
Unit& statement_unit(ContextState& state, std::int32_t unit, bool writing, std::string_view op, const Place& place) {
    state.begin_statement(op, unit, place);
    Unit* u = state.find_unit(unit);
    if (u == nullptr) u = &state.connect_implicitly(unit, writing);
    if (u->action == (writing ? Action::read : Action::write)) state.fail_code(writing ? 204 : 214);
    if (u->form == Form::formatted) state.fail_code(215);
    return *u;
}

}  // namespace

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

// A statement holds its context from its begin to its end (or to its
// failure), so statements of several threads take turns. The leading length
// word of a read statement's record is read with its first items, or at its
// end when it has none.
void Context::begin_read(const std::int32_t& unit, const Place& place) {
    ContextState& state = *state_;
    guarded(state, [&] {
        Unit& u = statement_unit(state, unit, false, "unformatted read", place);
        state.open_for_reading(u);
        state.claim_for_reading(u);
        state.note_read_file(u);
        u.follows_name = false;  // what is read is that file's
        if (u.file.kind.can_reposition()) u.truncation_pending = true;
        begin_transfer(state, u);
        state.hold_statement(StatementKind::read);
        u.record_counter += 1;
        // Bytes written before go out before anything is read.
        if (u.position.behind != 0) change_direction(state, u);
    });
}

void Context::read_items(ArrayList arrays_given) {
    ContextState& state = *state_;
    const Array* const arrays = arrays_given.begin();
    const std::size_t count = arrays_given.size();
    guarded(state, [&] {
        state.expect_statement(StatementKind::read, "read item");
        for (std::size_t first = 0; first < count;) {
            Piece pieces[kPiecesAtOnce];
            const Array* of[kPiecesAtOnce];
            std::size_t n = 0;
            for (; first < count && n < kPiecesAtOnce; ++first) {
                const Array& a = arrays[first];
                if (a.count <= 0 || a.size <= 0) continue;
                of[n] = &a;
                pieces[n++] = Piece{static_cast<unsigned char*>(a.storage),
                                    static_cast<std::size_t>(static_cast<std::int64_t>(a.count) * a.size), a.goes_on};
            }
            // The pieces taken at once end with an item where one ends among
            // them, so that each item is judged whole.
            if (first < count && n > 0 && pieces[n - 1].joined) {
                std::size_t end = n - 1;
                while (end > 0 && pieces[end - 1].joined) --end;
                if (end > 0) {
                    n = end;
                    first = static_cast<std::size_t>(of[end - 1] - arrays) + 1;
                }
            }
            Cursor items(pieces, n);
            read_into(state, items);
            if constexpr (kSwapped) {
                for (std::size_t j = 0; j < n; ++j)
                    reverse_elements(static_cast<unsigned char*>(of[j]->storage), of[j]->count, of[j]->size);
            } else {
                (void)of;
            }
        }
    });
}

void Context::read_item(void* storage, const std::int32_t& count, const std::int32_t& size) {
    const Array item{storage, count, size};
    read_items({&item, 1});
}

std::size_t Context::read_rest(void* storage, std::size_t capacity) {
    ContextState& state = *state_;
    return guarded(state, [&] {
        state.expect_statement(StatementKind::read, "read item");
        Transfer& transfer = state.transfer;
        if (!transfer.leading_known) read_leading_word(state);
        auto* dst = static_cast<unsigned char*>(storage);
        std::size_t got = 0;
        while (got < capacity) {
            const std::int64_t available = transfer.length - transfer.count;
            if (available == 0) {
                if (!transfer.continued) break;
                // On into the next subrecord; an empty one is passed over.
                read_word(state);
                read_leading_word(state);
                continue;
            }
            const std::size_t n = std::min(static_cast<std::size_t>(available), capacity - got);
            const Piece piece{dst + got, n};
            receive_exact(state, &piece, 1);
            transfer.count += static_cast<std::int64_t>(n);
            got += n;
        }
        return got;
    });
}

void Context::require(std::int64_t bytes) {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.expect_statement(StatementKind::read, "read item");
        if (bytes <= 0) return;
        Transfer& transfer = state.transfer;
        if (!transfer.leading_known) read_leading_word(state);
        if (!transfer.continued && bytes > transfer.length - transfer.count) {
            pass_over_rest(state);
            state.fail_code(219);
        }
    });
}

void Context::end_read() {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.expect_statement(StatementKind::read, "end read");
        if (!state.transfer.leading_known) read_leading_word(state);
        pass_over_rest(state);
        state.end_statement();
    });
}

void Context::begin_write(const std::int32_t& unit, const Place& place) {
    ContextState& state = *state_;
    guarded(state, [&] {
        Unit& u = statement_unit(state, unit, true, "unformatted write", place);
        state.open_for_writing(u);
        state.claim_for_writing(u);
        // What was read ahead is given back: the record goes where the statements stand.
        if (u.position.ahead() != 0) change_direction(state, u);
        if (u.truncation_pending) state.run_truncation_check(u);
        u.record_counter += 1;
        begin_transfer(state, u);
        state.hold_statement(StatementKind::write);
    });
}

void Context::write_item(const void* storage, const std::int32_t& count, const std::int32_t& size) {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.expect_statement(StatementKind::write, "write item");
        if (count <= 0 || size <= 0) return;
        Transfer& transfer = state.transfer;
        const std::int64_t limit = state.settings.subrecord_limit;
        ItemBytes item{static_cast<const unsigned char*>(storage), size};
        std::int64_t bytes = static_cast<std::int64_t>(count) * size;
        withdraw_trailing(state);
        for (;;) {
            const std::int64_t taken = std::min(bytes, limit - transfer.count);
            const std::int64_t left = bytes - taken;
            transfer.count += taken;
            if (left == 0 && transfer.buffered + static_cast<std::size_t>(taken) <= kRecordBuffer) {
                item.copy(transfer.buffer + transfer.buffered, taken);
                transfer.buffered += static_cast<std::size_t>(taken);
                return;
            }
            send_item(state, item, taken, left == 0);
            if (left == 0) return;
            end_subrecord(state, true);
            bytes = left;
            transfer.count = 0;
            transfer.leading_written = false;
            transfer.continues_earlier = true;
        }
    });
}

void Context::end_write() {
    ContextState& state = *state_;
    guarded(state, [&] {
        state.expect_statement(StatementKind::write, "end write");
        end_subrecord(state, false);
        state.end_statement();
    });
}

}  // namespace unitio
