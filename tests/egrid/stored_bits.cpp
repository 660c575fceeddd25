// The stored bits of the E-grid routines: every routine run on a fixed table
// of hostile fields (NaNs of both signs with payloads, signalling ones,
// infinities, subnormal numbers, -0.0, SPVAL and its neighbours, values near
// the largest float), one digest per routine and case. The digests are kept
// in stored_bits.txt beside this file, and every build must give them: a
// model compiled by the same compiler as the routines would share its
// rewrites, where stored bits do not.
//
//   egrid_stored_bits table        prints the table, as stored_bits.txt holds it
//   egrid_stored_bits check FILE   compares this build's table with FILE: one
//                                  line for each routine and case that differs,
//                                  status 1; status 0 when all agree
//   egrid_stored_bits fields DIR   writes each case's field into DIR/<case>.f32
//                                  (little-endian float32), for other builds
//                                  of the routines to give the same digests
//
// A digest is the first 16 hexadecimal digits of the SHA-256 of a routine's
// results: each output array's values as little-endian float32, in the order
// listed in the table's heading, then each console line with a line feed.
#include <array>
#include <bit>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quelbrandt/egrid.hpp"
#include "sha256.hpp"

namespace {

constexpr float kSpval = egrid::SPVAL;

// splitmix64: the same numbers from the same seed on every machine.
class Numbers {
public:
    explicit Numbers(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // A float from [low, high), built from integers alone, so that no
    // library's rounding of a conversion can move it.
    float between(std::int32_t low, std::int32_t high) {
        const auto whole = static_cast<std::int32_t>(below(static_cast<std::uint32_t>(high - low))) + low;
        const auto sixteenths = static_cast<float>(below(16)) * 0.0625f;
        return static_cast<float>(whole) + sixteenths;
    }

private:
    std::uint64_t state_;
};

float of_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

std::uint32_t sign(Numbers& n) { return n.below(2) == 0 ? 0u : 0x80000000u; }

// The special values that the kinds of field below mix in.
enum class Special {
    quiet_nan,
    signalling_nan,
    plus_inf,
    minus_inf,
    subnormal,
    plus_zero,
    minus_zero,
    spval,
    beside_spval,
    huge,
    negative
};

float special(Special s, Numbers& n) {
    switch (s) {
        case Special::quiet_nan:
            return of_bits(sign(n) | 0x7FC00000u | n.below(0x400000u));
        case Special::signalling_nan:
            return of_bits(sign(n) | 0x7F800000u | (1u + n.below(0x3FFFFFu)));
        case Special::plus_inf:
            return of_bits(0x7F800000u);
        case Special::minus_inf:
            return of_bits(0xFF800000u);
        case Special::subnormal:
            return of_bits(sign(n) | (1u + n.below(0x7FFFFFu)));
        case Special::plus_zero:
            return 0.0f;
        case Special::minus_zero:
            return of_bits(0x80000000u);
        case Special::spval:
            return kSpval;
        case Special::beside_spval:  // one step below or above SPVAL
            return of_bits(std::bit_cast<std::uint32_t>(kSpval) - 1u + 2u * n.below(2));
        case Special::huge:
            return of_bits(sign(n) | (0x7E800000u + n.below(0xFFFFFFu)));
        case Special::negative:
            return -n.between(0, 500);
    }
    return 0.0f;
}

struct Kind {
    const char* name;
    unsigned special_percent;  // how many values are special
    std::vector<Special> specials;
};

const std::vector<Kind>& kinds() {
    using S = Special;
    static const std::vector<Kind> table = {
        // Everything side by side.
        {"mixed",
         35,
         {S::quiet_nan, S::signalling_nan, S::plus_inf, S::minus_inf, S::subnormal, S::plus_zero, S::minus_zero,
          S::spval, S::beside_spval, S::huge, S::negative}},
        // Missing heights that EFILL fills, NaNs and the rest of their kin
        // that the fill must leave or count.
        {"missing",
         30,
         {S::spval, S::spval, S::spval, S::quiet_nan, S::signalling_nan, S::minus_inf, S::subnormal, S::plus_zero,
          S::minus_zero, S::negative}},
        // SPVAL and NaNs only: nothing to fill from, EFILL's line.
        {"all_missing", 100, {S::spval, S::spval, S::spval, S::spval, S::quiet_nan}},
        // SPVAL beside values above it: no fill.
        {"above_missing", 25, {S::spval, S::beside_spval, S::plus_inf, S::negative}},
        // Means that round among subnormal numbers.
        {"tiny", 100, {S::subnormal, S::subnormal, S::subnormal, S::plus_zero, S::minus_zero}},
        // Sums that overflow, infinities of both signs meeting.
        {"huge", 100, {S::huge, S::huge, S::huge, S::plus_inf, S::minus_inf, S::quiet_nan}},
        // Which NaN survives where NaNs meet.
        {"nans", 70, {S::quiet_nan, S::quiet_nan, S::signalling_nan, S::negative}},
    };
    return table;
}

std::uint64_t seed_of(std::string_view name) {
    std::uint64_t h = 0xCBF29CE484222325u;  // FNV-1a
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    return h;
}

std::vector<float> field_of(const Kind& kind, const std::string& name, std::size_t count) {
    Numbers n(seed_of(name));
    std::vector<float> v(count);
    for (float& x : v) {
        x = n.below(100) < kind.special_percent
                ? special(kind.specials[n.below(static_cast<std::uint32_t>(kind.specials.size()))], n)
                : n.between(-2000, 3000);
    }
    // Every field but the tiny and huge ones holds one SPVAL at least, and
    // the one above it holds a value above SPVAL.
    const std::string_view k = kind.name;
    if (k != "tiny" && k != "huge" && count > 0) v[n.below(static_cast<std::uint32_t>(count))] = kSpval;
    if (k == "above_missing" && count > 1) v[n.below(static_cast<std::uint32_t>(count))] = 1.0E7f;
    return v;
}

// Full-field sizes (im, jm) of the expansion's cases: one point, one row, one
// column, even sizes, and widths on both sides of every vector width.
constexpr std::array<std::array<std::int32_t, 2>, 12> kSizes = {{
    {1, 1},
    {1, 7},
    {2, 5},
    {3, 3},
    {5, 1},
    {4, 4},
    {5, 9},
    {8, 6},
    {9, 17},
    {16, 9},
    {33, 17},
    {201, 159},
}};
constexpr std::int32_t kStencilSide = 15;  // COEFI and COEFJ: a 15 x 15 field

struct Case {
    std::string name;
    std::int32_t im;  // the full field's width; the field itself is (im + 1)/2 per row
    std::int32_t jm;
    std::vector<float> field;
};

std::vector<Case> expansion_cases() {
    std::vector<Case> cases;
    for (const Kind& kind : kinds()) {
        for (const auto& [im, jm] : kSizes) {
            const std::string name = std::string(kind.name) + "_" + std::to_string(im) + "x" + std::to_string(jm);
            const auto count = static_cast<std::size_t>((im + 1) / 2) * static_cast<std::size_t>(jm);
            cases.push_back({name, im, jm, field_of(kind, name, count)});
        }
    }
    return cases;
}

std::vector<Case> stencil_cases() {
    std::vector<Case> cases;
    for (const Kind& kind : kinds()) {
        const std::string name = std::string("stencil_") + kind.name;
        constexpr auto count = static_cast<std::size_t>(kStencilSide * kStencilSide);
        cases.push_back({name, kStencilSide, kStencilSide, field_of(kind, name, count)});
    }
    return cases;
}

// The bytes that a digest is taken of.
class Results {
public:
    void add(const float* values, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto u = std::bit_cast<std::uint32_t>(values[k]);
            for (int b = 0; b < 4; ++b) bytes_ += static_cast<char>((u >> (8 * b)) & 0xFFu);
        }
    }
    void add(const std::vector<float>& v) { add(v.data(), v.size()); }
    void add(float x) { add(&x, 1); }
    void add(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) bytes_ += line + "\n";
    }
    std::string digest() const { return testsupport::sha256_hex(bytes_).substr(0, 16); }

private:
    std::string bytes_;
};

