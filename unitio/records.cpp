// Read and write statements on record files: length-framed records, split
// into subrecords with continuation bits. Length words and values are
// little-endian in the file whatever the host.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

constexpr std::uint32_t kContinuation = 0x80000000u;
constexpr std::int64_t kLargestSubrecord = 2147483639;  // 2^31 - 9
constexpr std::size_t kRecordBuffer = 4096;

std::int64_t g_subrecord_limit = kLargestSubrecord;

// The transfer of the statement in progress; statements never overlap, so one
// serves all units.
struct Transfer {
    Unit* unit = nullptr;
    std::int64_t count = 0;  // payload bytes of the current subrecord so far
    // read
    std::int64_t length = 0;  // payload length of the current subrecord
    bool continued = false;   // its leading length word has the continuation bit
    // write
    std::size_t buffered = 0;
    bool leading_written = false;
    std::int64_t leading_value = 0;
    bool continues_earlier = false;
    unsigned char buffer[kRecordBuffer];
};

Transfer g_st;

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

// Reads exactly n bytes; the end of the file fails with 217.
void read_exact(void* dst, std::size_t n) {
    if (n == 0) return;
    if (std::fread(dst, 1, n, g_st.unit->stream) != n) {
        if (std::feof(g_st.unit->stream)) fail_code(217);
        fail_os(errno);
    }
}

