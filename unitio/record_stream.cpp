// The file of a unit that is not standard, through a descriptor of its own:
// reads go straight into the items' storage and look ahead into the unit's
// buffer in the same call; writes gather what waits in the buffer, the length
// words and the items into as few calls as their bytes allow; the cut of the
// truncation check. Over it, read and write statements on record files:
// length-framed records, split into subrecords with continuation bits, their
// length words and values little-endian in the file whatever the host.
#include "record_stream.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "codes.hpp"

namespace unitio::detail {

// ---- The unit's file --------------------------------------------------------

// The most pieces that go to the system in one call, well under IOV_MAX.
inline constexpr std::size_t kPiecesAtOnce = 32;

// Storage that a transfer fills or sends, in order. A piece to be filled
// without storage takes its bytes from the file and drops them.
struct Piece {
    unsigned char* data;
    std::size_t size;
};

// Where a transfer stands in its pieces: the next piece and the bytes of it
// already done. Empty pieces are passed at once.
struct Cursor {
    const Piece* pieces;
    std::size_t count;
    std::size_t k = 0;
    std::size_t at = 0;

    Cursor(const Piece* p, std::size_t n) : pieces(p), count(n) { pass_empty(); }
    bool done() const { return k == count; }
    void pass_empty() {
        while (k < count && at == pieces[k].size) ++k, at = 0;
    }
    void advance(std::size_t n) {
        for (std::size_t m; n > 0 && k < count; n -= m) {
            at += m = std::min(n, pieces[k].size - at);
            pass_empty();
        }
    }
    // The iovecs of the pieces still to do, at most `room` of them; a piece
    // without storage lands in `scratch`, `scratch_size` bytes at a time.
    int vectors(iovec* iov, std::size_t room, unsigned char* scratch, std::size_t scratch_size) const {
        int n = 0;
        for (std::size_t j = k, skip = at; j < count && static_cast<std::size_t>(n) < room;) {
            const Piece& p = pieces[j];
            // Bytes that nothing keeps land in the scratch, again and again.
            const std::size_t m = p.data != nullptr ? p.size - skip : std::min(p.size - skip, scratch_size);
            iov[n++] = iovec{p.data != nullptr ? p.data + skip : scratch, m};
            skip += m;
            if (skip == p.size) ++j, skip = 0;
        }
        return n;
    }
};

namespace {

// The bytes read ahead, copied into the pieces; returns how many.
std::size_t take_ahead(Unit& unit, Cursor& cursor) {
    Position& pos = unit.position;
    std::size_t got = 0;
    while (!cursor.done() && pos.ahead() != 0) {
        const Piece& p = cursor.pieces[cursor.k];
        const std::size_t m = std::min(p.size - cursor.at, pos.ahead());
        if (p.data != nullptr) std::memcpy(p.data + cursor.at, pos.buffer + pos.ahead_begin, m);
        pos.ahead_begin += m;
        got += m;
        cursor.advance(m);
    }
    if (pos.ahead() == 0) pos.drop_ahead();
    return got;
}

void seek_to(Unit& unit, Call& call, std::int64_t target) {
    const off_t at = ::lseek(unit.file.fd, static_cast<off_t>(target), SEEK_SET);
    if (at < 0) call.fail(errno);
    unit.position.offset = at;
    unit.position.drop_ahead();
}

// A FIFO opened without waiting reads an end at once while it has no
// writer, where a reader that opened it waits for one: poll waits for the
// first writer's bytes, or for its leaving.
void wait_for_a_writer(Unit& unit, Call& call) {
    pollfd p{unit.file.fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR) call.fail(errno);
    unit.file.writer_unseen = false;
}

std::size_t receive(Unit& unit, Call& call, const Piece* pieces, std::size_t count) {
    Position& pos = unit.position;
    Cursor cursor(pieces, count);
    std::size_t got = take_ahead(unit, cursor);
    while (!cursor.done()) {
        iovec iov[kPiecesAtOnce + 1];
        int n = cursor.vectors(iov, kPiecesAtOnce, pos.buffer, Position::kBuffer);
        std::size_t asked = 0;
        for (int j = 0; j < n; ++j) asked += iov[j].iov_len;
        // What follows is read ahead into the buffer, last, over any bytes
        // passed over there.
        iov[n++] = iovec{pos.buffer, Position::kBuffer};
        const ssize_t r = ::readv(unit.file.fd, iov, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) call.fail(errno);
        if (r == 0) {
            if (!unit.file.writer_unseen) break;  // the end of the file
            wait_for_a_writer(unit, call);
            continue;
        }
        unit.file.writer_unseen = false;
        pos.offset += r;
        const std::size_t into_pieces = std::min(static_cast<std::size_t>(r), asked);
        cursor.advance(into_pieces);
        got += into_pieces;
        // Bytes past the pieces of this call belong to the pieces that did not
        // fit into it, if any, or to what follows.
        pos.ahead_begin = 0;
        pos.ahead_end = static_cast<std::size_t>(r) - into_pieces;
        got += take_ahead(unit, cursor);
    }
    return got;
}

void pass_over(Unit& unit, Call& call, std::int64_t n) {
    if (n <= static_cast<std::int64_t>(unit.position.ahead()) && unit.file.kind.can_take_back())
        unit.position.ahead_begin += static_cast<std::size_t>(n);
    else  // any other file is asked to reposition, which a FIFO refuses
        seek_to(unit, call, unit.position.where() + n);
}

void send(Unit& unit, Call& call, const Piece* pieces, std::size_t count) {
    Position& pos = unit.position;
    std::size_t j = 0;
    do {
        Piece all[kPiecesAtOnce];
        std::size_t n = 0;
        if (pos.behind != 0) all[n++] = Piece{pos.buffer, pos.behind};
        while (j < count && n < kPiecesAtOnce) all[n++] = pieces[j++];
        Cursor cursor(all, n);
        while (!cursor.done()) {
            iovec iov[kPiecesAtOnce];
            const int v = cursor.vectors(iov, kPiecesAtOnce, nullptr, 0);
            const ssize_t w = ::writev(unit.file.fd, iov, v);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // What waited in the buffer is lost with the statement, as a
                // stream drops its buffer after a failed write.
                const int error = w < 0 ? errno : EIO;
                pos.behind = 0;
                call.fail(error);
            }
            pos.offset += w;
            cursor.advance(static_cast<std::size_t>(w));
        }
        pos.behind = 0;
    } while (j < count);
}

void put(Unit& unit, Call& call, const Piece* pieces, std::size_t count) {
    Position& pos = unit.position;
    std::size_t total = 0;
    for (std::size_t j = 0; j < count; ++j) total += pieces[j].size;
    if (pos.behind + total > Position::kBuffer) return send(unit, call, pieces, count);
    for (std::size_t j = 0; j < count; pos.behind += pieces[j++].size)
        if (pieces[j].size != 0) std::memcpy(pos.buffer + pos.behind, pieces[j].data, pieces[j].size);
}

}  // namespace