struct Line {
    std::string routine;
    std::string name;
    std::string digest;
};

void expansions(const Case& c, std::vector<Line>& out) {
    const auto full_count = static_cast<std::size_t>(c.im) * static_cast<std::size_t>(c.jm);
    const auto imh = (c.im + 1) / 2;
    const std::int32_t one = 1;
    for (const std::int32_t mode : {0, 1, 2, 3}) {
        std::vector<std::string> lines;
        std::vector<float> compact = c.field;
        std::vector<float> full(full_count);
        egrid::FILLV(compact.data(), full.data(), mode, c.im, c.jm, [&](std::string_view l) { lines.emplace_back(l); });
        Results r;
        r.add(compact);
        r.add(full);
        r.add(lines);
        out.push_back({"FILLV_mode_" + std::to_string(mode), c.name, r.digest()});
    }
    {
        std::vector<std::string> lines;
        std::vector<float> filled(c.field.size());
        std::vector<float> full(full_count);
        egrid::FILLV_keeping(c.field.data(), filled.data(), full.data(), one, c.im, c.jm,
                             [&](std::string_view l) { lines.emplace_back(l); });
        Results r;
        r.add(full);
        r.add(lines);
        out.push_back({"FILLV_keeping_mode_1", c.name, r.digest()});
    }
    for (const std::int32_t mode : {1, 2}) {
        std::vector<std::string> lines;
        std::vector<float> field = c.field;
        field.resize(full_count);
        std::vector<float> aside(static_cast<std::size_t>(5 * ((c.im + 1) / 2)));
        egrid::FILLV_over(field.data(), aside.data(), mode, c.im, c.jm,
                          [&](std::string_view l) { lines.emplace_back(l); });
        Results r;
        r.add(field);
        r.add(lines);
        out.push_back({"FILLV_over_mode_" + std::to_string(mode), c.name, r.digest()});
    }
    {
        std::vector<std::string> lines;
        std::vector<float> field = c.field;
        egrid::EFILL(field.data(), imh, c.jm, [&](std::string_view l) { lines.emplace_back(l); });
        Results r;
        r.add(field);
        r.add(lines);
        out.push_back({"EFILL", c.name, r.digest()});
    }
    {
        float vmin = 0, vmax = 0;
        egrid::MINMAX(c.field.data(), imh, c.jm, vmin, vmax);
        Results r;
        r.add(vmin);
        r.add(vmax);
        out.push_back({"MINMAX", c.name, r.digest()});
    }
    {
        std::vector<float> field = c.field;
        egrid::clip_negative(field.data(), static_cast<std::int64_t>(field.size()));
        Results r;
        r.add(field);
        out.push_back({"clip_negative", c.name, r.digest()});
    }
}

