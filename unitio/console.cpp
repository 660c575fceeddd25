// The console-line writer: list-directed lines on standard output (unit 6).
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quelbrandt/unitio.hpp"
#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

constexpr std::int32_t kConsoleUnit = 6;
constexpr std::size_t kLineLimit = 80;  // a line never reaches this length
constexpr std::size_t kIntegerWidth = 12;

class LineWriter {
public:
    LineWriter(Layer& layer, std::FILE* stream) : layer_(layer), stream_(stream) {}

    void begin_line() {
        put(" ", 1);
        length_ = 1;
    }

    // Wraps before a piece that would bring the line to the limit, then writes it whole.
    void piece(const char* bytes, std::size_t n) {
        if (length_ >= 1 && length_ + n >= kLineLimit) {
            put("\n", 1);
            begin_line();
        }
        put(bytes, n);
        length_ += n;
    }

    // A stream buffered by line (a terminal) may drop a line that it failed
    // to write and still count it as written: only its error flag tells.
    void end_line() {
        put("\n", 1);
        if (std::ferror(stream_)) layer_.fail_os(errno != 0 ? errno : EIO);
    }

private:
    void put(const char* bytes, std::size_t n) {
        if (n != 0 && std::fwrite(bytes, 1, n, stream_) != n) layer_.fail_os(errno);
    }

    Layer& layer_;
    std::FILE* stream_;
    std::size_t length_ = 0;
};

// Right-justified in 12 characters: blanks, "-" when negative, the digits.
std::size_t format_integer(std::int32_t value, char (&field)[kIntegerWidth]) {
    char digits[20];
    const std::size_t used = format_decimal(value, digits);
    std::size_t pos = 0;
    for (; pos + used < kIntegerWidth; ++pos) field[pos] = ' ';
    for (std::size_t k = 0; k < used; ++k) field[pos++] = digits[k];
    return pos;
}

// The buffer of the process's standard output, given before its first use.
constexpr std::size_t kLargestOutputBuffer = 8192;
alignas(64) char g_output_buffer[kLargestOutputBuffer];

// Character devices that are terminals without asking: the pseudo-terminals
// (majors 136 to 143), as the C library counts them; and the memory devices
// (major 1: the null, zero and full devices among them), which never are.
bool terminal(int fd, const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    const unsigned kind = major(st.st_rdev);
    if (kind >= 136 && kind <= 143) return true;
    return kind != 1 && ::isatty(fd) == 1;
}

}  // namespace

// The buffering is the C library's own choice, by line on a terminal and by
// block of the file's preferred size (at most 8 KiB) otherwise, made from the
// status that the output check of a write statement needs as well. A stream
// already in use keeps its buffer.
void Layer::prepare_output_stream() {
    if (settings.output != nullptr || output_file.known) return;
    output_file.known = true;
    std::FILE* const out = stdout;
    const int fd = ::fileno(out);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    output_file.regular = S_ISREG(st.st_mode);
    output_file.file = FileId{st.st_dev, st.st_ino};
    if (::__fbufsize(out) != 0) return;
    const auto size = st.st_blksize > 0 && static_cast<std::size_t>(st.st_blksize) < kLargestOutputBuffer
                          ? static_cast<std::size_t>(st.st_blksize)
                          : kLargestOutputBuffer;
    std::setvbuf(out, g_output_buffer, terminal(fd, st) ? _IOLBF : _IOFBF, size);
}

// One line at a time under the context's lock, so lines of several threads
// never mix.
void write_console_line(Layer& layer, const Item* items, std::size_t count, const Place& place) {
    guarded(layer, [&] {
        layer.begin_statement("list-directed write", kConsoleUnit, place);
        layer.prepare_output_stream();
        Unit& unit = layer.standard_unit(kConsoleUnit);
        errno = 0;
        LineWriter line(layer, unit.stream);
        line.begin_line();
        bool first = true;
        bool previous_was_text = false;
        for (std::size_t k = 0; k < count; ++k) {
            const Item& item = items[k];
            if (!first && !(item.is_text && previous_was_text)) line.piece(" ", 1);
            if (item.is_text) {
                line.piece(item.text.data(), item.text.size());
            } else {
                char field[kIntegerWidth];
                line.piece(field, format_integer(item.value, field));
            }
            first = false;
            previous_was_text = item.is_text;
        }
        line.end_line();
    });
}

}  // namespace unitio::detail
