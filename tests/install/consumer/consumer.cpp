// Calls FILLV and COEFI through the installed header and checks what they
// give, bit for bit; exits 0 when every value is right.
#include <bit>
#include <cstdint>
#include <cstdio>

#include <quelbrandt/egrid.hpp>

namespace {

int wrong = 0;

void expect_bits(const char* what, float got, std::uint32_t want) {
    if (std::bit_cast<std::uint32_t>(got) != want) {
        std::fprintf(stderr, "%s: %08X, want %08X\n", what, std::bit_cast<std::uint32_t>(got), want);
        ++wrong;
    }
}

}  // namespace

int main() {
    // A 3 x 3 grid: H points at the corners and the centre, compact rows of two.
    float compact[6] = {1.0f, 3.0f, 5.0f, 0.0f, -8.0f, 7.0f};
    float full[9];
    const std::int32_t mode = 1, im = 3, jm = 3;
    egrid::FILLV(compact, full, mode, im, jm);
    const float want[9] = {1.0f,  2.0f, 3.0f,   // row 1: H, (right + left) * 0.5, H
                           0.0f,  5.0f, 5.0f,   // row 2: (below + above) * 0.5 is -3.5, cleared; H; (3 + 7) * 0.5
                           -8.0f, 0.0f, 7.0f};  // row 3: H, (7 + -8) * 0.5 cleared, H
    for (int k = 0; k < 9; ++k) expect_bits("FILLV", full[k], std::bit_cast<std::uint32_t>(want[k]));

    // Samples 1, 2, 3, 4 along a row, two points apart: the weights' own bits show.
    const float row[7] = {1.0f, 0.0f, 2.0f, 0.0f, 3.0f, 0.0f, 4.0f};
    const std::int32_t row_im = 7, row_jm = 1, i = 1, j = 1;
    float a = 0, b = 0, c = 0, d = 0;
    egrid::COEFI(row, row_im, row_jm, i, j, a, b, c, d);
    expect_bits("COEFI a", a, 0x35880000u);
    expect_bits("COEFI b", b, 0x00000000u);
    expect_bits("COEFI c", c, 0x3F7FFFF0u);
    expect_bits("COEFI d", d, 0x00000000u);
    return wrong == 0 ? 0 : 1;
}