std::uint32_t read_word() {
    unsigned char b[4];
    read_exact(b, 4);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void read_leading_word() {
    const std::uint32_t word = read_word();
    g_st.length = static_cast<std::int64_t>(word & ~kContinuation);
    g_st.continued = (word & kContinuation) != 0;
    g_st.count = 0;
}

void skip_forward(std::int64_t n) {
    if (::fseeko(g_st.unit->stream, static_cast<off_t>(n), SEEK_CUR) != 0) fail_os(errno);
}

// Passes over the rest of the record: the unread payload and trailing word
// of this subrecord, then every further subrecord of the record.
void pass_over_rest() {
    if (g_st.count == g_st.length)
        read_word();  // its value is never examined
    else
        skip_forward(g_st.length - g_st.count + 4);
    while (g_st.continued) {
        read_leading_word();
        skip_forward(g_st.length + 4);
    }
}

void write_bytes(const void* src, std::size_t n) {
    if (n != 0 && std::fwrite(src, 1, n, g_st.unit->stream) != n) fail_os(errno);
}

// Writes the next n bytes of an item straight from its storage; on a
// big-endian host through a small buffer, in file order.
void write_item_bytes(ItemBytes& item, std::int64_t n) {
    if constexpr (!kSwapped) {
        write_bytes(item.storage + item.offset, static_cast<std::size_t>(n));
        item.offset += n;
    } else {
        unsigned char piece[kRecordBuffer];
        while (n > 0) {
            const std::int64_t m = std::min<std::int64_t>(n, kRecordBuffer);
            item.copy(piece, m);
            write_bytes(piece, static_cast<std::size_t>(m));
            n -= m;
        }
    }
}

void write_word(std::uint32_t word) {
    const unsigned char b[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    write_bytes(b, 4);
}

void seek_by(std::int64_t offset) {
    if (::fseeko(g_st.unit->stream, static_cast<off_t>(offset), SEEK_CUR) != 0) fail_os(errno);
}

void end_subrecord(bool more_follows) {
    const auto length = static_cast<std::uint32_t>(g_st.count);
    const std::uint32_t leading = length | (more_follows ? kContinuation : 0u);
    const std::uint32_t trailing = length | (g_st.continues_earlier ? kContinuation : 0u);
    if (!g_st.leading_written) {
        write_word(leading);
        write_bytes(g_st.buffer, g_st.buffered);
    } else {
        write_bytes(g_st.buffer, g_st.buffered);
        // The leading word went out before the final length was known.
        if (g_st.leading_value != g_st.count || more_follows) {
            seek_by(-(g_st.count + 4));
            write_word(leading);
            seek_by(g_st.count);
        }
    }
    write_word(trailing);
    g_st.buffered = 0;
}

void begin_transfer(Unit& unit) {
    g_st.unit = &unit;
    g_st.count = 0;
    g_st.length = 0;
    g_st.continued = false;
    g_st.buffered = 0;
    g_st.leading_written = false;
    g_st.leading_value = 0;
    g_st.continues_earlier = false;
}

}  // namespace

void set_subrecord_limit(std::int64_t limit) { g_subrecord_limit = limit; }

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

namespace {

// The unit of a statement that begins: connected if need be, and fit for an
// unformatted transfer in this direction.
Unit& statement_unit(std::int32_t unit, bool writing, std::string_view op, const Place& place) {
    begin_statement(op, unit, place);
    Unit* u = find_unit(unit);
    if (u == nullptr) u = &connect_implicitly(unit, writing);
    if (u->action == (writing ? Action::read : Action::write)) fail_code(writing ? 204 : 214);
    if (u->form == Form::formatted) fail_code(215);
    return *u;
}

}  // namespace

void begin_read(const std::int32_t& unit, const Place& place) {
    constexpr std::string_view op = "unformatted read";
    Unit& u = statement_unit(unit, false, op, place);
    note_read_file(u);
    if (!u.non_seekable) u.truncation_pending = true;
    begin_transfer(u);
    u.record_counter += 1;
    read_leading_word();
}

void read_item(void* storage, const std::int32_t& count, const std::int32_t& size) {
    if (count <= 0 || size <= 0) return;
    auto* dst = static_cast<unsigned char*>(storage);
    std::int64_t wanted = static_cast<std::int64_t>(count) * size;
    for (;;) {
        const std::int64_t available = g_st.length - g_st.count;
        if (wanted <= available) {
            read_exact(dst, static_cast<std::size_t>(wanted));
            g_st.count += wanted;
            if constexpr (kSwapped) reverse_elements(static_cast<unsigned char*>(storage), count, size);
            return;
        }
        if (!g_st.continued) {
            pass_over_rest();
            fail_code(219);
        }
        // The record goes on in the next subrecord; an empty one is passed over.
        read_exact(dst, static_cast<std::size_t>(available));
        dst += available;
        wanted -= available;
        read_word();
        read_leading_word();
    }
}

void end_read() { pass_over_rest(); }

void begin_write(const std::int32_t& unit, const Place& place) {
    constexpr std::string_view op = "unformatted write";
    Unit& u = statement_unit(unit, true, op, place);
    claim_for_writing(u);
    if (u.truncation_pending) run_truncation_check(u);
    u.record_counter += 1;
    begin_transfer(u);
}

void write_item(const void* storage, const std::int32_t& count, const std::int32_t& size) {
    if (count <= 0 || size <= 0) return;
    ItemBytes item{static_cast<const unsigned char*>(storage), size};
    std::int64_t bytes = static_cast<std::int64_t>(count) * size;
    for (;;) {
        const std::int64_t taken = std::min(bytes, g_subrecord_limit - g_st.count);
        const std::int64_t left = bytes - taken;
        g_st.count += taken;
        if (left == 0 && g_st.buffered + static_cast<std::size_t>(taken) <= kRecordBuffer) {
            item.copy(g_st.buffer + g_st.buffered, taken);
            g_st.buffered += static_cast<std::size_t>(taken);
            return;
        }
        if (!g_st.leading_written) {
            write_word(static_cast<std::uint32_t>(g_st.count));
            g_st.leading_written = true;
            g_st.leading_value = g_st.count;
        }
        write_bytes(g_st.buffer, g_st.buffered);
        g_st.buffered = 0;
        write_item_bytes(item, taken);
        if (left == 0) return;
        end_subrecord(true);
        bytes = left;
        g_st.count = 0;
        g_st.leading_written = false;
        g_st.continues_earlier = true;
    }
}

void end_write() { end_subrecord(false); }

}  // namespace unitio
