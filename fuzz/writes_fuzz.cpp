// The record writer on fuzzed records, checked against a plain model of the
// record format. Each input is a few records of items, among them items that
// cross the 4096-byte record buffer, written in a context whose subrecord
// limit the input gives, to two files in memory: each record to one of them
// by a whole statement (write) and to the other an item at a time
// (begin_write, write_item, end_write). Both files must hold exactly the
// model's bytes: each record split into subrecords of the limit and a last
// one with the rest, the leading word of every subrecord but the last and
// the trailing word of every subrecord but the first with the continuation
// bit. Read back through the layer, after a rewind of each unit, with
// read_items of the same sizes, and through the model of the record rules
// (record_model.hpp), every record gives the bytes written, and a read past
// the last one fails with 217. With its flag, the input then has each unit
// rewound, k records read and one more written, which must become the file's
// last. A disagreement is told on standard error and ends the process with
// abort(), which the fuzzer keeps as a finding.
//
// The input: byte 0 holds flags (bits 0-1: one to four records; bit 2: no
// limit but the layer's largest subrecord; bit 3: the rewrite after k
// records); bytes 1-2 the limit less one, 16 bits little-endian; byte 3 k,
// modulo the records + 1; then per record a byte with its number of items
// (bits 0-2) and the way of the first file (bit 3: an item at a time, else
// the whole statement; the second file the other way), and per item a 16-bit
// word (the element count in its low 13 bits, the size, 1, 2, 4 or 8 bytes,
// by bits 13-14) and a byte that picks its bytes. A limit below a hundredth
// of the longest record is raised to that, so that no record has more than a
// hundred subrecords.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "harness.hpp"
#include "quelbrandt/unitio.hpp"
#include "record_model.hpp"

namespace {

using fuzzing::shown;
using fuzzing::Stopped;
using testsupport::le32;

constexpr std::string_view kSource = "fuzzed_writer";
constexpr std::int64_t kLargestSubrecord = 2147483639;
constexpr std::uint32_t kContinuation = 0x80000000u;
constexpr std::int32_t kFirst = 10, kSecond = 11;  // the units of the two files
constexpr unsigned char kUntouched = 0xA5;         // storage a read must not reach

struct Item {
    std::string storage;  // its bytes, as the caller holds them
    std::int32_t count, size;
};
struct Record {
    std::vector<Item> items;
    bool first_by_items = false;  // the first file has it an item at a time, the second by the whole statement
};

struct Layout {
    std::int64_t limit = kLargestSubrecord;
    std::vector<Record> records;
    bool rewrite = false;
    std::size_t kept = 0;  // records read before the rewrite
};

// Pseudo-random bytes, from which each item takes its own: as many as the
// largest item, from any of the offsets that an input's byte gives.
const std::string& noise() {
    static const std::string bytes = [] {
        std::string b(4099u * 255u + 8u * 0x1FFFu, '\0');
        std::uint32_t x = 0x9E3779B9u;
        for (char& c : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x >> 24);
        }
        return b;
    }();
    return bytes;
}

Layout parse(const std::uint8_t* data, std::size_t size) {
    fuzzing::InputReader in(data, size);
    Layout l;
    const std::uint8_t flags = in.byte();
    const std::int64_t limit = 1 + std::int64_t{in.word16()};
    const std::uint8_t kept = in.byte();
    l.records.resize(1 + (flags & 3u));
    std::int64_t longest = 0;
    for (Record& r : l.records) {
        std::int64_t bytes = 0;
        const std::uint8_t items = in.byte();
        r.first_by_items = (items & 8) != 0;
        for (int n = items & 7; n > 0; --n) {
            const std::uint32_t word = in.word16();
            const std::size_t from = 4099u * in.byte();
            Item item{{}, static_cast<std::int32_t>(word & 0x1FFFu), std::int32_t{1} << ((word >> 13) & 3u)};
            item.storage =
                noise().substr(from, static_cast<std::size_t>(item.count) * static_cast<std::size_t>(item.size));
            bytes += static_cast<std::int64_t>(item.storage.size());
            r.items.push_back(std::move(item));
        }
        longest = std::max(longest, bytes);
    }
    l.limit = (flags & 4) != 0 ? kLargestSubrecord : std::max(limit, (longest + 99) / 100);
    l.rewrite = (flags & 8) != 0;
    l.kept = kept % (l.records.size() + 1);
    return l;
}

