// The tool's job on fuzzed inputs, checked against the models of the record
// rules and of the E-grid routines. Each input is a short description that
// the target spells out into a vurtopo.dat of about 128 KB: the first
// record's framing and the heights. driver::run_job then reads it through a
// context of the target's own, in a scratch folder made once in $TMPDIR (else
// /dev/shm, else /tmp) and removed at exit, its console lines held in memory
// and FOR092 naming the folder's out.92. A refused input must give exactly the
// report of the model's code and record, from line 19 of quelbrandt_prog, no
// console line and no output file; an accepted one exactly the console lines
// and the output record of the model's full field. The input is never
// changed. A disagreement is told on standard error and ends the process with
// abort(), which the fuzzer keeps as a finding.
//
// The input, read in order (zero bytes past its end):
//   - flags: bits 0-2 the number of subrecords less one; bit 3 a cut of the
//     file; bit 4 bytes before the record; bit 5 bytes after it; bits 6-7 the
//     values' background: 0 one value everywhere, 1 a ramp from it, 2
//     pseudo-random heights, 3 pseudo-random bits (both drawn from its bits);
//   - the background's value, as fuzzing::ValueReader spells it;
//   - per subrecord, a byte of flags and length kind, then a 16-bit number v.
//     Flags: bit 0 turns round the leading word's continuation bit (set on
//     every subrecord but the last), bit 1 the trailing word's (set on every
//     subrecord but the first), bit 2 leaves the payload out of the file,
//     bit 3 makes the trailing word's length v * 65537. Kinds, by the high
//     four bits: 0 the two fields' 128472 bytes + (int16) v; 1 one field's
//     64236 + (int16) v; 2 what the two fields still need + (int16) v; 3 v;
//     4 16 v; 5 0x7FFF0000 + v, far beyond the file; 6 to 15 (kind - 5) 65536
//     + v. A payload is cut short where the record's bytes reach 512 KB;
//   - with bit 3, a byte whose bit 0 counts the cut's 24-bit offset from the
//     start of the file rather than from its end, and the offset;
//   - with bit 4, then with bit 5, a count byte and that many bytes;
//   - then, to the end, placements: a 16-bit value index (modulo the 32118
//     values of both fields), a byte of repeats (the count by its low four
//     bits, the stride by its high four, from the tables below), a value.
// The payload is one stream over the subrecords: the two fields' values,
// little-endian, then bytes of a plain pattern.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "driver.hpp"
#include "field_model.hpp"
#include "harness.hpp"
#include "quelbrandt/unitio.hpp"
#include "record_model.hpp"
#include "values.hpp"