void stencils(const Case& c, std::vector<Line>& out) {
    Results along_rows, along_columns;
    for (std::int32_t j = 1; j <= c.jm; ++j) {
        for (std::int32_t i = 1; i <= c.im; ++i) {
            float a = 0, b = 0, cc = 0, d = 0;
            if (i + 6 <= c.im) {
                egrid::COEFI(c.field.data(), c.im, c.jm, i, j, a, b, cc, d);
                for (const float x : {a, b, cc, d}) along_rows.add(x);
            }
            if (j + 6 <= c.jm) {
                egrid::COEFJ(c.field.data(), c.im, c.jm, i, j, a, b, cc, d);
                for (const float x : {a, b, cc, d}) along_columns.add(x);
            }
        }
    }
    out.push_back({"COEFI", c.name, along_rows.digest()});
    out.push_back({"COEFJ", c.name, along_columns.digest()});
}

std::vector<Line> table() {
    std::vector<Line> lines;
    for (const Case& c : expansion_cases()) expansions(c, lines);
    for (const Case& c : stencil_cases()) stencils(c, lines);
    return lines;
}

constexpr std::string_view kHeading =
    "# The stored bits of the E-grid routines: routine, case, digest.\n"
    "#\n"
    "# Made by `egrid_stored_bits table` (tests/egrid/stored_bits.cpp), which runs every\n"
    "# routine on a fixed table of generated fields; every build must give the same lines.\n"
    "# When a rule changes on purpose, renew the table with one build and read the diff:\n"
    "#   build/ci/tests/egrid/egrid_stored_bits table > tests/egrid/stored_bits.txt\n"
    "#\n"
    "# A digest is the first 16 hexadecimal digits of the SHA-256 of the routine's\n"
    "# results as little-endian float32, then its console lines, each with a line feed:\n"
    "#   FILLV_mode_M            the compact field after the call, the full field, the lines\n"
    "#   FILLV_keeping_mode_1    the full field, the lines\n"
    "#   FILLV_over_mode_M       the whole field after the call, the lines\n"
    "#   EFILL                   the field after the call, the line\n"
    "#   MINMAX                  vmin, vmax\n"
    "#   clip_negative           the field after the call\n"
    "#   COEFI, COEFJ            a, b, c, d of every (i, j) whose samples lie in the field,\n"
    "#                           j outer, i inner\n"
    "# A case <kind>_<im>x<jm> is a compact field ((im + 1)/2 values per row, jm rows)\n"
    "# that the expansion takes onto im x jm; the routines on one field take it as it\n"
    "# stands. A case stencil_<kind> is a 15 x 15 field.\n";