void move_by(Unit& unit, Call& call, std::int64_t offset) {
    const std::int64_t target = unit.position.where() + offset;
    if (unit.position.behind != 0) send(unit, call, nullptr, 0);
    seek_to(unit, call, target);
}

void change_direction(Unit& unit, Call& call) {
    if (unit.position.behind != 0) send(unit, call, nullptr, 0);
    // A FIFO cannot give back what was read ahead: it is dropped.
    if (!unit.file.kind.can_reposition()) unit.position.drop_ahead();
    if (unit.position.ahead() != 0) seek_to(unit, call, unit.position.where());
}

void cut_here(Unit& unit, Call& call) {
    change_direction(unit, call);
    const std::int64_t position = unit.position.where();
    if (unit.file.kind.is_regular()) {
        // Cut at the position whatever the size: taken before the lock, the
        // size could be that of a record another run was still writing.
        if (::ftruncate(unit.file.fd, static_cast<off_t>(position)) != 0) call.fail(errno);
    } else {
        // A device has no size of its own to compare: its end is asked.
        const off_t end = ::lseek(unit.file.fd, 0, SEEK_END);
        if (end < 0) call.fail(errno);
        if (end != position && ::ftruncate(unit.file.fd, static_cast<off_t>(position)) != 0) call.fail(errno);
        if (::lseek(unit.file.fd, static_cast<off_t>(position), SEEK_SET) < 0) call.fail(errno);
        unit.position.offset = position;
    }
    if (position == 0) unit.record_counter = 1;
    unit.truncation_pending = false;
}

int close_file(Unit& unit) {
    int error = write_all(unit.file.fd, unit.position.buffer, unit.position.behind);
    unit.position.behind = 0;
    if (::close(unit.file.fd) != 0 && error == 0) error = errno;
    if (unit.file.lock_holder >= 0 && ::close(unit.file.lock_holder) != 0 && error == 0) error = errno;
    return error;
}

