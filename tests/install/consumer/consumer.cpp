// Calls FILLV with a console of its own, and COEFI, through the installed
// header, with its standard output closed: the line must come through the
// console and the program must go on. Checks every value bit for bit, writes
// the lines it got to standard error, and exits 0 when all is right.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <quelbrandt/egrid.hpp>

namespace {

int wrong = 0;

std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

void expect_bits(const char* what, float got, float want) {
    if (bits(got) != bits(want)) {
        std::fprintf(stderr, "%s: %08X, want %08X\n", what, static_cast<unsigned>(bits(got)),
                     static_cast<unsigned>(bits(want)));
        ++wrong;
    }
}

}  // namespace

int main() {
    // Nothing can be written to standard output any more: a stream write
    // there would fail at once.
    std::fflush(stdout);
    ::close(1);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    // A 3 x 3 grid: H points at the corners and the centre, compact rows of two.
    float compact[6] = {1.0f, 3.0f, 5.0f, 0.0f, -8.0f, 7.0f};
    float full[9];
    const std::int32_t mode = 1, im = 3, jm = 3;
    std::vector<std::string> lines;
    egrid::ConsoleFunction console{[&](std::string_view line, const egrid::Place& from) {
        lines.push_back(std::string(line) + " (" + std::string(from.source) + " " + std::to_string(from.line) + ")");
    }};
    egrid::FILLV(compact, full, mode, im, jm, console);
    const float want[9] = {1.0f,  2.0f, 3.0f,   // row 1: H, (right + left) * 0.5, H
                           0.0f,  5.0f, 5.0f,   // row 2: (below + above) * 0.5 is -3.5, cleared; H; (3 + 7) * 0.5
                           -8.0f, 0.0f, 7.0f};  // row 3: H, (7 + -8) * 0.5 cleared, H
    for (int k = 0; k < 9; ++k) expect_bits("FILLV", full[k], want[k]);

    // Samples 1, 2, 3, 4 along a row, two points apart: the weights' own bits show.
    const float row[7] = {1.0f, 0.0f, 2.0f, 0.0f, 3.0f, 0.0f, 4.0f};
    const std::int32_t row_im = 7, row_jm = 1, i = 1, j = 1;
    float a = 0, b = 0, c = 0, d = 0;
    egrid::COEFI(row, row_im, row_jm, i, j, a, b, c, d);
    const std::uint32_t coefficients[4] = {0x35880000u, 0x00000000u, 0x3F7FFFF0u, 0x00000000u};
    float expected[4];
    std::memcpy(expected, coefficients, sizeof expected);
    expect_bits("COEFI a", a, expected[0]);
    expect_bits("COEFI b", b, expected[1]);
    expect_bits("COEFI c", c, expected[2]);
    expect_bits("COEFI d", d, expected[3]);

    if (std::ferror(stdout)) {
        std::fprintf(stderr, "something was written to standard output\n");
        ++wrong;
    }
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    return wrong == 0 ? 0 : 1;
}