// The record as the file holds it: its payload in subrecords of at most the
// limit, each between its length words.
std::string framed(const Record& record, std::int64_t limit) {
    std::string payload;
    for (const Item& item : record.items) payload += fuzzing::turned(item.storage, item.size);
    std::string out;
    const auto most = static_cast<std::size_t>(limit);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(most, payload.size() - at);
        const bool more = at + n < payload.size();
        const bool continues = at > 0;
        out += le32(static_cast<std::uint32_t>(n) | (more ? kContinuation : 0u));
        out.append(payload, at, n);
        out += le32(static_cast<std::uint32_t>(n) | (continues ? kContinuation : 0u));
        at += n;
    } while (at < payload.size());
    return out;
}

std::string told(const Layout& l) {
    std::string s = std::to_string(l.records.size()) + " records (";
    for (std::size_t r = 0; r < l.records.size(); ++r) {
        const Record& record = l.records[r];
        s += r > 0 ? "; " : "";
        s += record.first_by_items ? "first file by items: " : "";
        for (std::size_t k = 0; k < record.items.size(); ++k)
            s += (k > 0 ? ", " : "") + std::to_string(record.items[k].count) + " x " +
                 std::to_string(record.items[k].size);
    }
    s += "), subrecords of at most " + std::to_string(l.limit);
    if (l.rewrite) s += ", rewritten after " + std::to_string(l.kept);
    return s;
}

[[noreturn]] void disagree(const Layout& l, const std::string& what) {
    std::fprintf(stderr, "writes_fuzz: %s: %s\n", told(l).c_str(), what.c_str());
    std::abort();
}

std::string unit_name(std::int32_t unit) { return unit == kFirst ? "the first file" : "the second file"; }

void write(unitio::Context& io, std::int32_t unit, const Record& record, int line) {
    const unitio::Place place{kSource, line};
    if (record.first_by_items != (unit == kFirst)) {
        std::vector<unitio::ConstArray> items;
        for (const Item& item : record.items)
            items.push_back(unitio::ConstArray{item.storage.data(), item.count, item.size});
        io.write(unit, {items.data(), items.size()}, place);
    } else {
        io.begin_write(unit, place);
        for (const Item& item : record.items) io.write_item(item.storage.data(), item.count, item.size);
        io.end_write();
    }
}

// One record read back through the layer: each item's storage must hold the
// bytes written and nothing past them.
void read_back(const Layout& l, unitio::Context& io, std::int32_t unit, const Record& record, std::size_t r) {
    std::vector<std::vector<unsigned char>> storage;
    std::vector<unitio::Array> items;
    const std::vector<Item>& written = record.items;
    for (const Item& item : written) storage.emplace_back(item.storage.size() + 8, kUntouched);
    for (std::size_t k = 0; k < written.size(); ++k)
        items.push_back(unitio::Array{storage[k].data(), written[k].count, written[k].size});
    io.begin_read(unit, unitio::Place{kSource, 200 + static_cast<int>(r)});
    io.read_items({items.data(), items.size()});
    io.end_read();
    for (std::size_t k = 0; k < written.size(); ++k) {
        const std::string_view got(reinterpret_cast<const char*>(storage[k].data()), written[k].storage.size());
        if (got != written[k].storage)
            disagree(l, "read back from " + unit_name(unit) + ", item " + std::to_string(k + 1) + " of record " +
                            std::to_string(r + 1) + " holds " + shown(got) + " where " + shown(written[k].storage) +
                            " was written");
        if (std::any_of(storage[k].end() - 8, storage[k].end(), [](unsigned char c) { return c != kUntouched; }))
            disagree(l, "read back from " + unit_name(unit) + ", item " + std::to_string(k + 1) + " of record " +
                            std::to_string(r + 1) + " wrote past its storage");
    }
}

std::vector<std::int64_t> sizes_of(const Record& record) {
    std::vector<std::int64_t> sizes;
    for (const Item& item : record.items) sizes.push_back(static_cast<std::int64_t>(item.storage.size()));
    return sizes;
}