// ---- Records -----------------------------------------------------------------

namespace {

constexpr std::uint32_t kContinuation = 0x80000000u;

// On a big-endian host each element of an item is reversed on its way
// between the file and the caller's storage; a little-endian host moves the
// bytes as they are.
constexpr bool kSwapped = std::endian::native == std::endian::big;

std::uint32_t decode_word(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<std::uint32_t>(b[3]) << 24;
}

void encode_word(std::uint32_t word, unsigned char* b) {
    for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(word >> (8 * k));
}

// The bytes of the items still to do that fit whole into `room` bytes.
std::int64_t whole_items_within(const Cursor& items, std::int64_t room) {
    std::int64_t taken = 0;
    for (std::size_t j = items.k; j < items.count; ++j) {
        const auto item = static_cast<std::int64_t>(items.pieces[j].size - (j == items.k ? items.at : 0));
        if (item > room - taken) break;
        taken += item;
    }
    return taken;
}

// The pieces still to do, at most `room` of them and `bytes` bytes in all;
// returns how many, and their bytes in `taken`.
std::size_t rest_of(const Cursor& items, Piece* out, std::size_t room, std::size_t bytes, std::size_t& taken) {
    std::size_t n = 0;
    taken = 0;
    for (std::size_t j = items.k; j < items.count && n < room && taken < bytes; ++j) {
        const std::size_t skip = j == items.k ? items.at : 0;
        const std::size_t m = std::min(items.pieces[j].size - skip, bytes - taken);
        out[n++] = Piece{items.pieces[j].data == nullptr ? nullptr : items.pieces[j].data + skip, m};
        taken += m;
    }
    return n;
}

}  // namespace

// The bytes of one item in file order, taken from its storage a piece at a
// time; a piece may begin or end inside an element, where a subrecord ends.
struct RecordStream::ItemBytes {
    const unsigned char* storage;
    std::int32_t size;  // element size
    std::int64_t offset = 0;

    void copy(unsigned char* out, std::int64_t n) {
        if constexpr (!kSwapped) std::memcpy(out, storage + offset, static_cast<std::size_t>(n));
        for (std::int64_t k = 0; kSwapped && k < n; ++k) {
            const std::int64_t at = offset + k;
            out[k] = storage[at - at % size + (size - 1 - at % size)];
        }
        offset += n;
    }
};

// ---- Reading -----------------------------------------------------------------

void RecordStream::take_leading_word(std::uint32_t word) {
    at_.length = static_cast<std::int64_t>(word & ~kContinuation);
    at_.continued = (word & kContinuation) != 0;
    at_.count = 0;
    at_.leading_known = true;
}

std::uint32_t RecordStream::read_word(Call& call) {
    unsigned char b[4];
    const Piece piece{b, 4};
    if (receive(*at_.unit, call, &piece, 1) != 4) call.fail(codes::end_of_file);
    return decode_word(b);
}

// The unread payload and trailing word of this subrecord, then every further
// subrecord of the record.
void RecordStream::pass_over_rest(Call& call) {
    if (at_.count == at_.length)
        read_word(call);  // its value is never examined
    else
        pass_over(*at_.unit, call, at_.length - at_.count + 4);
    while (at_.continued) {
        read_leading_word(call);
        pass_over(*at_.unit, call, at_.length + 4);
    }
}

void RecordStream::record_too_short(Call& call) {
    pass_over_rest(call);
    call.fail(codes::end_of_record);
}

