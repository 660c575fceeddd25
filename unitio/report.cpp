// Failure reports composed from a failure's parts, their hand-over and the
// failure stop; notices; the allocation failure message.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context_state.hpp"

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

// Hands bytes to the report sink, or else writes them to descriptor 2.
void hand_over(const Context::Settings& settings, std::string_view bytes) {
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

// Counts the bytes of a report, or stores them where `out` points.
class Measure {
public:
    explicit Measure(char* out) : out_(out) {}

    Measure& operator<<(std::string_view s) {
        if (out_ != nullptr && !s.empty()) std::memcpy(out_ + size_, s.data(), s.size());
        size_ += s.size();
        return *this;
    }

    Measure& operator<<(std::int64_t v) {
        char digits[20];
        return *this << std::string_view(digits, format_decimal(v, digits));
    }

    /// Writes `s`, and answers where it lies in the stored bytes.
    std::string_view part(std::string_view s) {
        const std::size_t at = size_;
        *this << s;
        return out_ != nullptr ? std::string_view(out_ + at, s.size()) : s;
    }

    std::size_t size() const { return size_; }

private:
    char* out_;
    std::size_t size_ = 0;
};

// Gathers a report in pieces of 1 KiB and hands each over as it fills: for a
// report too long for the storage there is.
class PieceWriter {
public:
    explicit PieceWriter(const Context::Settings& settings) : settings_(settings) {}

    PieceWriter& operator<<(std::string_view s) {
        while (!s.empty()) {
            if (used_ == sizeof buf_) flush();
            std::size_t n = std::min(s.size(), sizeof buf_ - used_);
            std::memcpy(buf_ + used_, s.data(), n);
            used_ += n;
            s.remove_prefix(n);
        }
        return *this;
    }

    PieceWriter& operator<<(std::int64_t v) {
        char digits[20];
        return *this << std::string_view(digits, format_decimal(v, digits));
    }

    /// Writes `s`, which stays where it was.
    std::string_view part(std::string_view s) {
        *this << s;
        return s;
    }

    void flush() {
        hand_over(settings_, std::string_view(buf_, used_));
        used_ = 0;
    }

private:
    const Context::Settings& settings_;
    char buf_[kReportPiece];
    std::size_t used_ = 0;
};

// Composes the text whole into `text`: measured, then stored in the text's
// own bytes or in storage obtained for it. Where none can be had, it is
// handed over piece by piece as it is composed, the call still in progress.
template <class Compose>
void build(ReportText& text, ContextState& state, Compose&& compose) {
    Measure count(nullptr);
    compose(count);
    text.size = count.size();
    text.bytes = text.size <= sizeof text.own ? text.own : static_cast<char*>(std::malloc(text.size));
    if (text.bytes == nullptr) {
        text.bytes = text.own;
        text.size = 0;
        PieceWriter out(state.settings);
        state.call_out([&] {
            compose(out);
            out.flush();
            return 0;
        });
        return;
    }
    Measure store(text.bytes);
    compose(store);
}

// Each hand-over of a report in progress on this thread: the layer it is of,
// the failure that its stop is told, and whether the stop has been called.
struct HandOver {
    const ContextState* state;
    Failure failure;
    bool stopping;
    HandOver* outer;
};

thread_local HandOver* t_hand_overs = nullptr;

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

const char* code_text(ContextState& state, int code) {
    const int index = code - kFirstTableCode;
    if (index < 0 || index >= kTableSize) return own_code_text(code);
    const char* lang = state.lookup("LANG");
    const bool japanese = lang != nullptr && std::strcmp(lang, "japan") == 0 && code <= 254;
    const char* text = japanese ? kJapaneseTexts[index] : kTexts[index];
    return text != nullptr ? text : "";
}

constexpr Failure kStorageFailure{0, "ALLOCATE", 0, Place{}, std::nullopt, {}, "not enough memory", 0};

void report_storage(const Context::Settings& settings, std::size_t count, std::size_t size) {
    char message[96];
    const std::size_t n = format_storage_message(count, size, message);
    hand_over(settings, std::string_view(message, n));
}

}  // namespace

void* allocate(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const std::size_t bytes = count * size;
    return std::malloc(bytes != 0 ? bytes : 1);
}

std::size_t format_decimal(std::int64_t value, char (&out)[20]) {
    return static_cast<std::size_t>(std::to_chars(out, out + sizeof out, value).ptr - out);
}

std::size_t format_storage_message(std::size_t count, std::size_t size, char (&out)[96]) {
    // The product exactly: a request that overflows the size type is shown
    // as what was asked for, never as its wrapped remainder. It is written
    // in chunks of 19 digits, the most that 64 bits hold, at most three.
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
#else
    using Wide = unsigned long long;
    static_assert(sizeof(Wide) >= 2 * sizeof(std::size_t), "no type holds the product");
#endif
    constexpr std::uint64_t kChunk = 10000000000000000000u;  // 10^19
    constexpr int kChunkDigits = 19;
    Wide bytes = static_cast<Wide>(count) * static_cast<Wide>(size);
    std::uint64_t chunks[3];
    int n_chunks = 0;
    do {
        chunks[n_chunks++] = static_cast<std::uint64_t>(bytes % kChunk);
        bytes /= kChunk;
    } while (bytes != 0u);
    std::size_t n = std::string_view("0: ALLOCATE: ").copy(out, 13);
    n = static_cast<std::size_t>(std::to_chars(out + n, out + sizeof out, chunks[n_chunks - 1]).ptr - out);
    for (int k = n_chunks - 2; k >= 0; --k) {
        char digits[kChunkDigits];
        const auto used =
            static_cast<std::size_t>(std::to_chars(digits, digits + kChunkDigits, chunks[k]).ptr - digits);
        std::memset(out + n, '0', kChunkDigits - used);
        std::memcpy(out + n + (kChunkDigits - used), digits, used);
        n += kChunkDigits;
    }
    const std::string_view rest(" bytes requested; not enough memory\n");
    n += rest.copy(out + n, rest.size());
    return n;
}