void check_file(const Layout& l, const fuzzing::MemoryFile& file, std::int32_t unit, const std::string& due,
                const char* when) {
    const std::string got = file.bytes();
    if (got == due) return;
    std::size_t at = 0;
    while (at < got.size() && at < due.size() && got[at] == due[at]) ++at;
    disagree(l, unit_name(unit) + std::string(when) + " holds " + std::to_string(got.size()) + " bytes where " +
                    std::to_string(due.size()) + " are due, the first difference at byte " + std::to_string(at) + ": " +
                    shown(std::string_view(got).substr(std::min(at, got.size()))) + " where " +
                    shown(std::string_view(due).substr(at)) + " is due");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::MemoryFile first("writes_fuzz"), second("writes_fuzz");
    const Layout l = parse(data, size);
    // Bytes that the first write statement must cut.
    first.hold("not a record");
    second.hold("not a record");

    fuzzing::Hooks hooks;
    unitio::Context::Settings settings = hooks.settings();
    settings.subrecord_limit = l.limit;
    unitio::Context io(settings);
    const struct {
        std::int32_t unit;
        const fuzzing::MemoryFile& file;
    } files[] = {{kFirst, first}, {kSecond, second}};

    std::string due;
    for (const Record& r : l.records) due += framed(r, l.limit);
    std::string stage = "writing";
    try {
        for (const auto& w : files) io.assign(w.unit, w.file.name(), unitio::Place{kSource, 1});
        for (std::size_t r = 0; r < l.records.size(); ++r)
            for (const auto& w : files) write(io, w.unit, l.records[r], 100 + static_cast<int>(r));
        // A rewind sends what waits in the unit's buffer.
        for (const auto& w : files) io.rewind(w.unit, unitio::Place{kSource, 2});
        for (const auto& w : files) check_file(l, w.file, w.unit, due, "");

        testsupport::RecordFileModel model(due);
        for (std::size_t r = 0; r < l.records.size(); ++r) {
            const auto got = model.read(sizes_of(l.records[r]));
            for (std::size_t k = 0; got.code == 0 && k < got.items.size(); ++k)
                if (got.items[k] != fuzzing::turned(l.records[r].items[k].storage, l.records[r].items[k].size))
                    disagree(l, "the record model reads other bytes from item " + std::to_string(k + 1) +
                                    " of record " + std::to_string(r + 1));
            if (got.code != 0)
                disagree(
                    l, "the record model reads record " + std::to_string(r + 1) + " with " + std::to_string(got.code));
        }
        const auto past = model.read({});
        if (past.code != 217) disagree(l, "the record model reads past the last record without 217");

        const unitio::Place past_place{kSource, 300};
        for (const auto& w : files) {
            stage = "reading back from " + unit_name(w.unit);
            for (std::size_t r = 0; r < l.records.size(); ++r) read_back(l, io, w.unit, l.records[r], r);
            hooks.reports.clear();
            try {
                io.begin_read(w.unit, past_place);
                io.end_read();
                disagree(l, "a read past the last record of " + unit_name(w.unit) + " went through");
            } catch (const Stopped& f) {
                const std::string report = fuzzing::read_report(217, w.unit, w.file.name(), past.record, past_place);
                if (f.code != 217 || f.unit != w.unit || hooks.reports != report)
                    disagree(l, "a read past the last record of " + unit_name(w.unit) + " stopped with " +
                                    std::to_string(f.code) + ", report\n" + hooks.reports + "where\n" + report +
                                    "is due");
            }
        }

        if (l.rewrite) {
            stage = "rewriting";
            const Record& last = l.records.back();
            std::string kept;
            for (std::size_t r = 0; r < l.kept; ++r) kept += framed(l.records[r], l.limit);
            for (const auto& w : files) {
                io.rewind(w.unit, unitio::Place{kSource, 3});
                for (std::size_t r = 0; r < l.kept; ++r) read_back(l, io, w.unit, l.records[r], r);
                write(io, w.unit, last, 400);
                io.rewind(w.unit, unitio::Place{kSource, 4});
                check_file(l, w.file, w.unit, kept + framed(last, l.limit), " after the rewrite");
            }
        }
        for (const auto& w : files) io.close(w.unit, unitio::Place{kSource, 5});
    } catch (const Stopped& f) {
        disagree(l, stage + ": stopped with " + std::to_string(f.code) + " on " + f.operation + " of unit " +
                        std::to_string(f.unit) + "; report\n" + hooks.reports);
    }
    return 0;
}
