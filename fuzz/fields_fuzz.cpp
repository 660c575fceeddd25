// The E-grid routines on small fuzzed fields, checked against plain scalar
// evaluations of their rules (NaN bits included): MINMAX and EFILL on the compact field, FILLV
// with its console lines and what it leaves in the compact field, and the
// clip pass on the full field. A disagreement is told on standard error and
// ends the process with abort(), which the fuzzer keeps as a finding.
//
// The input: im and jm as (byte - 2) modulo 72, so -2 to 69; the mode as a
// byte modulo 4; then the compact field's values, in storage order, as
// fuzzing::ValueReader spells them: a byte below 16 is a value of its table,
// one from 16 to 127 the whole number byte - 64, and a byte of 128 or more
// begins the four bytes of a value's bits, little-endian. Values beyond the
// input are +0.0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "field_model.hpp"
#include "kept_lines.hpp"
#include "quelbrandt/egrid.hpp"
#include "values.hpp"

namespace {

using fuzzing::hex;
using testsupport::bits;
using testsupport::from_bits;
using testsupport::KeptLines;

namespace model = testsupport::field_model;

// ---- The comparison ----------------------------------------------------------

// What a full field holds before FILLV: a signalling NaN, which no sum gives.
constexpr std::uint32_t kUnwritten = 0x7FA5A5A5u;

bool same(float a, float b) { return bits(a) == bits(b); }

struct Sizes {
    int im, jm, mode;
};

[[noreturn]] void disagree(const Sizes& s, const std::string& what) {
    std::fprintf(stderr, "fields_fuzz: im %d, jm %d, mode %d: %s\n", s.im, s.jm, s.mode, what.c_str());
    std::abort();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ValueReader in(data, size);
    const Sizes s{in.byte() % 72 - 2, in.byte() % 72 - 2, in.byte() % 4};
    const int imh = (s.im + 1) / 2;
    const std::size_t compact_count = imh > 0 && s.jm > 0 ? static_cast<std::size_t>(imh * s.jm) : 0;
    const std::size_t full_count = s.im > 0 && s.jm > 0 ? static_cast<std::size_t>(s.im * s.jm) : 0;
    std::vector<float> compact(compact_count);
    for (float& v : compact) v = in.value();

    // MINMAX and EFILL on the compact field as it is.
    {
        float vmin = 0.0f, vmax = 0.0f, due_min = 0.0f, due_max = 0.0f;
        egrid::MINMAX(compact.data(), imh, s.jm, vmin, vmax);
        model::MINMAX(compact, imh, s.jm, due_min, due_max);
        if (bits(vmin) != bits(due_min) || bits(vmax) != bits(due_max))
            disagree(s, "MINMAX gives " + hex(vmin) + ", " + hex(vmax) + " where " + hex(due_min) + ", " +
                            hex(due_max) + " are due");
        std::vector<float> field = compact, due = compact;
        KeptLines console;
        std::vector<std::string> due_lines;
        egrid::EFILL(field.data(), imh, s.jm, console);
        model::EFILL(due, imh, s.jm, &due_lines);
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
    model::FILLV(due_c, due_full, s.mode, s.im, s.jm, &due_lines);
    compare(s, "FILLV's compact field", c, due_c, imh > 0 ? imh : 1);
    compare(s, "FILLV's full field", full, due_full, s.im > 0 ? s.im : 1);
    if (console.lines != due_lines) {
        std::string told;
        for (const auto& line : console.lines) told += "\n  '" + line + "'";
        disagree(s, "FILLV wrote the console lines" + told);
    }
    for (std::size_t k = 0; k < console.places.size(); ++k) {
        const std::string due_place = console.lines[k] == model::kEfillLine ? "EFILL:91" : "FILLV:73";
        if (console.places[k] != due_place) disagree(s, "a console line from " + console.places[k]);
    }
    // FILLV over one array: the same full field and lines.
    {
        std::vector<float> field = full_count > 0 ? std::vector<float>(full_count, from_bits(kUnwritten)) : compact;
        std::copy(compact.begin(), compact.end(), field.begin());
        std::vector<float> aside(static_cast<std::size_t>(5 * ((std::int64_t{s.im} + 1) / 2)) + 1);
        KeptLines over_console;
        egrid::FILLV_over(field.data(), aside.data(), s.mode, s.im, s.jm, over_console);
        if (full_count > 0) compare(s, "FILLV_over's full field", field, due_full, s.im);
        if (over_console.lines != console.lines) disagree(s, "FILLV_over wrote other console lines than FILLV");
    }
    if (full_count > 0) {
        egrid::clip_negative(full.data(), static_cast<std::int64_t>(full.size()));
        model::clip_negative(due_full);
        compare(s, "the clipped field", full, due_full, s.im);
    }
    return 0;
}
