// Read and write statements on record files: length-framed records, split
// into subrecords with continuation bits.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

constexpr std::uint32_t kContinuation = 0x80000000u;
constexpr std::int64_t kLargestSubrecord = 2147483639;  // 2^31 - 9
constexpr std::size_t kRecordBuffer = 4096;

std::int64_t g_subrecord_limit = kLargestSubrecord;

// The statement in progress; statements never overlap, so one serves all units.
struct Statement {
    Unit* unit = nullptr;
    std::string_view operation;
    Place place{};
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

Statement g_st;

[[noreturn]] void fail(int code) { fail_code(code, g_st.operation, g_st.unit->number, g_st.place); }
[[noreturn]] void fail_system(int error_number) {
    fail_os(error_number, g_st.operation, g_st.unit->number, g_st.place);
}

// Reads exactly n bytes; the end of the file fails with 217.
void read_exact(void* dst, std::size_t n) {
    if (n == 0) return;
    if (std::fread(dst, 1, n, g_st.unit->stream) != n) {
        if (std::feof(g_st.unit->stream)) fail(217);
        fail_system(errno);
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
    if (::fseeko(g_st.unit->stream, static_cast<off_t>(n), SEEK_CUR) != 0) fail_system(errno);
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
    if (n != 0 && std::fwrite(src, 1, n, g_st.unit->stream) != n) fail_system(errno);
}

void write_word(std::uint32_t word) {
    const unsigned char b[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    write_bytes(b, 4);
}

void seek_by(std::int64_t offset) {
    if (::fseeko(g_st.unit->stream, static_cast<off_t>(offset), SEEK_CUR) != 0) fail_system(errno);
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

void begin_statement(Unit& unit, std::string_view operation, const Place& place) {
    g_st.unit = &unit;
    g_st.operation = operation;
    g_st.place = place;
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
    note_statement(op, unit, place);
    Unit* u = find_unit(unit);
    if (u == nullptr) u = &connect_implicitly(unit, writing, op, place);
    if (u->action == (writing ? Action::read : Action::write)) fail_code(writing ? 204 : 214, op, unit, place);
    if (u->form == Form::formatted) fail_code(215, op, unit, place);
    return *u;
}

}  // namespace

void begin_read(const std::int32_t& unit, const Place& place) {
    constexpr std::string_view op = "unformatted read";
    Unit& u = statement_unit(unit, false, op, place);
    if (!u.non_seekable) u.truncation_pending = true;
    begin_statement(u, op, place);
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
            return;
        }
        if (!g_st.continued) {
            pass_over_rest();
            fail(219);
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
    if (u.truncation_pending) run_truncation_check(u, op, place);
    u.record_counter += 1;
    begin_statement(u, op, place);
}

void write_item(const void* storage, const std::int32_t& count, const std::int32_t& size) {
    if (count <= 0 || size <= 0) return;
    const auto* src = static_cast<const unsigned char*>(storage);
    std::int64_t bytes = static_cast<std::int64_t>(count) * size;
    for (;;) {
        const std::int64_t taken = std::min(bytes, g_subrecord_limit - g_st.count);
        const std::int64_t left = bytes - taken;
        g_st.count += taken;
        if (left == 0 && g_st.buffered + static_cast<std::size_t>(taken) <= kRecordBuffer) {
            std::memcpy(g_st.buffer + g_st.buffered, src, static_cast<std::size_t>(taken));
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
        write_bytes(src, static_cast<std::size_t>(taken));
        if (left == 0) return;
        end_subrecord(true);
        src += taken;
        bytes = left;
        g_st.count = 0;
        g_st.leading_written = false;
        g_st.continues_earlier = true;
    }
}

void end_write() { end_subrecord(false); }

}  // namespace unitio
