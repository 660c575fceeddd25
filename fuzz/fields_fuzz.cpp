// The E-grid routines on small fuzzed fields, checked against plain scalar
// evaluations of their rules: MINMAX and EFILL on the compact field, FILLV
// with its console lines and what it leaves in the compact field, and the
// clip pass on the full field. A disagreement is told on standard error and
// ends the process with abort(), which the fuzzer keeps as a finding.
//
// The input: im and jm as (byte - 2) modulo 72, so -2 to 69; the mode as a
// byte modulo 4; then the compact field's values, in storage order. A byte
// below 16 is a value of the table below, one from 16 to 127 the whole
// number byte - 64, and a byte of 128 or more begins the four bytes of a
// value's bits, little-endian. Values beyond the input are +0.0.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quelbrandt/egrid.hpp"

namespace {

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

const float kTable[16] = {
    egrid::SPVAL,
    0.0f,
    -0.0f,
    from_bits(0x7FC00000u),
    from_bits(0xFFC00000u),
    from_bits(0x7F800001u),
    -INFINITY,
    INFINITY,
    1.0f,
    -1.0f,
    from_bits(0x497423F1u),  // the next value above SPVAL
    from_bits(0x497423EFu),  // the next below
    from_bits(0x00000001u),
    from_bits(0x80000001u),
    3.0e38f,
    -3.0e38f,
};

class Values {
public:
    Values(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    float next() {
        if (at_ >= size_) return 0.0f;
        const std::uint8_t b = byte();
        if (b < 16) return kTable[b];
        if (b < 128) return static_cast<float>(b - 64);
        std::uint32_t w = b;
        for (int k = 1; k < 4; ++k) w |= std::uint32_t{byte()} << (8 * k);
        return from_bits(w);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// ---- The rules, each step as it reads ---------------------------------------

void plain_MINMAX(const std::vector<float>& f, int nx, int ny, float& vmin, float& vmax) {
    vmin = 1.0E30f;
    vmax = -1.0E30f;
    for (int j = 1; j <= ny; ++j) {
        for (int i = 1; i <= nx; ++i) {
            const float v = f[static_cast<std::size_t>((i - 1) + (j - 1) * nx)];
            if (!(vmin < v)) vmin = v;
            if (v > vmax) vmax = v;
        }
    }
}

constexpr std::string_view kEfillLine = " EFILL:  ALL DATA ON EGRID EQUAL SPVAL";

float off_spval(float v) { return std::fabs(v - egrid::SPVAL); }

void plain_EFILL(std::vector<float>& f, int nx, int ny, std::vector<std::string>& lines) {
    float vmin = 0.0f, vmax = 0.0f;
    plain_MINMAX(f, nx, ny, vmin, vmax);
    if (off_spval(vmax) > 1.0E-12f) return;
    double sum = 0.0;
    int count = 0;
    for (int p = 0; p < nx * ny; ++p) {
        const float v = f[static_cast<std::size_t>(p)];
        if (off_spval(v) >= 1.0E-12f) {
            ++count;
            sum += static_cast<double>(v);
        }
    }
    if (count == 0) {
        lines.emplace_back(kEfillLine);
        return;
    }
    const auto mean = static_cast<float>(sum / count);
    for (int p = 0; p < nx * ny; ++p) {
        float& v = f[static_cast<std::size_t>(p)];
        if (off_spval(v) < 1.0E-12f) v = mean;
    }
}

std::string dimensions_line(int im, int jm, int imh) {
    char line[80];
    std::snprintf(line, sizeof line, " dimensions in FILLV  %12d %12d %12d", im, jm, imh);
    return line;
}

// The full field, or nothing at all for sizes below 1.
void plain_FILLV(std::vector<float>& c, std::vector<float>& full, int mode, int im, int jm,
                 std::vector<std::string>& lines) {
    const int imh = (im + 1) / 2;
    lines.push_back(dimensions_line(im, jm, imh));
    if (im < 1 || jm < 1) return;
    plain_EFILL(c, imh, jm, lines);
    auto C = [&](int k, int j) { return c[static_cast<std::size_t>((k - 1) + (j - 1) * imh)]; };
    auto F = [&](int i, int j) -> float& { return full[static_cast<std::size_t>((i - 1) + (j - 1) * im)]; };
    for (int j = 1; j <= jm; ++j)
        for (int i = 1; i <= im; ++i) F(i, j) = 0.0f;
    for (int j = 1; j <= jm; j += 2)
        for (int i = 1; i <= im; i += 2) F(i, j) = C((i + 1) / 2, j);
    for (int j = 2; j <= jm - 1; j += 2)
        for (int i = 2; i <= im - 1; i += 2) F(i, j) = C(i / 2, j);
    for (int i = 2; i <= im - 1; i += 2) {
        const int k = i / 2;
        F(i, 1) = (C(k + 1, 1) + C(k, 1)) * 0.5f;
        F(i, jm) = (C(k + 1, jm) + C(k, jm)) * 0.5f;
    }
    for (int j = 2; j <= jm - 1; j += 2) {
        F(1, j) = (C(1, j - 1) + C(1, j + 1)) * 0.5f;
        F(im, j) = (C(imh, j - 1) + C(imh, j + 1)) * 0.5f;
    }
    for (int j = 3; j <= jm - 2; j += 2) {
        for (int i = 2; i <= im - 1; i += 2) {
            const int k = i / 2;
            F(i, j) = ((C(k, j - 1) + C(k, j + 1)) + (C(k, j) + C(k + 1, j))) * 0.25f;
        }
    }
    for (int j = 2; j <= jm - 1; j += 2) {
        for (int i = 3; i <= im - 2; i += 2) {
            const int k = (i - 1) / 2;
            F(i, j) = ((C(k, j) + C(k + 1, j)) + (C(k + 1, j - 1) + C(k + 1, j + 1))) * 0.25f;
        }
    }
    auto treat = [&](int i, int j) {
        float& v = F(i, j);
        if (0.0f > v) {
            if (mode == 1) v = 0.0f;
            if (mode == 2) v = 1.0E-5f;
        }
    };
    for (int j = 1; j <= jm; j += 2)
        for (int i = 2; i <= im - 1; i += 2) treat(i, j);
    for (int j = 2; j <= jm - 1; j += 2)
        for (int i = 1; i <= im; i += 2) treat(i, j);
}

void plain_clip(std::vector<float>& f) {
    for (float& v : f) {
        if (v < 0.0f) v = 0.0f;
    }
}

// ---- The comparison ----------------------------------------------------------

// What a full field holds before FILLV: a signalling NaN, which no sum gives.
constexpr std::uint32_t kUnwritten = 0x7FA5A5A5u;

// Equal bits; two NaN are taken as equal whatever their payloads, since which
// operand's NaN a sum keeps is not fixed yet.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b) && bits(a) != kUnwritten); }

struct Sizes {
    int im, jm, mode;
};

[[noreturn]] void disagree(const Sizes& s, const std::string& what) {
    std::fprintf(stderr, "fields_fuzz: im %d, jm %d, mode %d: %s\n", s.im, s.jm, s.mode, what.c_str());
    std::abort();
}

std::string hex(float v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", bits(v));
    return b;
}

void compare(const Sizes& s, const char* what, const std::vector<float>& got, const std::vector<float>& due, int nx) {
    for (std::size_t p = 0; p < due.size(); ++p) {
        if (!same(got[p], due[p])) {
            disagree(s, std::string(what) + " at (" + std::to_string(p % static_cast<std::size_t>(nx) + 1) + ", " +
                            std::to_string(p / static_cast<std::size_t>(nx) + 1) + ") holds " + hex(got[p]) +
                            " where " + hex(due[p]) + " is due");
        }
    }
}

class KeptLines final : public egrid::Console {
public:
    std::vector<std::string> lines;
    std::vector<std::string> places;
    void write_line(std::string_view line, const egrid::Place& from) override {
        lines.emplace_back(line);
        places.push_back(std::string(from.source) + " " + std::to_string(from.line));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Values in(data, size);
    const Sizes s{in.byte() % 72 - 2, in.byte() % 72 - 2, in.byte() % 4};
    const int imh = (s.im + 1) / 2;
    const std::size_t compact_count = imh > 0 && s.jm > 0 ? static_cast<std::size_t>(imh * s.jm) : 0;
    const std::size_t full_count = s.im > 0 && s.jm > 0 ? static_cast<std::size_t>(s.im * s.jm) : 0;
    std::vector<float> compact(compact_count);
    for (float& v : compact) v = in.next();

    // MINMAX and EFILL on the compact field as it is.
    {
        float vmin = 0.0f, vmax = 0.0f, due_min = 0.0f, due_max = 0.0f;
        egrid::MINMAX(compact.data(), imh, s.jm, vmin, vmax);
        plain_MINMAX(compact, imh, s.jm, due_min, due_max);
        if (bits(vmin) != bits(due_min) || bits(vmax) != bits(due_max))
            disagree(s, "MINMAX gives " + hex(vmin) + ", " + hex(vmax) + " where " + hex(due_min) + ", " +
                            hex(due_max) + " are due");
        std::vector<float> field = compact, due = compact;
        KeptLines console;
        std::vector<std::string> due_lines;
        egrid::EFILL(field.data(), imh, s.jm, console);
        plain_EFILL(due, imh, s.jm, due_lines);
        compare(s, "EFILL's field", field, due, imh);
        if (console.lines != due_lines) disagree(s, "EFILL wrote other console lines");
    }

    // FILLV, then the clip pass on its full field. A full field of no points
    // still gets a value that FILLV must leave alone.
    std::vector<float> c = compact, due_c = compact;
    std::vector<float> full(full_count > 0 ? full_count : 1, from_bits(kUnwritten));
    std::vector<float> due_full = full;
    KeptLines console;
    std::vector<std::string> due_lines;
    egrid::FILLV(c.data(), full.data(), s.mode, s.im, s.jm, console);
    plain_FILLV(due_c, due_full, s.mode, s.im, s.jm, due_lines);
    compare(s, "FILLV's compact field", c, due_c, imh > 0 ? imh : 1);
    compare(s, "FILLV's full field", full, due_full, s.im > 0 ? s.im : 1);
    if (console.lines != due_lines) {
        std::string told;
        for (const auto& line : console.lines) told += "\n  '" + line + "'";
        disagree(s, "FILLV wrote the console lines" + told);
    }
    for (std::size_t k = 0; k < console.places.size(); ++k) {
        const std::string due_place = console.lines[k] == kEfillLine ? "EFILL 91" : "FILLV 73";
        if (console.places[k] != due_place) disagree(s, "a console line from " + console.places[k]);
    }
    if (full_count > 0) {
        egrid::clip_negative(full.data(), static_cast<std::int64_t>(full.size()));
        plain_clip(due_full);
        compare(s, "the clipped field", full, due_full, s.im);
    }
    return 0;
}
