// The console-line writer: list-directed lines on standard output (unit 6).
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "context_state.hpp"

namespace unitio::detail {

namespace {

constexpr std::int32_t kConsoleUnit = 6;

// The pieces of each composed line, gathered and put into the stream a line
// at a time; a piece too long for the gathering goes in as it is.
class LineWriter {
public:
    LineWriter(ContextState& state, std::FILE* stream) : state_(state), stream_(stream) {}

    void piece(std::string_view bytes) {
        if (used_ + bytes.size() >= sizeof line_) {
            put(line_, used_);
            used_ = 0;
            put(bytes.data(), bytes.size());
            return;
        }
        std::memcpy(line_ + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }

    void end_line() {
        line_[used_++] = '\n';
        put(line_, used_);
        used_ = 0;
    }

    // A stream buffered by line (a terminal) may drop a line that it failed
    // to write and still count it as written: only its error flag tells.
    void check() {
        if (std::ferror(stream_)) state_.fail(errno != 0 ? errno : EIO);
    }

private:
    void put(const char* bytes, std::size_t n) {
        if (n != 0 && std::fwrite(bytes, 1, n, stream_) != n) state_.fail(errno);
    }

    ContextState& state_;
    std::FILE* stream_;
    char line_[lines::kLineLimit + 1];  // a line of ordinary length and its line feed
    std::size_t used_ = 0;
};

// The buffer of the process's standard output, given before its first use.
constexpr blksize_t kLargestOutputBuffer = 8192;
alignas(64) char g_output_buffer[kLargestOutputBuffer];

// Character devices that are terminals without asking: the pseudo-terminals
// (majors 136 to 143), as the C library counts them; and the memory devices
// (major 1: the null, zero and full devices among them), which never are.
bool terminal(int fd, const struct stat& st) {
    const unsigned kind = major(st.st_rdev);
    return S_ISCHR(st.st_mode) && ((kind >= 136 && kind <= 143) || (kind != 1 && ::isatty(fd) == 1));
}

}  // namespace

// The buffering is the C library's own choice, by line on a terminal and by
// block of the file's preferred size (at most 8 KiB) otherwise, made from the
// status that the output check of a write statement needs as well. A stream
// already in use keeps its buffer.
void ContextState::prepare_output_stream() {
    if (settings.output != nullptr || claims.output_file_known()) return;
    std::FILE* const out = stdout;
    const int fd = ::fileno(out);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return claims.note_output_file(std::nullopt);
    claims.note_output_file(S_ISREG(st.st_mode) ? std::optional(FileId::of(st)) : std::nullopt);
    if (::__fbufsize(out) != 0) return;
    const blksize_t size = st.st_blksize > 0 ? std::min(st.st_blksize, kLargestOutputBuffer) : kLargestOutputBuffer;
    std::setvbuf(out, g_output_buffer, terminal(fd, st) ? _IOLBF : _IOFBF, static_cast<std::size_t>(size));
}

}  // namespace unitio::detail

namespace unitio {

using namespace detail;

// One line at a time under the context's lock, so lines of several threads
// never mix.
void Context::write_console_line(lines::ItemList items, const Place& place) {
    guarded(*state_, [&](ContextState& state) {
        state.begin_statement("list-directed write", kConsoleUnit, place);
        state.prepare_output_stream();
        errno = 0;
        LineWriter line(state, state.units.find(kConsoleUnit)->stream);
        lines::compose(items, line);
        line.check();
    });
}

}  // namespace unitio
