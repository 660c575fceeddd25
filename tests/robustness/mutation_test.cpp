// Damaged and reframed vurtopo.dat files through the real binary. Whatever the
// bytes, a run ends either with status 0 and exactly the output of the field
// bytes its read took, or with status 127 and the read's failure report; it is
// never ended by a signal, never changes vurtopo.dat, and a failed read creates
// no output file. The expected outcome of each file comes from the model of
// the record reader in the tests' support (record_model.hpp), and the expected
// output from the E-grid routines themselves, run in a child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "child.hpp"
#include "e2e_support.hpp"
#include "files.hpp"
#include "quelbrandt/egrid.hpp"
#include "record_model.hpp"

namespace {

using testsupport::le32;
using testsupport::read_file;
using testsupport::write_file;

constexpr std::size_t kItemBytes = 64236;  // one compact field
constexpr std::size_t kPayloadBytes = 2 * kItemBytes;
constexpr std::size_t kCompactCount = 16059;
constexpr std::size_t kFullCount = 31959;
constexpr std::uint32_t kContinuation = 0x80000000u;

// ---------------------------------------------------------------------------
// What the record reader must make of a file: the height bytes of the first
// record, or the failure code, as the driver's statement of two items reads it.

struct Verdict {
    int code = 0;  // 0: both items read
    std::string heights;
};

Verdict read_first_record(const std::string& file) {
    testsupport::RecordFileModel model(file);
    constexpr auto item = static_cast<std::int64_t>(kItemBytes);
    const auto read = model.read({item, item});
    return read.code == 0 ? Verdict{0, read.items[0]} : Verdict{read.code, {}};
}

std::string read_failure_report(int code) {
    const std::string heading = code == 217
                                    ? "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n"
                                    : "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n";
    return heading + " File name = vurtopo.dat    unformatted, sequential access   record = 1\n" +
           " In source file quelbrandt_prog, at line number 19\n";
}

// What a normal run leaves for these heights: the console lines and the file
// of unit 92, computed by the E-grid routines and the clip pass. The console
// lines of the routines are kept as the tool prints them, each ended by a
// line feed.
struct Expected {
    std::string out;
    std::string file;
};

Expected expected_run(const std::string& heights) {
    std::vector<float> compact(kCompactCount), full(kFullCount);
    std::memcpy(compact.data(), heights.data(), kItemBytes);
    std::string console;
    auto lines = [&](std::string_view line) { console.append(line).append("\n"); };
    egrid::FILLV(compact.data(), full.data(), 1, 201, 159, lines);
    egrid::clip_negative(full.data(), static_cast<std::int64_t>(kFullCount));
    return Expected{console + e2e::kGridSizesLine,
                    testsupport::record(testsupport::float_bytes(full.data(), full.size()))};
}

// ---------------------------------------------------------------------------
// The runs: the binary under test (QUELBRANDT_E2E_BINARY and
// QUELBRANDT_E2E_WRAPPER as for the end-to-end tests) in one working folder,
// with an environment of PATH and the sanitizer's settings only.

class Runner {
public:
    Runner() {
        launch_.argv = e2e::command();
        launch_.env = e2e::base_environment();
        launch_.cwd = dir_.path();
        launch_.capture_dir = captures_.path();
    }
    std::string input_path() const { return dir_.file("vurtopo.dat"); }
    std::string output_path() const { return dir_.file("fort.92"); }
    testsupport::Outcome run() const { return testsupport::run(launch_); }

private:
    testsupport::ScratchDir dir_, captures_;
    testsupport::Launch launch_;
};

// ---------------------------------------------------------------------------
// Valid inputs to start from: one payload (heights with negative values and a
// few missing-value markers, so that the fill and both clips take part; a
// second field of arbitrary bits) framed in several ways. Each base notes the
// file offsets of its length words and of the ends of its two items.

struct Base {
    std::string file;
    std::vector<std::size_t> words;  // offsets of every length word
    std::vector<std::size_t> marks;  // further interesting offsets
};

std::string make_payload() {
    std::mt19937 rng(20240611u);
    std::vector<float> heights(kCompactCount);
    for (auto& h : heights) h = static_cast<float>(static_cast<int>(rng() % 4000u) - 500) * 0.25f;
    for (std::size_t k : {0u, 777u, 8030u, 16058u}) heights[k] = egrid::SPVAL;
    std::string payload = testsupport::float_bytes(heights.data(), heights.size());
    for (std::size_t k = 0; k < kItemBytes; ++k) payload.push_back(static_cast<char>(rng() & 0xFFu));
    return payload;
}

const std::string& payload() {
    static const std::string p = make_payload();
    return p;
}

class Framer {
public:
    // One subrecord with the given continuation bits on its two words.
    Framer& sub(std::string_view bytes, bool more, bool continues) {
        const auto n = static_cast<std::uint32_t>(bytes.size());
        base_.words.push_back(base_.file.size());
        base_.file += le32(n | (more ? kContinuation : 0u));
        const std::size_t start = base_.file.size();
        base_.file += bytes;
        base_.words.push_back(base_.file.size());
        base_.file += le32(n | (continues ? kContinuation : 0u));
        for (std::size_t end : item_ends_) {
            if (end > taken_ && end <= taken_ + bytes.size()) base_.marks.push_back(start + (end - taken_));
        }
        taken_ += bytes.size();
        return *this;
    }
    Framer& record(std::string_view bytes) { return sub(bytes, false, false); }
    Base done() { return base_; }

private:
    Base base_;
    std::size_t taken_ = 0;  // payload bytes framed so far
    const std::size_t item_ends_[2] = {kItemBytes, kPayloadBytes};
};

struct BaseCase {
    const char* name;
    std::function<Base()> make;
};

const BaseCase kBases[] = {
    {"one_record", [] { return Framer().record(payload()).done(); }},
    {"split_record",
     [] {
         const std::string& p = payload();
         return Framer()
             .sub(p.substr(0, 100000), true, false)
             .sub(p.substr(100000), false, true)
             .record("next record")
             .done();
     }},
    {"longer_record", [] { return Framer().record(payload() + std::string(1528, '\x5a')).record("eight by").done(); }},
    {"split_at_the_items_around_an_empty_subrecord",
     [] {
         const std::string& p = payload();
         return Framer()
             .sub(p.substr(0, kItemBytes), true, false)
             .sub("", true, true)
             .sub(p.substr(kItemBytes), false, true)
             .done();
     }},
};

// ---------------------------------------------------------------------------
// Mutation families. Each makes its mutants of one base; the random ones draw
// from a generator seeded by the family and the base, so every run of the
// test sees the same files.

struct Mutant {
    std::string label;
    std::string file;
};

using Rng = std::mt19937;
std::size_t pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

std::uint32_t word_at(const std::string& f, std::size_t at) {
    std::uint32_t w = 0;
    for (int k = 3; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(f[at + static_cast<unsigned>(k)]);
    return w;
}

std::string with_word(std::string f, std::size_t at, std::uint32_t w) {
    f.replace(at, 4, le32(w));
    return f;
}

std::string hex(std::uint32_t w) {
    char s[16];
    std::snprintf(s, sizeof s, "%08X", w);
    return s;
}

// Every bit of every length word, one at a time, then pairs of words with
// their continuation bits set and cleared together.
std::vector<Mutant> length_word_bits(const Base& b, Rng&) {
    std::vector<Mutant> m;
    for (std::size_t at : b.words) {
        for (int bit = 0; bit < 32; ++bit) {
            const std::uint32_t w = word_at(b.file, at) ^ (1u << bit);
            m.push_back({"word at " + std::to_string(at) + " bit " + std::to_string(bit), with_word(b.file, at, w)});
        }
    }
    for (bool set : {true, false}) {
        std::string f = b.file;
        for (std::size_t at : b.words) {
            const std::uint32_t w = word_at(f, at);
            f = with_word(f, at, set ? (w | kContinuation) : (w & ~kContinuation));
        }
        m.push_back({set ? "every continuation bit set" : "every continuation bit cleared", f});
    }
    return m;
}

// Length words replaced by values at and around the sizes the reader cares about.
std::vector<Mutant> length_word_values(const Base& b, Rng&) {
    const std::uint32_t values[] = {0,
                                    1,
                                    4,
                                    64235,
                                    64236,
                                    64237,
                                    100000,
                                    128471,
                                    128472,
                                    128473,
                                    200000,
                                    0x7FFFFFFFu,
                                    kContinuation,
                                    kContinuation | 1u,
                                    kContinuation | 64236u,
                                    kContinuation | 128472u,
                                    0xFFFFFFFFu};
    std::vector<Mutant> m;
    for (std::size_t at : b.words) {
        const std::uint32_t original = word_at(b.file, at);
        for (std::uint32_t v : values) {
            if (v != original)
                m.push_back({"word at " + std::to_string(at) + " = " + hex(v), with_word(b.file, at, v)});
        }
        for (std::uint32_t v : {original + 1, original - 1, original + 4, original - 4}) {
            m.push_back({"word at " + std::to_string(at) + " = " + hex(v), with_word(b.file, at, v)});
        }
    }
    return m;
}

// A few flipped bits anywhere in the file; half the mutants keep to the
// payload of the first item, whose every bit reaches the output.
std::vector<Mutant> payload_bits(const Base& b, Rng& rng) {
    std::vector<Mutant> m;
    for (int n = 0; n < 300; ++n) {
        std::string f = b.file, label = "flipped";
        const int flips = 1 + static_cast<int>(pick(rng, 4));
        for (int k = 0; k < flips; ++k) {
            const std::size_t at = n % 2 == 0 ? 4 + pick(rng, kItemBytes) : pick(rng, f.size());
            const int bit = static_cast<int>(pick(rng, 8));
            f[at] = static_cast<char>(f[at] ^ (1 << bit));
            label.append(" ").append(std::to_string(at)).append(":").append(std::to_string(bit));
        }
        m.push_back({label, f});
    }
    return m;
}

// The file cut short at and around every length word, item end and the end of
// the file, at the first bytes, and at a few offsets in between.
std::vector<Mutant> truncation(const Base& b, Rng& rng) {
    std::vector<std::size_t> points;
    for (std::size_t at = 0; at <= 12; ++at) points.push_back(at);
    std::vector<std::size_t> centres = b.words;
    centres.insert(centres.end(), b.marks.begin(), b.marks.end());
    centres.push_back(b.file.size());
    for (std::size_t c : centres) {
        for (std::size_t d = 0; d <= 10; ++d) {
            if (c + d >= 5 && c + d - 5 < b.file.size()) points.push_back(c + d - 5);
        }
    }
    for (int n = 0; n < 60; ++n) points.push_back(pick(rng, b.file.size()));
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<Mutant> m;
    for (std::size_t at : points) m.push_back({"cut at " + std::to_string(at), b.file.substr(0, at)});
    return m;
}

// The first length word made too short for the items (its continuation bit
// kept), then the file cut inside the rest that the reader passes over
// without reading: within the payload the word claims, at its end, and inside
// or after its trailing length word.
std::vector<Mutant> short_record_cut_in_its_rest(const Base& b, Rng&) {
    std::vector<Mutant> m;
    for (const std::uint32_t length : {1u, 64235u, 100000u, 128471u}) {
        const std::uint32_t word = (word_at(b.file, 0) & kContinuation) | length;
        const std::string f = with_word(b.file, 0, word);
        const std::size_t fits = length >= kItemBytes ? kItemBytes : 0;  // what the reader takes whole
        const std::size_t end = 4 + length;                              // of the payload the word claims
        for (const std::size_t at : {4 + fits + (length - fits) / 2, end - 1, end, end + 1, end + 3, end + 4}) {
            if (at <= f.size())
                m.push_back({"first word " + hex(word) + ", cut at " + std::to_string(at), f.substr(0, at)});
        }
    }
    return m;
}

// Bytes put in or taken out at the length words, the item ends and random places.
std::vector<Mutant> extra_and_missing_bytes(const Base& b, Rng& rng) {
    std::vector<std::size_t> places = b.words;
    places.insert(places.end(), b.marks.begin(), b.marks.end());
    for (int n = 0; n < 30; ++n) places.push_back(pick(rng, b.file.size()));
    std::vector<Mutant> m;
    for (std::size_t at : places) {
        for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, 1 + pick(rng, 9)}) {
            std::string extra;
            for (std::size_t k = 0; k < n; ++k) extra.push_back(static_cast<char>(rng() & 0xFFu));
            m.push_back({std::to_string(n) + " bytes put in at " + std::to_string(at),
                         b.file.substr(0, at) + extra + b.file.substr(at)});
            if (at + n <= b.file.size()) {
                m.push_back({std::to_string(n) + " bytes taken out at " + std::to_string(at),
                             b.file.substr(0, at) + b.file.substr(at + n)});
            }
        }
    }
    return m;
}