namespace {

using fuzzing::broken;
using fuzzing::hex;
using fuzzing::Stopped;
using testsupport::bits;
using testsupport::from_bits;
using testsupport::le32;

constexpr char kTarget[] = "run_fuzz";
constexpr int kIm = 201, kJm = 159;
constexpr std::size_t kCompactCount = 16059, kFullCount = 31959;
constexpr std::size_t kFieldBytes = 4 * kCompactCount;  // 64236
constexpr std::size_t kValues = 2 * kCompactCount;      // both fields
constexpr std::size_t kMaxPayload = 524288;             // of the record, across its subrecords
constexpr std::uint32_t kContinuation = 0x80000000u;
constexpr std::uint32_t kUnwritten = 0x7FA5A5A5u;  // a signalling NaN, which no sum gives
constexpr std::string_view kGridSizesLine = "          201          159\n";

constexpr std::uint32_t kRepeatCounts[16] = {1, 2, 3, 4, 5, 8, 16, 32, 64, 101, 202, 1000, 4096, 16059, 32118, 65535};
constexpr std::uint32_t kRepeatStrides[16] = {1, 2, 3, 4, 5, 7, 8, 16, 100, 101, 102, 200, 201, 202, 1000, 16059};

// Where the scratch folder goes: $TMPDIR, else memory, else /tmp.
std::string scratch_parent() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
    struct stat st {};
    return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

// The working folder of every run: vurtopo.dat and out.92 in it; entered for
// the run only, so that the fuzzer's own relative names keep their meaning.
class Scratch {
public:
    Scratch() {
        const std::string parent = scratch_parent();
        std::string name = parent + "/run_fuzz-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) broken(kTarget, ("cannot make a folder in " + parent).c_str());
        folder_ = name;
        input_ = folder_ + "/vurtopo.dat";
        output_ = folder_ + "/out.92";
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home_ < 0) broken(kTarget, "cannot hold the working folder");
    }
    ~Scratch() {
        ::unlink(input_.c_str());
        ::unlink(output_.c_str());
        ::rmdir(folder_.c_str());
        ::close(home_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    void enter() const {
        if (::chdir(folder_.c_str()) != 0) broken(kTarget, "cannot enter the scratch folder");
    }
    void leave() const {
        if (::fchdir(home_) != 0) broken(kTarget, "cannot go back to the working folder");
    }
    const std::string& input() const { return input_; }
    const std::string& output() const { return output_; }

private:
    std::string folder_, input_, output_;
    int home_ = -1;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void write_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
        broken(kTarget, "cannot write vurtopo.dat");
}

// The file's bytes, or nothing when there is no such file.
std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        broken(kTarget, "cannot open a file of the run");
    }
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) broken(kTarget, "cannot read a file of the run");
        all.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return all;
}

std::uint32_t mixed(std::uint32_t x) {  // a plain integer hash
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    return x ^ (x >> 16);
}

// The values' bytes as a record file holds them, little-endian.
std::string file_bytes(const std::vector<float>& values) {
    return fuzzing::turned(testsupport::float_bytes(values.data(), values.size()), 4);
}

// The values of a record file's bytes.
std::vector<float> values_of(std::string_view bytes) {
    const std::string stored = fuzzing::turned(std::string(bytes), 4);
    std::vector<float> values(stored.size() / 4);
    std::memcpy(values.data(), stored.data(), 4 * values.size());
    return values;
}

// What the description spells out: the file and a few words on it.
struct Input {
    std::string file;
    std::string told;  // the framing, for a message
};

