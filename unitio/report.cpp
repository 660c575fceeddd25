// Failure reports, the failure stop and the allocation failure message.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

constexpr int kFirstTableCode = 200;
constexpr int kTableSize = 57;  // codes 200 to 256

// English texts, indexed by code - 200; only the codes this layer raises.
constexpr const char* kTexts[kTableSize] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "illegal use of a read-only file",  // 204
    nullptr,
    nullptr,
    "file is already connected to another unit",  // 207
    nullptr,
    "'OLD' specified for file which does not exist",  // 209
    nullptr,
    "invalid file name",    // 211
    "invalid unit number",  // 212
    nullptr,
    "READ not allowed for write-only file",  // 214
    "formatted/unformatted file conflict",   // 215
    nullptr,
    "attempt to read past end of file",  // 217
    nullptr,
    "attempt to read/write past end of record",  // 219
};

// The same texts in Japanese, as EUC-JP bytes, used when LANG is "japan".
constexpr const char* kJapaneseTexts[kTableSize] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    // 204
    "\xc6\xc9\xa4\xdf\xb9\xfe\xa4\xdf\xb8\xa2\xa4\xc0\xa4\xb1\xa4\xce\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb"
    "\xa4\xce\xbb\xc8\xcd\xd1\xa4\xac\xc9\xd4\xc5\xf6\xa4\xc7\xa4\xb9",
    nullptr,
    nullptr,
    // 207
    "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xcf\xb4\xfb\xa4\xcb\xc2\xbe\xa4\xce\xc1\xf5\xc3\xd6\xa4\xc8"
    "\xc0\xdc\xc2\xb3\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9",
    nullptr,
    // 209
    "\xc2\xb8\xba\xdf\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xca\xa4\xa4\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xcb"
    "\xc2\xd0\xa4\xb7\xa4\xc6'OLD'\xa4\xf2\xbb\xd8\xc4\xea\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9",
    nullptr,
    // 211
    "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xcc\xbe\xa4\xac\xc9\xd4\xc5\xf6\xa4\xc7\xa4\xb9",
    // 212
    "\xc1\xf5\xc3\xd6\xc8\xd6\xb9\xe6\xa4\xac\xc9\xd4\xc5\xf6\xa4\xc7\xa4\xb9",
    nullptr,
    // 214
    "\xa3\xfa\xa3\xfa\xa3\xfa",
    // 215
    "\xbd\xf1\xbc\xb0\xc9\xd5\xa4\xad\xa1\xbf\xbd\xf1\xbc\xb0\xa4\xca\xa4\xb7\xa5\xd5\xa5\xa1\xa5\xa4"
    "\xa5\xeb\xa4\xac\xcc\xb7\xbd\xe2\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9",
    nullptr,
    // 217
    "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xce\xbd\xaa\xa4\xef\xa4\xea\xa4\xf2\xb1\xdb\xa4\xa8\xa4\xc6"
    "\xc6\xfe\xce\xcf\xa4\xb7\xa4\xe8\xa4\xa6\xa4\xc8\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9",
    nullptr,
    // 219
    "\xa5\xec\xa5\xb3\xa1\xbc\xa5\xc9\xa4\xce\xbd\xaa\xa4\xef\xa4\xea\xa4\xf2\xb1\xdb\xa4\xa8\xa4\xc6"
    "\xc6\xfe\xbd\xd0\xce\xcf\xa4\xb7\xa4\xe8\xa4\xa6\xa4\xc8\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9",
};

// Gathers the report in a small buffer and hands it over in one piece (by
// default one write to standard error's descriptor), so a report normally
// leaves whole and needs no memory.
class ReportWriter {
public:
    explicit ReportWriter(const Context::Settings& settings) : settings_(settings) {}

    ReportWriter& operator<<(std::string_view s) {
        while (!s.empty()) {
            if (used_ == sizeof buf_) flush();
            std::size_t n = std::min(s.size(), sizeof buf_ - used_);
            std::memcpy(buf_ + used_, s.data(), n);
            used_ += n;
            s.remove_prefix(n);
        }
        return *this;
    }