ReportText::~ReportText() {
    if (bytes != own) std::free(bytes);
}

Failure ContextState::compose_report(ReportText& text, int code, const Operation& failed,
                                     const std::string_view* open_name, int system_error) {
    Failure failure{code, failed.name, failed.unit, failed.place, std::nullopt, {}, {}, system_error};
    if (code < kFirstTableCode) failure.system_error = code;
    const Unit* const unit = find_unit(failed.unit);
    if (unit != nullptr) failure.record = unit->record_counter - 1;
    const std::string_view words = code < kFirstTableCode ? std::strerror(code) : code_text(*this, code);
    build(text, *this, [&](auto& out) {
        if (code < kFirstTableCode) {
            // The first line is what perror("PGFIO/stdio") writes for this error number.
            out << std::string_view("PGFIO/stdio: ");
            failure.text = out.part(words);
            out << std::string_view("\nPGFIO-F-/");
            failure.operation = out.part(failed.name);
            out << std::string_view("/unit=") << static_cast<std::int64_t>(failed.unit)
                << std::string_view("/error code returned by host stdio - ") << static_cast<std::int64_t>(code)
                << std::string_view(".\n");
        } else {
            out << std::string_view("PGFIO-F-") << static_cast<std::int64_t>(code) << std::string_view("/");
            failure.operation = out.part(failed.name);
            out << std::string_view("/unit=") << static_cast<std::int64_t>(failed.unit) << std::string_view("/");
            failure.text = out.part(words);
            out << std::string_view(".\n");
        }
        // The file line: of the connected unit, or of the name an open was given.
        if (unit != nullptr) {
            out << std::string_view(" File name = ");
            failure.file = out.part(unit->name);
            out << std::string_view(unit->form == Form::formatted ? "    formatted, " : "    unformatted, ")
                << std::string_view("sequential access   record = ") << *failure.record << std::string_view("\n");
        } else if (open_name != nullptr) {
            out << std::string_view(" File name = ");
            failure.file = out.part(*open_name);
            out << std::string_view("\n");
        }
        out << std::string_view(" In source file ");
        failure.place.source = out.part(failed.place.source);
        out << std::string_view(", at line number ") << static_cast<std::int64_t>(failed.place.line)
            << std::string_view("\n");
    });
    return failure;
}

void ContextState::notice(std::initializer_list<std::string_view> parts) {
    ReportText text;
    build(text, *this, [&](auto& out) {
        for (const std::string_view part : parts) out << part;
    });
    const std::string_view line(text.bytes, text.size);
    if (line.empty()) return;  // handed over while composed, for want of storage
    call_out([&] {
        if (settings.notice != nullptr) {
            settings.notice(settings.data, line);
        } else {
            for (std::size_t at = 0; at < line.size(); at += kReportPiece)
                hand_over(settings, line.substr(at, kReportPiece));
        }
        return 0;
    });
}

void ContextState::abandon() {
    if (!lock.held_here()) return;
    transfer.unit = nullptr;
    lock.give_back();
}

void ContextState::deliver(ReportText& text, const Failure& failure) {
    abandon();
    for (HandOver* h = t_hand_overs; h != nullptr; h = h->outer) {
        if (h->state != this) continue;
        // Raised by a call that the sink or the stop made while this context
        // handed over a report: it does not go round again. The stop is told
        // the failure being reported, once.
        if (h->stopping || settings.stop == nullptr) ::_exit(127);
        h->stopping = true;
        settings.stop(settings.data, h->failure);
        ::_exit(127);
    }
    // A sink or a stop that throws leaves nothing behind: the hand-over is
    // no longer in progress, and the text goes with its frame.
    struct InProgress {
        HandOver here;
        explicit InProgress(HandOver given) : here(given) { t_hand_overs = &here; }
        ~InProgress() { t_hand_overs = here.outer; }
    } handing{HandOver{this, failure, false, t_hand_overs}};
    const std::string_view report(text.bytes, text.size);
    for (std::size_t at = 0; at < report.size(); at += kReportPiece)
        hand_over(settings, report.substr(at, kReportPiece));
    handing.here.stopping = true;
    if (settings.stop != nullptr) settings.stop(settings.data, failure);
    ::_exit(127);
}

void ContextState::fail(int code, const Operation& failed, const std::string_view* open_name, int system_error) {
    ReportText text;
    const Failure failure = compose_report(text, code, failed, open_name, system_error);
    deliver(text, failure);
}

void fail_storage(const Context::Settings& settings, std::size_t count, std::size_t size) {
    report_storage(settings, count, size);
    if (settings.stop != nullptr) settings.stop(settings.data, kStorageFailure);
    ::_exit(127);
}

void ContextState::fail_storage(std::size_t count, std::size_t size) {
    char message[96];
    ReportText text;
    text.size = format_storage_message(count, size, message);
    std::memcpy(text.own, message, text.size);
    deliver(text, kStorageFailure);
}

void* ContextState::obtain(std::size_t count, std::size_t size) {
    if (void* p = allocate(count, size)) return p;
    fail_storage(count, size);
}

}  // namespace unitio::detail