Input spell(const std::uint8_t* data, std::size_t size) {
    fuzzing::ValueReader in(data, size);
    const std::uint8_t flags = in.byte();
    const int subrecords = 1 + (flags & 7);
    const float base = in.value();
    std::vector<float> values(kValues);
    for (std::size_t p = 0; p < kValues; ++p) {
        const auto seed = static_cast<std::uint32_t>(p) ^ bits(base);
        switch (flags >> 6) {
            case 0:
                values[p] = base;
                break;
            case 1:
                values[p] = base + static_cast<float>(static_cast<int>((37 * p) % 2001) - 500);
                break;
            case 2:
                values[p] = static_cast<float>(static_cast<int>(mixed(seed) % 16000u) - 2000) * 0.25f;
                break;
            default:
                values[p] = from_bits(mixed(seed));
                break;
        }
    }

    struct Sub {
        std::uint8_t flags;
        std::uint32_t v;
    };
    std::vector<Sub> subs;
    for (int k = 0; k < subrecords; ++k) {
        const std::uint8_t f = in.byte();
        subs.push_back(Sub{f, in.word16()});
    }
    std::uint8_t cut_mode = 0;
    std::uint32_t cut = 0;
    if ((flags & 8) != 0) {
        cut_mode = in.byte();
        cut = in.word24();
    }
    const std::string before((flags & 16) != 0 ? in.bytes(in.byte()) : std::string_view());
    const std::string after((flags & 32) != 0 ? in.bytes(in.byte()) : std::string_view());
    while (!in.done()) {
        std::size_t at = in.word16() % kValues;
        const std::uint8_t repeat = in.byte();
        const float v = in.value();
        for (std::uint32_t n = 0; n < kRepeatCounts[repeat & 15];
             ++n, at = (at + kRepeatStrides[repeat >> 4]) % kValues)
            values[at] = v;
    }

    const std::string fields = file_bytes(values);
    // The payload's bytes from `at` on: the fields', then the pattern's.
    static const std::string pattern = [] {
        std::string p(kMaxPayload, '\0');
        for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>(k * 131 + 7);
        return p;
    }();
    const auto payload = [&](std::string& into, std::size_t at, std::size_t n) {
        const std::size_t from_fields = at < fields.size() ? std::min(n, fields.size() - at) : 0;
        into.append(fields, std::min(at, fields.size()), from_fields);
        into.append(pattern, at + from_fields, n - from_fields);
    };

    Input out;
    out.file = before;
    std::size_t taken = 0;
    for (int k = 0; k < subrecords; ++k) {
        const Sub& s = subs[static_cast<std::size_t>(k)];
        const auto delta = static_cast<std::int64_t>(static_cast<std::int16_t>(s.v));
        const auto need = static_cast<std::int64_t>(2 * kFieldBytes - std::min(taken, 2 * kFieldBytes));
        std::int64_t length = 0;
        switch (s.flags >> 4) {
            case 0:
                length = static_cast<std::int64_t>(2 * kFieldBytes) + delta;
                break;
            case 1:
                length = static_cast<std::int64_t>(kFieldBytes) + delta;
                break;
            case 2:
                length = need + delta;
                break;
            case 3:
                length = s.v;
                break;
            case 4:
                length = 16 * std::int64_t{s.v};
                break;
            case 5:
                length = 0x7FFF0000 + std::int64_t{s.v};
                break;
            default:
                length = ((s.flags >> 4) - 5) * std::int64_t{65536} + s.v;
                break;
        }
        const auto declared = static_cast<std::uint32_t>(std::clamp<std::int64_t>(length, 0, 0x7FFFFFFF));
        const std::size_t present = (s.flags & 4) != 0 ? 0 : std::min<std::size_t>(declared, kMaxPayload - taken);
        const bool more = (k + 1 < subrecords) != ((s.flags & 1) != 0);
        const bool continues = (k > 0) != ((s.flags & 2) != 0);
        const std::uint32_t trailing = (s.flags & 8) != 0 ? (s.v * 65537u) & ~kContinuation : declared;
        out.file += le32(declared | (more ? kContinuation : 0u));
        payload(out.file, taken, present);
        taken += present;
        out.file += le32(trailing | (continues ? kContinuation : 0u));
        out.told += (k > 0 ? ", " : "") + std::to_string(declared) + (more ? "+" : "") +
                    (present < declared ? " (" + std::to_string(present) + " there)" : "");
    }
    out.file += after;
    if ((flags & 8) != 0) {
        const std::size_t end =
            (cut_mode & 1) != 0 ? cut : out.file.size() - std::min<std::size_t>(cut, out.file.size());
        if (end < out.file.size()) {
            out.file.resize(end);
            out.told += ", cut at " + std::to_string(end);
        }
    }
    out.told = std::to_string(out.file.size()) + " bytes, " + std::to_string(before.size()) +
               " before the record, subrecords " + out.told;
    return out;
}

[[noreturn]] void disagree(const Input& input, const std::string& what) {
    std::fprintf(stderr, "%s: vurtopo.dat of %s: %s\n", kTarget, input.told.c_str(), what.c_str());
    std::abort();
}

// The console lines and the output file of a run on these heights, from the
// models: FILLV in mode 1 on 201 x 159, the clip, one record of the full field.
void expected_run(std::string_view heights, std::string& console, std::string& output) {
    std::vector<float> compact = values_of(heights), full(kFullCount);
    std::vector<std::string> lines;
    testsupport::field_model::FILLV(compact, full, 1, kIm, kJm, &lines);
    testsupport::field_model::clip_negative(full);
    for (const auto& line : lines) console += line + "\n";
    console += kGridSizesLine;
    output = le32(4 * kFullCount) + file_bytes(full) + le32(4 * kFullCount);
}

