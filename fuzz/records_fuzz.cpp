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
// the items, of up to 4 times byte 2 bytes); byte 1 the number of items,
// 0 to 19; then per item an element count (0 to 255) and a size (1, 2, 4 or
// 8 bytes by its low bits); then the byte of the rest's capacity; then the
// file.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quelbrandt/unitio.hpp"
#include "record_model.hpp"
#include "reports.hpp"

namespace {

constexpr std::int32_t kUnit = 1;
constexpr std::string_view kSource = "fuzzed_reader";
constexpr unsigned char kUntouched = 0xA5;  // storage an item must not reach

// What the stop was told, copied: a failure's texts end with the stop.
struct Stopped {
    int code;
    std::int32_t unit;
    std::string operation;
};

// The file of every input, in memory: one descriptor for the life of the
// process, opened by the layer under its /proc name.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("records", MFD_CLOEXEC)) {
        if (fd_ < 0) {
            std::perror("records_fuzz: memfd_create");
            std::abort();
        }
        name_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::string& hold(std::string_view bytes) {
        if (::ftruncate(fd_, 0) != 0 ||
            ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            std::perror("records_fuzz: cannot fill the file in memory");
            std::abort();
        }
        return name_;
    }

private:
    int fd_;
    std::string name_;
};

struct Layout {
    int statements = 1;
    bool rewind_between = false;
    bool together = false;
    std::int64_t rest_capacity = -1;
    std::vector<unitio::Array> items;  // storage filled in per statement
    std::string_view file;
};

bool parse(const std::uint8_t* data, std::size_t size, Layout& l) {
    if (size < 2) return false;
    const std::uint8_t flags = data[0];
    l.statements = 1 + (flags & 3);
    l.rewind_between = (flags & 4) != 0;
    l.together = (flags & 8) != 0;
    const std::size_t n = data[1] % 20u;
    std::size_t at = 2;
    if (size < at + 2 * n + 1) return false;
    for (std::size_t k = 0; k < n; ++k, at += 2)
        l.items.push_back(unitio::Array{nullptr, data[at], std::int32_t{1} << (data[at + 1] & 3)});
    if ((flags & 16) != 0) l.rest_capacity = 4 * std::int64_t{data[at]};
    ++at;
    l.file = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
    return true;
}

// The bytes of the file as an item of `size`-byte elements holds them: each
// element turned round on a big-endian host.
std::string as_stored(std::string bytes, std::int32_t size) {
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t e = 0; e + static_cast<std::size_t>(size) <= bytes.size(); e += static_cast<std::size_t>(size))
            std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(e),
                         bytes.begin() + static_cast<std::ptrdiff_t>(e) + size);
    }
    return bytes;
}

std::string expected_report(int code, std::string_view file_name, std::int64_t record, int statement) {
    const std::string heading = code == 217 ? "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n"
                                            : "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end "
                                              "of record.\n";
    return heading + testsupport::unit_file_line(file_name, static_cast<int>(record)) +
           testsupport::place_line(statement + 1, kSource);
}

[[noreturn]] void disagree(const Layout& l, int statement, const std::string& what) {
    std::fprintf(stderr, "records_fuzz: statement %d of %d (%zu items%s%s, rest %lld, file of %zu bytes): %s\n",
                 statement + 1, l.statements, l.items.size(), l.together ? ", given together" : "",
                 l.rewind_between ? ", rewound between" : "", static_cast<long long>(l.rest_capacity), l.file.size(),
                 what.c_str());
    std::abort();
}

std::string shown(std::string_view bytes) {
    std::string s;
    char b[4];
    for (std::size_t k = 0; k < bytes.size() && k < 64; ++k) {
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(bytes[k]));
        s += b;
    }
    if (bytes.size() > 64) s += "...";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile memory;
    Layout l;
    if (!parse(data, size, l)) return 0;
    const std::string& name = memory.hold(l.file);

    std::string reports;
    unitio::Context::Settings settings;
    settings.data = &reports;
    settings.report = [](void* d, std::string_view bytes) { static_cast<std::string*>(d)->append(bytes); };
    settings.stop = [](void*, const unitio::Failure& f) { throw Stopped{f.code, f.unit, std::string(f.operation)}; };
    settings.environment = [](void*, const char*) -> const char* { return nullptr; };
    unitio::Context context(settings);
    testsupport::RecordFileModel model(l.file);

    std::vector<std::int64_t> item_bytes;
    std::size_t storage_bytes = 0;
    for (const auto& a : l.items) {
        item_bytes.push_back(std::int64_t{a.count} * a.size);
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
        const auto want = model.read(item_bytes, l.rest_capacity);
        std::fill(storage.begin(), storage.end(), kUntouched);
        std::size_t at = 0;
        for (auto& a : l.items) {
            a.storage = storage.data() + at;
            at += static_cast<std::size_t>(a.count) * static_cast<std::size_t>(a.size) + 8;
        }
        unsigned char* rest_storage = storage.data() + at;
        std::size_t rest_got = 0;
        reports.clear();
        try {
            context.begin_read(kUnit, unitio::Place{kSource, s + 1});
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
            const std::string report = expected_report(want.code, name, want.record, s);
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
            const std::size_t n = static_cast<std::size_t>(item_bytes[k]);
            const auto* got = static_cast<const unsigned char*>(a.storage);
            const std::string due = as_stored(want.items[k], a.size);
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
