// The record reader on fuzzed record files, checked against the model of the
// record rules: every input is a few statements' worth of items and a record
// file, read through a context of its own from a file held in memory, and the
// failure code, the record that a report names, the report itself and every
// byte the items receive must be what the model says. A disagreement is told
// on standard error and ends the process with abort(), which the fuzzer
// keeps as a finding.
//
// The input: byte 0 holds flags (bits 0-1: one to four statements; bit 2: a
// rewind before each statement after the first; bit 3: the items given
// together rather than one by one; bit 4: a read of the record's rest after
// the items, of up to 4 times the rest's byte; bit 5: a require of all the
// items' bytes before them); byte 1 the number of items, 0 to 19; then per
// item an element count (0 to 255) and a byte whose low bits give the size
// (1, 2, 4 or 8 bytes) and whose bit 2 gives the item no storage (its bytes
// passed over: nothing to compare, the codes and what the later items and
// the rest receive checked all the same); then the byte of the rest's
// capacity; then the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "quelbrandt/unitio.hpp"
#include "record_model.hpp"

namespace {

constexpr std::int32_t kUnit = 1;
constexpr std::string_view kSource = "fuzzed_reader";
constexpr unsigned char kUntouched = 0xA5;  // storage an item must not reach

using fuzzing::shown;
using fuzzing::Stopped;

struct Layout {
    int statements = 1;
    bool rewind_between = false;
    bool together = false;
    bool require = false;
    std::int64_t rest_capacity = -1;
    std::vector<unitio::Array> items;  // storage filled in per statement
    std::vector<bool> stored;          // whether each item has storage
    std::string_view file;
};

bool parse(const std::uint8_t* data, std::size_t size, Layout& l) {
    if (size < 2) return false;
    const std::uint8_t flags = data[0];
    l.statements = 1 + (flags & 3);
    l.rewind_between = (flags & 4) != 0;
    l.together = (flags & 8) != 0;
    l.require = (flags & 32) != 0;
    const std::size_t n = data[1] % 20u;
    std::size_t at = 2;
    if (size < at + 2 * n + 1) return false;
    for (std::size_t k = 0; k < n; ++k, at += 2) {
        l.items.push_back(unitio::Array{nullptr, data[at], std::int32_t{1} << (data[at + 1] & 3)});
        l.stored.push_back((data[at + 1] & 4) == 0);
    }
    if ((flags & 16) != 0) l.rest_capacity = 4 * std::int64_t{data[at]};
    ++at;
    l.file = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
    return true;
}

[[noreturn]] void disagree(const Layout& l, int statement, const std::string& what) {
    const auto without = static_cast<std::size_t>(std::count(l.stored.begin(), l.stored.end(), false));
    std::fprintf(
        stderr,
        "records_fuzz: statement %d of %d (%zu items, %zu without storage%s%s%s, rest %lld, file of %zu bytes): %s\n",
        statement + 1, l.statements, l.items.size(), without, l.together ? ", given together" : "",
        l.require ? ", all required first" : "", l.rewind_between ? ", rewound between" : "",
        static_cast<long long>(l.rest_capacity), l.file.size(), what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::MemoryFile memory("records_fuzz");
    Layout l;
    if (!parse(data, size, l)) return 0;
    const std::string& name = memory.hold(l.file);

    fuzzing::Hooks hooks;
    std::string& reports = hooks.reports;
    unitio::Context context(hooks.settings());
    testsupport::RecordFileModel model(l.file);

    std::vector<std::int64_t> item_bytes;
    std::int64_t required = 0;
    std::size_t storage_bytes = 0;
    for (const auto& a : l.items) {
        item_bytes.push_back(std::int64_t{a.count} * a.size);
        required += l.require ? item_bytes.back() : 0;
        storage_bytes += static_cast<std::size_t>(a.count) * static_cast<std::size_t>(a.size) + 8;
    }
    std::vector<unsigned char> storage(storage_bytes + static_cast<std::size_t>(l.rest_capacity + 8));

    const unitio::Place open_place{kSource, 0};
    context.open_old(kUnit, name, "unformatted", open_place);
    for (int s = 0; s < l.statements; ++s) {
        if (s > 0 && l.rewind_between) {
            context.rewind(kUnit, unitio::Place{kSource, 100 + s});
            model.rewind();
        }
        const auto want = model.read(item_bytes, l.rest_capacity, required);
        std::fill(storage.begin(), storage.end(), kUntouched);
        std::size_t at = 0;
        for (std::size_t k = 0; k < l.items.size(); ++k) {
            auto& a = l.items[k];
            a.storage = l.stored[k] ? storage.data() + at : nullptr;
            at += static_cast<std::size_t>(a.count) * static_cast<std::size_t>(a.size) + 8;
        }
        unsigned char* rest_storage = storage.data() + at;
        std::size_t rest_got = 0;
        reports.clear();
        bool in_require = false;
        try {
            context.begin_read(kUnit, unitio::Place{kSource, s + 1});
            in_require = l.require;
            if (l.require) context.require(required);
            in_require = false;
            if (l.together) {
                context.read_items({l.items.data(), l.items.size()});
            } else {
                for (const auto& a : l.items) context.read_item(a.storage, a.count, a.size);
            }
            if (l.rest_capacity >= 0)
                rest_got = context.read_rest(rest_storage, static_cast<std::size_t>(l.rest_capacity));
            context.end_read();
        } catch (const Stopped& f) {
            if (want.code == 0)
                disagree(
                    l, s,
                    "stopped with " + std::to_string(f.code) + " where the statement runs through; report: " + reports);
            if (f.code != want.code || f.unit != kUnit || f.operation != "unformatted read")
                disagree(l, s,
                         "stopped with " + std::to_string(f.code) + " on " + f.operation + " of unit " +
                             std::to_string(f.unit) + " where " + std::to_string(want.code) + " is due");
            if (want.by_require != in_require)
                disagree(l, s,
                         in_require ? "the require stopped where the items are due to"
                                    : "the items stopped where the require is due to");
            const std::string report =
                fuzzing::read_report(want.code, kUnit, name, want.record, unitio::Place{kSource, s + 1});
            if (reports != report) disagree(l, s, "report\n" + reports + "where\n" + report + "is due");
            return 0;
        }
        if (want.code != 0)
            disagree(l, s,
                     "ran through where " + std::to_string(want.code) + " at record " + std::to_string(want.record) +
                         " is due");
        if (!reports.empty()) disagree(l, s, "ran through with a report: " + reports);
        for (std::size_t k = 0; k < l.items.size(); ++k) {
            const auto& a = l.items[k];
            if (!l.stored[k]) continue;
            const std::size_t n = static_cast<std::size_t>(item_bytes[k]);
            const auto* got = static_cast<const unsigned char*>(a.storage);
            const std::string due = fuzzing::turned(want.items[k], a.size);
            if (std::memcmp(got, due.data(), n) != 0)
                disagree(l, s,
                         "item " + std::to_string(k + 1) + " holds " + shown({reinterpret_cast<const char*>(got), n}) +
                             " where " + shown(due) + " is due");
            for (std::size_t g = n; g < n + 8; ++g) {
                if (got[g] != kUntouched) disagree(l, s, "item " + std::to_string(k + 1) + " wrote past its storage");
            }
        }
        if (l.rest_capacity >= 0) {
            const std::string_view got(reinterpret_cast<const char*>(rest_storage), rest_got);
            if (got != want.rest)
                disagree(l, s, "the rest is " + shown(got) + " where " + shown(want.rest) + " is due");
            for (std::size_t g = rest_got; g < static_cast<std::size_t>(l.rest_capacity) + 8; ++g) {
                if (rest_storage[g] != kUntouched) disagree(l, s, "the rest wrote past what it returned");
            }
        }
    }
    context.close(kUnit, unitio::Place{kSource, 200});
    return 0;
}