std::string first_difference(std::string_view got, std::string_view due) {
    std::size_t at = 0;
    while (at < got.size() && at < due.size() && got[at] == due[at]) ++at;
    std::string told = "out.92 holds " + std::to_string(got.size()) + " bytes where " + std::to_string(due.size()) +
                       " are due; the first difference at byte " + std::to_string(at);
    if (at >= 4 && at < 4 + 4 * kFullCount && got.size() >= 4 + 4 * kFullCount) {
        const std::size_t p = (at - 4) / 4;
        told += ", point (" + std::to_string(p % kIm + 1) + ", " + std::to_string(p / kIm + 1) +
                "): " + hex(values_of(got.substr(4 + 4 * p, 4))[0]) + " where " +
                hex(values_of(due.substr(4 + 4 * p, 4))[0]) + " is due";
    }
    return told;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& place = scratch();
    const Input input = spell(data, size);
    write_file(place.input(), input.file);
    if (::unlink(place.output().c_str()) != 0 && errno != ENOENT) broken(kTarget, "cannot remove out.92");

    fuzzing::Hooks hooks;
    hooks.for092 = place.output().c_str();
    char* console_bytes = nullptr;
    std::size_t console_size = 0;
    std::FILE* console_stream = ::open_memstream(&console_bytes, &console_size);
    if (console_stream == nullptr) broken(kTarget, "open_memstream");
    unitio::Context::Settings settings = hooks.settings();
    settings.output = console_stream;
    static std::vector<float> full(kFullCount);
    std::fill(full.begin(), full.end(), from_bits(kUnwritten));
    std::optional<Stopped> stopped;
    place.enter();
    {
        unitio::Context io(settings);
        try {
            driver::run_job(io, full.data(), driver::ToolConsole{io});
            io.close_all();
        } catch (const Stopped& f) {
            stopped = f;
        }
    }
    place.leave();
    std::fclose(console_stream);
    const std::string console(console_bytes, console_size);
    std::free(console_bytes);

    const auto output = read_file(place.output());
    if (read_file(place.input()) != input.file) disagree(input, "the run changed vurtopo.dat");
    testsupport::RecordFileModel model(input.file);
    const auto want = model.read({std::int64_t{kFieldBytes}, std::int64_t{kFieldBytes}});
    if (want.code != 0) {
        if (!stopped)
            disagree(input, "the run went through where " + std::to_string(want.code) + " at record " +
                                std::to_string(want.record) + " is due");
        const std::string report =
            fuzzing::read_report(want.code, 1, "vurtopo.dat", want.record, unitio::Place{"quelbrandt_prog", 19});
        if (stopped->code != want.code || stopped->unit != 1 || stopped->operation != "unformatted read" ||
            hooks.reports != report)
            disagree(input, "stopped with " + std::to_string(stopped->code) + " on " + stopped->operation +
                                " of unit " + std::to_string(stopped->unit) + ", report\n" + hooks.reports + "where\n" +
                                report + "is due");
        if (!console.empty()) disagree(input, "a refused input gave the console lines\n" + console);
        if (output) disagree(input, "a refused input left an out.92 of " + std::to_string(output->size()) + " bytes");
        return 0;
    }
    if (stopped)
        disagree(input, "stopped with " + std::to_string(stopped->code) + " on " + stopped->operation +
                            " where the run goes through; report\n" + hooks.reports);
    if (!hooks.reports.empty()) disagree(input, "a run that went through reported\n" + hooks.reports);
    std::string due_console, due_output;
    expected_run(want.items[0], due_console, due_output);
    if (console != due_console) disagree(input, "the console lines\n" + console + "where\n" + due_console + "are due");
    if (!output) disagree(input, "the run left no out.92");
    if (*output != due_output) disagree(input, first_difference(*output, due_output));
    return 0;
}