// Subrecords of payload length 0, with each combination of continuation bits,
// put in at every subrecord boundary and at a few places inside a payload;
// also a run of several empty continued subrecords.
std::vector<Mutant> empty_subrecords(const Base& b, Rng& rng) {
    std::vector<std::size_t> places;
    for (std::size_t k = 0; k < b.words.size(); k += 2) places.push_back(b.words[k]);  // subrecord starts
    places.push_back(b.file.size());
    places.insert(places.end(), b.marks.begin(), b.marks.end());
    for (int n = 0; n < 4; ++n) places.push_back(4 + pick(rng, kItemBytes));
    std::vector<Mutant> m;
    for (std::size_t at : places) {
        for (std::uint32_t lead : {0u, kContinuation}) {
            for (std::uint32_t trail : {0u, kContinuation}) {
                m.push_back({"empty subrecord " + hex(lead) + "/" + hex(trail) + " at " + std::to_string(at),
                             b.file.substr(0, at) + le32(lead) + le32(trail) + b.file.substr(at)});
            }
        }
        std::string chain;
        for (int k = 0; k < 5; ++k) chain += le32(kContinuation) + le32(kContinuation);
        m.push_back({"five empty continued subrecords at " + std::to_string(at),
                     b.file.substr(0, at) + chain + b.file.substr(at)});
    }
    return m;
}