// Fills the items in order, as many of them at once as the current subrecord
// holds whole: part of an item only where the record goes on, so that a
// record that ends judges its next item too long before reading it; or,
// `up_to_the_end`, as much as the record holds.
//
// Given `together`, with the leading length word of a record in a regular
// file still unread, the word and the items come in one call, on the guess
// that one subrecord holds them all; what was read past what it holds is
// given back, and the items go on from there.
void RecordStream::read_into(Call& call, Cursor& items, bool together, bool up_to_the_end) {
    Piece pieces[kPiecesAtOnce];
    std::size_t bytes = 0;
    if (together && !at_.leading_known && at_.unit->file.kind.can_take_back() && !items.done()) {
        unsigned char word[4];
        pieces[0] = Piece{word, 4};
        const std::size_t n = 1 + rest_of(items, pieces + 1, kPiecesAtOnce - 1, SIZE_MAX, bytes);
        const std::size_t got = receive(*at_.unit, call, pieces, n);
        if (got < 4) call.fail(codes::end_of_file);
        take_leading_word(decode_word(word));
        const auto payload = static_cast<std::int64_t>(got - 4);
        const std::int64_t kept = std::min(payload, at_.continued ? at_.length : whole_items_within(items, at_.length));
        if (payload > kept) move_by(*at_.unit, call, kept - payload);
        at_.count = kept;
        items.advance(static_cast<std::size_t>(kept));
    }
    while (!items.done()) {
        if (!at_.leading_known) read_leading_word(call);
        const std::int64_t available = at_.length - at_.count;
        const bool fits = static_cast<std::int64_t>(items.pieces[items.k].size - items.at) <= available;
        if (!fits && !at_.continued && !up_to_the_end) record_too_short(call);
        const std::int64_t room = !fits || at_.continued ? available : whole_items_within(items, available);
        const std::size_t n = rest_of(items, pieces, kPiecesAtOnce, static_cast<std::size_t>(room), bytes);
        if (receive(*at_.unit, call, pieces, n) != bytes) call.fail(codes::end_of_file);
        at_.count += static_cast<std::int64_t>(bytes);
        items.advance(bytes);
        if (fits) continue;
        if (!at_.continued) return;  // read to the end of the record
        // The record goes on in the next subrecord; an empty one is passed over.
        read_word(call);
        read_leading_word(call);
    }
}

void RecordStream::read(Call& call, ArrayList arrays, bool together) {
    for (const Array* next = arrays.begin(); next != arrays.end();) {
        Piece pieces[kPiecesAtOnce];
        const Array* of[kPiecesAtOnce];
        std::size_t n = 0;
        for (; next != arrays.end() && n < kPiecesAtOnce - 1; ++next) {
            if (next->count <= 0 || next->size <= 0) continue;
            of[n] = next;
            const auto bytes = static_cast<std::size_t>(std::int64_t{next->count} * next->size);
            pieces[n++] = Piece{static_cast<unsigned char*>(next->storage), bytes};
        }
        Cursor items(pieces, n);
        read_into(call, items, together, false);
        for (std::size_t j = 0; kSwapped && j < n; ++j) {
            auto* p = static_cast<unsigned char*>(of[j]->storage);
            for (std::int64_t e = 0; p != nullptr && e < of[j]->count; ++e, p += of[j]->size)
                std::reverse(p, p + of[j]->size);
        }
    }
}

std::size_t RecordStream::read_rest(Call& call, void* storage, std::size_t capacity) {
    if (!at_.leading_known) read_leading_word(call);
    const Piece piece{static_cast<unsigned char*>(storage), capacity};
    Cursor rest(&piece, 1);
    read_into(call, rest, false, true);
    return rest.done() ? capacity : rest.at;
}

void RecordStream::require(Call& call, std::int64_t bytes) {
    if (bytes <= 0) return;
    if (!at_.leading_known) read_leading_word(call);
    if (!at_.continued && bytes > at_.length - at_.count) record_too_short(call);
}

void RecordStream::end_read(Call& call) {
    if (!at_.leading_known) read_leading_word(call);
    pass_over_rest(call);
}

// ---- Writing -----------------------------------------------------------------

namespace {

// Pieces gathered for a unit's file and put there together when flushed: in
// one call of the system where they do not fit what its buffer has left.
class Gather {
public:
    Gather(Unit& unit, Call& call) : unit_(unit), call_(call) {}