int print_table() {
    std::cout << kHeading;
    for (const Line& l : table()) std::cout << l.routine << ' ' << l.name << ' ' << l.digest << '\n';
    return std::cout ? 0 : 1;
}

int check(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "egrid_stored_bits: cannot read " << path << "\n";
        return 2;
    }
    std::map<std::pair<std::string, std::string>, std::string> stored;
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream words(text);
        Line l;
        words >> l.routine >> l.name >> l.digest;
        stored[{l.routine, l.name}] = l.digest;
    }
    int differ = 0;
    std::size_t matched = 0;
    for (const Line& l : table()) {
        const auto found = stored.find({l.routine, l.name});
        if (found == stored.end()) {
            std::cout << l.routine << ' ' << l.name << ": not stored (this build gives " << l.digest << ")\n";
            ++differ;
            continue;
        }
        if (found->second != l.digest) {
            std::cout << l.routine << ' ' << l.name << ": stored " << found->second << ", this build gives " << l.digest
                      << "\n";
            ++differ;
        } else {
            ++matched;
        }
        stored.erase(found);
    }
    for (const auto& [key, digest] : stored) {
        std::cout << key.first << ' ' << key.second << ": stored " << digest << ", no longer made\n";
        ++differ;
    }
    if (differ != 0) {
        std::cout << differ << " results differ from the stored bits in " << path << "\n";
        return 1;
    }
    std::cout << matched << " results give the stored bits\n";
    return 0;
}

int write_fields(const std::string& dir) {
    std::vector<Case> cases = expansion_cases();
    for (Case& c : stencil_cases()) cases.push_back(std::move(c));
    for (const Case& c : cases) {
        std::ofstream out(dir + "/" + c.name + ".f32", std::ios::binary);
        for (const float x : c.field) {
            const auto u = std::bit_cast<std::uint32_t>(x);
            const char le[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                                static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
            out.write(le, 4);
        }
        if (!out) {
            std::cerr << "egrid_stored_bits: cannot write " << dir << "/" << c.name << ".f32\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb == "table" && argc == 2) return print_table();
    if (verb == "check" && argc == 3) return check(argv[2]);
    if (verb == "fields" && argc == 3) return write_fields(argv[2]);
    std::cerr << "usage: egrid_stored_bits table | check FILE | fields DIR\n";
    return 2;
}