struct Family {
    const char* name;
    std::vector<Mutant> (*make)(const Base&, Rng&);
};

const Family kFamilies[] = {
    {"length_word_bits", length_word_bits},
    {"length_word_values", length_word_values},
    {"payload_bits", payload_bits},
    {"truncation", truncation},
    {"short_record_cut_in_its_rest", short_record_cut_in_its_rest},
    {"extra_and_missing_bytes", extra_and_missing_bytes},
    {"empty_subrecords", empty_subrecords},
};

// The memory-check run takes only every n-th mutant.
std::size_t stride() {
    const char* s = std::getenv("QUELBRANDT_MUTATION_STRIDE");
    const long n = s != nullptr ? std::strtol(s, nullptr, 10) : 1;
    return n > 1 ? static_cast<std::size_t>(n) : 1;
}

// One file through one run, checked against the model. Returns a description
// of what went wrong, empty when the run kept its promise.
std::string check_one(const Runner& runner, const std::string& file, std::map<std::string, Expected>& cache) {
    ::unlink(runner.output_path().c_str());
    write_file(runner.input_path(), file);
    const Verdict verdict = read_first_record(file);
    const testsupport::Outcome o = runner.run();

    std::string problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems += "\n  " + what;
    };
    expect(!o.timed_out, "still running after " + std::to_string(testsupport::default_time_limit().count()) + " ms");
    expect(o.status == 0 || o.status == 127, "ended with status " + std::to_string(o.status) +
                                                 (o.status > 128 ? " (signal)" : "") + "; stderr: " + o.err);
    expect(read_file(runner.input_path()) == file, "vurtopo.dat was changed");
    if (verdict.code == 0) {
        auto it = cache.find(verdict.heights);
        if (it == cache.end()) {
            if (cache.size() >= 4) cache.clear();  // most mutants keep the heights of their base
            it = cache.emplace(verdict.heights, expected_run(verdict.heights)).first;
        }
        expect(o.status == 0, "status " + std::to_string(o.status) + ", want 0; stderr: " + o.err);
        expect(o.err.empty(), "stderr not empty: " + o.err);
        expect(o.out == it->second.out, "stdout: " + o.out);
        expect(testsupport::file_exists(runner.output_path()) && read_file(runner.output_path()) == it->second.file,
               "fort.92 is not the output of the heights read");
    } else {
        expect(o.status == 127,
               "status " + std::to_string(o.status) + ", want 127 (" + std::to_string(verdict.code) + ")");
        expect(o.err == read_failure_report(verdict.code), "stderr: " + o.err);
        expect(o.out.empty(), "stdout: " + o.out);
        expect(!testsupport::file_exists(runner.output_path()), "fort.92 was created");
    }
    return problems;
}

