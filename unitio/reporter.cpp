// Failure reports composed from a failure's parts, their hand-over and the
// failure stop; notices; the allocation failure message; the code table's
// public list.
#include "reporter.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codes.hpp"

namespace unitio {

lines::List<FailureCode> failure_codes() noexcept { return codes::kTable; }

namespace detail {

namespace {

// Writes a text three ways: counting its bytes (no storage), storing them
// at `out`, or, with a sink (where no storage could be had for a long text),
// gathering them at `out` and handing them over 1 KiB at a time.
class Writer {
public:
    explicit Writer(char* out, const PieceSink* sink = nullptr) : out_(out), sink_(sink) {}

    Writer& operator<<(std::string_view s) {
        size_ += s.size();
        while (out_ != nullptr && !s.empty()) {
            const std::size_t n = sink_ != nullptr ? std::min(s.size(), kReportPiece - used_) : s.size();
            std::memcpy(out_ + used_, s.data(), n);
            used_ += n;
            s.remove_prefix(n);
            if (used_ == kReportPiece && sink_ != nullptr) flush();
        }
        return *this;
    }
    Writer& operator<<(std::int64_t v) {
        char digits[20];
        return *this << std::string_view(digits,
                                         static_cast<std::size_t>(std::to_chars(digits, digits + 20, v).ptr - digits));
    }
    /// Writes `s`, and answers where it lies in the stored bytes.
    std::string_view part(std::string_view s) {
        const std::size_t at = used_;
        *this << s;
        return out_ != nullptr && sink_ == nullptr ? std::string_view(out_ + at, s.size()) : s;
    }
    std::size_t size() const { return size_; }
    void flush() {
        if (sink_ != nullptr && used_ != 0) sink_->take(sink_->data, std::string_view(out_, used_));
        used_ = 0;
    }

private:
    char* out_;
    const PieceSink* sink_;
    std::size_t size_ = 0;  // written in all
    std::size_t used_ = 0;  // at `out`
};

// Composes the text whole into `text`: measured, then stored in the text's
// own bytes or in storage obtained for it. Where none can be had, it goes to
// `pieces` piece by piece as it is composed.
template <class Compose>
void build(ReportText& text, const PieceSink& pieces, Compose&& compose) {
    Writer count(nullptr);
    compose(count);
    text.size = count.size();
    text.bytes = text.size <= sizeof text.own ? text.own : static_cast<char*>(std::malloc(text.size));
    const bool whole = text.bytes != nullptr;
    if (!whole) text.bytes = text.own, text.size = 0;
    Writer out(text.bytes, whole ? nullptr : &pieces);
    compose(out);
    out.flush();
}

// Each hand-over of a report in progress on this thread: the context it is
// of, the failure that its stop is told, and whether the stop has been called.
struct HandOver {
    const void* owner;
    Failure failure;
    bool stopping;
    HandOver* outer;
};

thread_local HandOver* t_hand_overs = nullptr;

}  // namespace

ReportText::~ReportText() {
    if (bytes != own) std::free(bytes);
}

Failure compose_report(ReportText& text, const ReportParts& parts, const PieceSink& pieces) {
    const int code = parts.code;
    const Operation& op = parts.failed;
    const std::string_view words = code < 200 ? std::strerror(code) : codes::text_of(code, parts.japanese);
    Failure failure{code, op.name, op.unit, op.place, std::nullopt, {}, {}, code < 200 ? code : parts.system_error};
    const Unit* const unit = parts.unit;
    if (unit != nullptr) failure.record = unit->record_counter - 1;
    build(text, pieces, [&](Writer& out) {
        if (code < 200) {
            // The first line is what perror("PGFIO/stdio") writes for this error number.
            failure.text = (out << "PGFIO/stdio: ").part(words);
            failure.operation = (out << "\nPGFIO-F-/").part(op.name);
            out << "/unit=" << std::int64_t{op.unit} << "/error code returned by host stdio - " << std::int64_t{code}
                << ".\n";
        } else {
            failure.operation = (out << "PGFIO-F-" << std::int64_t{code} << "/").part(op.name);
            failure.text = (out << "/unit=" << std::int64_t{op.unit} << "/").part(words);
            out << ".\n";
        }
        // The file line: of the connected unit, or of the name an open was given.
        if (unit != nullptr) {
            failure.file = (out << " File name = ").part(unit->name);
            out << (unit->form == Form::formatted ? "    formatted, " : "    unformatted, ")
                << "sequential access   record = " << *failure.record << "\n";
        } else if (parts.open_name != nullptr) {
            failure.file = (out << " File name = ").part(*parts.open_name);
            out << "\n";
        }
        failure.place.source = (out << " In source file ").part(op.place.source);
        out << ", at line number " << std::int64_t{op.place.line} << "\n";
    });
    return failure;
}

void compose_notice(ReportText& text, std::initializer_list<std::string_view> parts, const PieceSink& pieces) {
    build(text, pieces, [&](Writer& out) {
        for (const std::string_view part : parts) out << part;
    });
}

void hand_over(const Context::Settings& settings, std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kReportPiece) {
        const std::string_view piece = bytes.substr(at, kReportPiece);
        if (settings.report != nullptr)
            settings.report(settings.data, piece);
        else if (write_all(2, piece.data(), piece.size()) != 0)
            return;  // nowhere left to report to
    }
}

void deliver(const void* owner, const Context::Settings& settings, const ReportText& text, const Failure& failure) {
    for (HandOver* h = t_hand_overs; h != nullptr; h = h->outer) {
        if (h->owner != owner) continue;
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
    } handing{HandOver{owner, failure, false, t_hand_overs}};
    hand_over(settings, text.view());
    handing.here.stopping = true;
    if (settings.stop != nullptr) settings.stop(settings.data, failure);
    ::_exit(127);
}

void* allocate(std::size_t count, std::size_t size) {
    return size != 0 && count > SIZE_MAX / size ? nullptr : std::malloc(std::max<std::size_t>(count * size, 1));
}

std::size_t format_storage_message(std::size_t count, std::size_t size, char* out) {
    // The product exactly: a request that overflows the size type is shown
    // as what was asked for, never as its wrapped remainder.
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
#else
    using Wide = unsigned long long;
    static_assert(sizeof(Wide) >= 2 * sizeof(std::size_t), "no type holds the product");
#endif
    char digits[40];
    std::size_t n = 0;
    for (Wide bytes = static_cast<Wide>(count) * size; n == 0 || bytes != 0; bytes /= 10)
        digits[n++] = static_cast<char>('0' + static_cast<int>(bytes % 10));
    std::size_t used = std::string_view("0: ALLOCATE: ").copy(out, 13);
    while (n > 0) out[used++] = digits[--n];
    const std::string_view rest(" bytes requested; not enough memory\n");
    return used + rest.copy(out + used, rest.size());
}

void fail_storage(const Context::Settings& settings, std::size_t count, std::size_t size) {
    char message[96];
    hand_over(settings, std::string_view(message, format_storage_message(count, size, message)));
    if (settings.stop != nullptr) settings.stop(settings.data, kStorageFailure);
    ::_exit(127);
}

}  // namespace detail
}  // namespace unitio