    ReportWriter& operator<<(std::int64_t v) {
        char digits[20];
        return *this << std::string_view(digits, format_decimal(v, digits));
    }

    void flush() {
        hand_over(settings_, std::string_view(buf_, used_));
        used_ = 0;
    }

    static void hand_over(const Context::Settings& settings, std::string_view bytes) {
        if (settings.report != nullptr) {
            settings.report(settings.data, bytes);
            return;
        }
        while (!bytes.empty()) {
            const ssize_t written = ::write(2, bytes.data(), bytes.size());
            if (written <= 0) break;  // nowhere left to report to
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    const Context::Settings& settings_;
    char buf_[1024];
    std::size_t used_ = 0;
};

// The texts of this layer's own codes, which no other table gives.
const char* own_code_text(int code) {
    switch (code) {
        case kOutputIsInput:
            return "output file is the same file as an input file";
        case kOutputIsStandardOutput:
            return "output file is the same file as standard output";
        case kOutputIsStandardError:
            return "output file is the same file as standard error";
        case kOutOfOrder:
            return "statement called out of order";
        default:
            return "";
    }
}

const char* code_text(const Layer& layer, int code) {
    const int index = code - kFirstTableCode;
    if (index < 0 || index >= kTableSize) return own_code_text(code);
    const char* lang = layer.lookup("LANG");
    const bool japanese = lang != nullptr && std::strcmp(lang, "japan") == 0 && code <= 254;
    const char* text = japanese ? kJapaneseTexts[index] : kTexts[index];
    return text != nullptr ? text : "";
}

// Heading is written by the caller; this adds the file line and the place line.
void finish_report(Layer& layer, ReportWriter& out, const Statement& failed, const std::string_view* open_name) {
    if (const Unit* unit = layer.find_unit(failed.unit)) {
        out << std::string_view(" File name = ") << std::string_view(unit->name)
            << std::string_view(unit->form == Form::formatted ? "    formatted, " : "    unformatted, ")
            << std::string_view("sequential access  ") << std::string_view(" record = ") << (unit->record_counter - 1)
            << std::string_view("\n");
    } else if (open_name != nullptr) {
        out << std::string_view(" File name = ") << *open_name << std::string_view("\n");
    }
    out << std::string_view(" In source file ") << failed.place.source << std::string_view(", at line number ")
        << static_cast<std::int64_t>(failed.place.line) << std::string_view("\n");
    out.flush();
}

Failure failure_of(int code, const Statement& failed) {
    return Failure{code, failed.operation, failed.unit, failed.place};
}

constexpr Failure kStorageFailure{0, "ALLOCATE", 0, Place{}};

void report_storage(const Context::Settings& settings, std::size_t count, std::size_t size) {
    char message[96];
    const std::size_t n = format_storage_message(count, size, message);
    ReportWriter::hand_over(settings, std::string_view(message, n));
}

}  // namespace

void* allocate(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const std::size_t bytes = count * size;
    return std::malloc(bytes != 0 ? bytes : 1);
}

std::size_t format_decimal(std::int64_t value, char (&out)[20]) {
    char reversed[20];
    std::size_t nd = 0;
    // The magnitude as unsigned, so that the most negative value needs no special case.
    std::uint64_t magnitude = value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        reversed[nd++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0u);
    std::size_t n = 0;
    if (value < 0) out[n++] = '-';
    while (nd != 0) out[n++] = reversed[--nd];
    return n;
}

std::size_t format_storage_message(std::size_t count, std::size_t size, char (&out)[96]) {
    // The product exactly: a request that overflows the size type is shown
    // as what was asked for, never as its wrapped remainder.
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
#else
    using Wide = unsigned long long;
    static_assert(sizeof(Wide) >= 2 * sizeof(std::size_t), "no type holds the product");
#endif
    Wide bytes = static_cast<Wide>(count) * static_cast<Wide>(size);
    char reversed[48];
    std::size_t nd = 0;
    do {
        reversed[nd++] = static_cast<char>('0' + static_cast<unsigned>(bytes % 10u));
        bytes /= 10u;
    } while (bytes != 0u);
    std::size_t n = 0;
    for (char c : std::string_view("0: ALLOCATE: ")) out[n++] = c;
    while (nd != 0) out[n++] = reversed[--nd];
    for (char c : std::string_view(" bytes requested; not enough memory\n")) out[n++] = c;
    return n;
}

void Layer::report_code(int code, const Statement& failed, const std::string_view* open_name) {
    ReportWriter out(settings);
    out << std::string_view("PGFIO-F-") << static_cast<std::int64_t>(code) << std::string_view("/") << failed.operation
        << std::string_view("/unit=") << static_cast<std::int64_t>(failed.unit) << std::string_view("/")
        << std::string_view(code_text(*this, code)) << std::string_view(".\n");
    finish_report(*this, out, failed, open_name);
}

void Layer::report_os(int error_number, const Statement& failed, const std::string_view* open_name) {
    ReportWriter out(settings);
    // The first line is what perror("PGFIO/stdio") writes for this error number.
    out << std::string_view("PGFIO/stdio: ") << std::string_view(std::strerror(error_number)) << std::string_view("\n");
    out << std::string_view("PGFIO-F-/") << failed.operation << std::string_view("/unit=")
        << static_cast<std::int64_t>(failed.unit) << std::string_view("/error code returned by host stdio - ")
        << static_cast<std::int64_t>(error_number) << std::string_view(".\n");
    finish_report(*this, out, failed, open_name);
}

void Layer::notice(std::initializer_list<std::string_view> parts) {
    if (settings.notice == nullptr) {
        ReportWriter out(settings);
        for (const std::string_view part : parts) out << part;
        out.flush();
        return;
    }
    // The notice hook takes the line whole; a name too long for the small
    // buffer is rare enough to be worth an allocation.
    std::size_t length = 0;
    for (const std::string_view part : parts) length += part.size();
    char small[512];
    char* line = length <= sizeof small ? small : static_cast<char*>(obtain(length, 1));
    std::size_t at = 0;
    for (const std::string_view part : parts) {
        std::memcpy(line + at, part.data(), part.size());
        at += part.size();
    }
    settings.notice(settings.data, std::string_view(line, length));
    if (line != small) std::free(line);
}

void Layer::fail_code(int code, const std::string_view* open_name) {
    report_code(code, current, open_name);
    stop(failure_of(code, current));
}

void Layer::fail_code(int code, const Statement& failed) {
    report_code(code, failed, nullptr);
    stop(failure_of(code, failed));
}

void Layer::fail_os(int error_number, const std::string_view* open_name) {
    report_os(error_number, current, open_name);
    stop(failure_of(error_number, current));
}

void Layer::fail_os(int error_number, const Statement& failed) {
    report_os(error_number, failed, nullptr);
    stop(failure_of(error_number, failed));
}

void fail_storage(const Context::Settings& settings, std::size_t count, std::size_t size) {
    report_storage(settings, count, size);
    if (settings.stop != nullptr) settings.stop(settings.data, kStorageFailure);
    ::_exit(127);
}

void Layer::fail_storage(std::size_t count, std::size_t size) {
    report_storage(settings, count, size);
    stop(kStorageFailure);
}

void Layer::stop(const Failure& failure) {
    in_progress = InProgress::none;
    transfer.unit = nullptr;
    if (lock.held_here()) lock.release();
    if (settings.stop != nullptr) settings.stop(settings.data, failure);
    ::_exit(127);
}

void* Layer::obtain(std::size_t count, std::size_t size) {
    if (void* p = allocate(count, size)) return p;
    fail_storage(count, size);
}

}  // namespace unitio::detail

namespace unitio {

void* obtain_storage(std::size_t count, std::size_t size) {
    if (void* p = detail::allocate(count, size)) return p;
    // What the process's context answers, without making the context: the
    // default settings report on descriptor 2 and end with status 127.
    detail::fail_storage(Context::Settings{}, count, size);
}

}  // namespace unitio
