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
void read_exact(Layer& layer, void* dst, std::size_t n) {
    if (n == 0) return;
    std::FILE* stream = layer.transfer.unit->stream;
    if (std::fread(dst, 1, n, stream) != n) {
        if (std::feof(stream)) layer.fail_code(217);
        layer.fail_os(errno);
    }
}

std::uint32_t read_word(Layer& layer) {
    unsigned char b[4];
    read_exact(layer, b, 4);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void read_leading_word(Layer& layer) {
    const std::uint32_t word = read_word(layer);
    Transfer& transfer = layer.transfer;
    transfer.length = static_cast<std::int64_t>(word & ~kContinuation);
    transfer.continued = (word & kContinuation) != 0;
    transfer.count = 0;
}

void seek_by(Layer& layer, std::int64_t offset) {
    if (::fseeko(layer.transfer.unit->stream, static_cast<off_t>(offset), SEEK_CUR) != 0) layer.fail_os(errno);
}

// Passes over the rest of the record: the unread payload and trailing word
// of this subrecord, then every further subrecord of the record.
void pass_over_rest(Layer& layer) {
    Transfer& transfer = layer.transfer;
    if (transfer.count == transfer.length)
        read_word(layer);  // its value is never examined
    else
        seek_by(layer, transfer.length - transfer.count + 4);
    while (transfer.continued) {
        read_leading_word(layer);
        seek_by(layer, transfer.length + 4);
    }
}

void write_bytes(Layer& layer, const void* src, std::size_t n) {
    if (n != 0 && std::fwrite(src, 1, n, layer.transfer.unit->stream) != n) layer.fail_os(errno);
}

// Writes the next n bytes of an item straight from its storage; on a
// big-endian host through a small buffer, in file order.
void write_item_bytes(Layer& layer, ItemBytes& item, std::int64_t n) {
    if constexpr (!kSwapped) {
        write_bytes(layer, item.storage + item.offset, static_cast<std::size_t>(n));
        item.offset += n;
    } else {
        unsigned char piece[kRecordBuffer];
        while (n > 0) {
            const std::int64_t m = std::min<std::int64_t>(n, kRecordBuffer);
            item.copy(piece, m);
            write_bytes(layer, piece, static_cast<std::size_t>(m));
            n -= m;
        }
    }
}

void write_word(Layer& layer, std::uint32_t word) {
    const unsigned char b[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    write_bytes(layer, b, 4);
}

void end_subrecord(Layer& layer, bool more_follows) {
    Transfer& transfer = layer.transfer;
    const auto length = static_cast<std::uint32_t>(transfer.count);
    const std::uint32_t leading = length | (more_follows ? kContinuation : 0u);
    const std::uint32_t trailing = length | (transfer.continues_earlier ? kContinuation : 0u);
    if (!transfer.leading_written) {
        write_word(layer, leading);
        write_bytes(layer, transfer.buffer, transfer.buffered);
    } else {
        write_bytes(layer, transfer.buffer, transfer.buffered);
        // The leading word went out before the final length was known.
        if (transfer.leading_value != transfer.count || more_follows) {
            seek_by(layer, -(transfer.count + 4));
            write_word(layer, leading);
            seek_by(layer, transfer.count);
        }
    }
    write_word(layer, trailing);
    transfer.buffered = 0;
}

void begin_transfer(Layer& layer, Unit& unit) {
    Transfer& transfer = layer.transfer;
    transfer.unit = &unit;
    transfer.count = 0;
    transfer.length = 0;
    transfer.continued = false;
    transfer.buffered = 0;
    transfer.leading_written = false;
    transfer.leading_value = 0;
    transfer.continues_earlier = false;
}

// The unit of a statement that begins: connected if need be, and fit for an
// unformatted transfer in this direction.
Unit& statement_unit(Layer& layer, std::int32_t unit, bool writing, std::string_view op, const Place& place) {
    layer.begin_statement(op, unit, place);
    Unit* u = layer.find_unit(unit);
    if (u == nullptr) u = &layer.connect_implicitly(unit, writing);
    if (u->action == (writing ? Action::read : Action::write)) layer.fail_code(writing ? 204 : 214);
    if (u->form == Form::formatted) layer.fail_code(215);
    return *u;
}

}  // namespace

// A statement holds its context from its begin to its end (or to its
// failure), so statements of several threads take turns.
void begin_read(Layer& layer, std::int32_t unit, const Place& place) {
    guarded(layer, [&] {
        Unit& u = statement_unit(layer, unit, false, "unformatted read", place);
        layer.note_read_file(u);
        if (!u.non_seekable) u.truncation_pending = true;
        begin_transfer(layer, u);
        layer.hold_statement(InProgress::read);
        u.record_counter += 1;
        read_leading_word(layer);
    });
}

void read_item(Layer& layer, void* storage, std::int32_t count, std::int32_t size) {
    guarded(layer, [&] {
        layer.expect_statement(InProgress::read, "read item");
        if (count <= 0 || size <= 0) return;
        Transfer& transfer = layer.transfer;
        auto* dst = static_cast<unsigned char*>(storage);
        std::int64_t wanted = static_cast<std::int64_t>(count) * size;
        for (;;) {
            const std::int64_t available = transfer.length - transfer.count;
            if (wanted <= available) {
                read_exact(layer, dst, static_cast<std::size_t>(wanted));
                transfer.count += wanted;
                if constexpr (kSwapped) reverse_elements(static_cast<unsigned char*>(storage), count, size);
                return;
            }
            if (!transfer.continued) {
                pass_over_rest(layer);
                layer.fail_code(219);
            }
            // The record goes on in the next subrecord; an empty one is passed over.
            read_exact(layer, dst, static_cast<std::size_t>(available));
            dst += available;
            wanted -= available;
            read_word(layer);
            read_leading_word(layer);
        }
    });
}

std::size_t read_rest(Layer& layer, void* storage, std::size_t capacity) {
    return guarded(layer, [&] {
        layer.expect_statement(InProgress::read, "read item");
        Transfer& transfer = layer.transfer;
        auto* dst = static_cast<unsigned char*>(storage);
        std::size_t got = 0;
        while (got < capacity) {
            const std::int64_t available = transfer.length - transfer.count;
            if (available == 0) {
                if (!transfer.continued) break;
                // On into the next subrecord; an empty one is passed over.
                read_word(layer);
                read_leading_word(layer);
                continue;
            }
            const std::size_t n = std::min(static_cast<std::size_t>(available), capacity - got);
            read_exact(layer, dst + got, n);
            transfer.count += static_cast<std::int64_t>(n);
            got += n;
        }
        return got;
    });
}

void end_read(Layer& layer) {
    guarded(layer, [&] {
        layer.expect_statement(InProgress::read, "end read");
        pass_over_rest(layer);
        layer.end_statement();
    });
}

void begin_write(Layer& layer, std::int32_t unit, const Place& place) {
    guarded(layer, [&] {
        Unit& u = statement_unit(layer, unit, true, "unformatted write", place);
        layer.claim_for_writing(u);
        if (u.truncation_pending) layer.run_truncation_check(u);
        u.record_counter += 1;
        begin_transfer(layer, u);
        layer.hold_statement(InProgress::write);
    });
}

void write_item(Layer& layer, const void* storage, std::int32_t count, std::int32_t size) {
    guarded(layer, [&] {
        layer.expect_statement(InProgress::write, "write item");
        if (count <= 0 || size <= 0) return;
        Transfer& transfer = layer.transfer;
        const std::int64_t limit = layer.settings.subrecord_limit;
        ItemBytes item{static_cast<const unsigned char*>(storage), size};
        std::int64_t bytes = static_cast<std::int64_t>(count) * size;
        for (;;) {
            const std::int64_t taken = std::min(bytes, limit - transfer.count);
            const std::int64_t left = bytes - taken;
            transfer.count += taken;
            if (left == 0 && transfer.buffered + static_cast<std::size_t>(taken) <= kRecordBuffer) {
                item.copy(transfer.buffer + transfer.buffered, taken);
                transfer.buffered += static_cast<std::size_t>(taken);
                return;
            }
            if (!transfer.leading_written) {
                write_word(layer, static_cast<std::uint32_t>(transfer.count));
                transfer.leading_written = true;
                transfer.leading_value = transfer.count;
            }
            write_bytes(layer, transfer.buffer, transfer.buffered);
            transfer.buffered = 0;
            write_item_bytes(layer, item, taken);
            if (left == 0) return;
            end_subrecord(layer, true);
            bytes = left;
            transfer.count = 0;
            transfer.leading_written = false;
            transfer.continues_earlier = true;
        }
    });
}

void end_write(Layer& layer) {
    guarded(layer, [&] {
        layer.expect_statement(InProgress::write, "end write");
        end_subrecord(layer, false);
        layer.end_statement();
    });
}

}  // namespace unitio::detail