struct Param {
    std::size_t base;
    std::size_t family;
};

std::string name_of(const Param& p) { return std::string(kBases[p.base].name) + "__" + kFamilies[p.family].name; }

void PrintTo(const Param& p, std::ostream* os) { *os << name_of(p); }

class MutatedInputTest : public ::testing::TestWithParam<Param> {};

TEST_P(MutatedInputTest, EndsAsTheRecordReaderModelSays) {
    const BaseCase& bc = kBases[GetParam().base];
    const Family& family = kFamilies[GetParam().family];
    const Base base = bc.make();
    Rng rng(static_cast<std::uint32_t>(1000 * GetParam().base + GetParam().family + 1));
    const std::vector<Mutant> mutants = family.make(base, rng);
    ASSERT_FALSE(mutants.empty());

    Runner runner;
    std::map<std::string, Expected> cache;
    int failures = 0, ran = 0, normal = 0;
    for (std::size_t k = 0; k < mutants.size(); k += stride()) {
        const std::string problems = check_one(runner, mutants[k].file, cache);
        ++ran;
        if (read_first_record(mutants[k].file).code == 0) ++normal;
        if (!problems.empty()) {
            ADD_FAILURE() << bc.name << ", " << mutants[k].label << ":" << problems;
            if (++failures == 5) break;
        }
    }
    std::printf("%s/%s: %d files, %d of them read whole\n", bc.name, family.name, ran, normal);
}

std::vector<Param> all_params() {
    std::vector<Param> p;
    for (std::size_t b = 0; b < std::size(kBases); ++b)
        for (std::size_t f = 0; f < std::size(kFamilies); ++f) p.push_back({b, f});
    return p;
}

INSTANTIATE_TEST_SUITE_P(Mutations, MutatedInputTest, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& p) { return name_of(p.param); });

// The unmutated bases themselves must be read whole: otherwise every family
// above would test failure paths only.
TEST(MutationBases, AreReadWhole) {
    for (const BaseCase& bc : kBases) {
        const Verdict v = read_first_record(bc.make().file);
        EXPECT_EQ(v.code, 0) << bc.name;
        EXPECT_TRUE(v.heights == payload().substr(0, kItemBytes)) << bc.name;
    }
}

}  // namespace