    void word(std::uint32_t w) {
        if (words_used_ == 4 || n_ == kPiecesAtOnce) flush();
        encode_word(w, words_[words_used_]);
        add(words_[words_used_++], 4);
    }
    void add(const unsigned char* data, std::size_t size) {
        if (n_ == kPiecesAtOnce) flush();
        pieces_[n_++] = Piece{const_cast<unsigned char*>(data), size};
    }
    // The next n bytes of an item: straight from its storage, or, on a
    // big-endian host, through a small buffer in the file's order, each
    // piece sent before the buffer takes the next so that the item's bytes
    // reach the file within the statement, as they do on any other host.
    template <class Bytes>
    void item(Bytes& item, std::int64_t n) {
        if constexpr (!kSwapped) {
            add(item.storage + item.offset, static_cast<std::size_t>(n));
            item.offset += n;
        }
        for (std::int64_t m; kSwapped && n > 0; n -= m) {
            if (holds_chunk_) flush();
            m = std::min<std::int64_t>(n, sizeof chunk_);
            item.copy(chunk_, m);
            add(chunk_, static_cast<std::size_t>(m));
            holds_chunk_ = true;
        }
    }
    void flush() {
        (holds_chunk_ ? send : put)(unit_, call_, pieces_, n_);
        n_ = words_used_ = 0;
        holds_chunk_ = false;
    }

private:
    Unit& unit_;
    Call& call_;
    Piece pieces_[kPiecesAtOnce];
    std::size_t n_ = 0;
    unsigned char words_[4][4];
    std::size_t words_used_ = 0;
    bool holds_chunk_ = false;
    unsigned char chunk_[kSwapped ? Position::kBuffer : 1];
};

}  // namespace

// Gathered in the record buffer while they fit, else put into the file after
// the leading length word (written with the bytes so far) and the buffered
// bytes, split where a subrecord reaches the limit.
void RecordStream::write_item(Call& call, const void* storage, std::int32_t count, std::int32_t size) {
    if (count <= 0 || size <= 0) return;
    ItemBytes item{static_cast<const unsigned char*>(storage), size};
    for (std::int64_t bytes = std::int64_t{count} * size;;) {
        const std::int64_t taken = std::min(bytes, at_.limit - at_.count);
        bytes -= taken;
        at_.count += taken;
        if (bytes == 0 && at_.buffered + static_cast<std::size_t>(taken) <= sizeof buffer_) {
            item.copy(buffer_ + at_.buffered, taken);
            at_.buffered += static_cast<std::size_t>(taken);
            return;
        }
        Gather out(*at_.unit, call);
        if (!at_.leading_written) out.word(static_cast<std::uint32_t>(at_.leading_value = at_.count));
        at_.leading_written = true;
        out.add(buffer_, at_.buffered);
        at_.buffered = 0;
        out.item(item, taken);
        out.flush();
        if (bytes == 0) return;
        end_subrecord(call, true);
        at_.count = 0;
        at_.leading_written = false;
        at_.continues_earlier = true;
    }
}

void RecordStream::end_subrecord(Call& call, bool more_follows) {
    const auto length = static_cast<std::uint32_t>(at_.count);
    const std::uint32_t leading = length | (more_follows ? kContinuation : 0u);
    Gather out(*at_.unit, call);
    if (!at_.leading_written) out.word(leading);
    out.add(buffer_, at_.buffered);
    at_.buffered = 0;
    // The leading word went out before the final length was known.
    if (at_.leading_written && (at_.leading_value != at_.count || more_follows)) {
        out.flush();
        move_by(*at_.unit, call, -(at_.count + 4));
        out.word(leading);
        out.flush();
        move_by(*at_.unit, call, at_.count);
    }
    out.word(length | (at_.continues_earlier ? kContinuation : 0u));
    out.flush();
}

void RecordStream::end_write(Call& call) { end_subrecord(call, false); }

// Every length word of a record whose length is known is right when it is
// written: each subrecord, words and bytes, goes into the file at once.
void RecordStream::write(Call& call, ConstArrayList items) {
    std::int64_t rest = 0;
    for (const ConstArray& a : items) rest += a.count > 0 && a.size > 0 ? std::int64_t{a.count} * a.size : 0;
    const ConstArray* next = items.begin();
    ItemBytes item{nullptr, 1};
    std::int64_t item_left = 0;
    const std::int64_t total = rest;
    do {
        const std::int64_t length = std::min(rest, at_.limit);
        rest -= length;
        Gather out(*at_.unit, call);
        out.word(static_cast<std::uint32_t>(length) | (rest > 0 ? kContinuation : 0u));
        for (std::int64_t left = length; left > 0;) {
            for (; item_left == 0; ++next) {
                item = ItemBytes{static_cast<const unsigned char*>(next->storage), next->size};
                item_left = next->count > 0 && next->size > 0 ? std::int64_t{next->count} * next->size : 0;
            }
            const std::int64_t m = std::min(left, item_left);
            out.item(item, m);
            left -= m;
            item_left -= m;
        }
        out.word(static_cast<std::uint32_t>(length) | (rest + length < total ? kContinuation : 0u));
        out.flush();
    } while (rest > 0);
}

}  // namespace unitio::detail
