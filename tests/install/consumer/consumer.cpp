// Calls FILLV with a console of its own, and COEFI, through the installed
// header, with its standard output closed: the line must come through the
// console and the program must go on. Checks every value bit for bit, writes
// the lines it got to standard error, and exits 0 when all is right. Then
// passes FILLV and EFILL consoles made for the call, a lambda, a Console
// temporary and a function object of its own, and checks what each got.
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
    auto console = [&](std::string_view line, const egrid::Place& from) {
        lines.push_back(std::string(line) + " (" + std::string(from.source) + " " + std::to_string(from.line) + ")");
    };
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

    // The same expansion with a lambda as the console, passed as it is.
    float compact_again[6] = {1.0f, 3.0f, 5.0f, 0.0f, -8.0f, 7.0f};
    float full_again[9];
    std::string fillv_line;
    egrid::FILLV(compact_again, full_again, mode, im, jm, [&](std::string_view line) { fillv_line = line; });
    for (int k = 0; k < 9; ++k) expect_bits("FILLV with a lambda", full_again[k], want[k]);
    if (fillv_line != " dimensions in FILLV             3            3            2") {
        std::fprintf(stderr, "FILLV with a lambda gave the line '%s'\n", fillv_line.c_str());
        ++wrong;
    }

    // A field of SPVAL only: EFILL's one line, through a Console temporary,
    // and through a function object given by name, which is the one called.
    class Keep final : public egrid::Console {
    public:
        explicit Keep(std::string& into) : into_(into) {}
        void write_line(std::string_view line, const egrid::Place& from) override {
            into_ = std::string(line) + " (" + std::string(from.source) + " " + std::to_string(from.line) + ")";
        }

    private:
        std::string& into_;
    };
    struct Count {
        int calls = 0;
        void operator()(std::string_view) { ++calls; }
    };
    float missing[2] = {egrid::SPVAL, egrid::SPVAL};
    const std::int32_t nx = 2, ny = 1;
    std::string efill_line;
    egrid::EFILL(missing, nx, ny, Keep{efill_line});
    if (efill_line != " EFILL:  ALL DATA ON EGRID EQUAL SPVAL (EFILL 91)") {
        std::fprintf(stderr, "EFILL with a Console temporary gave the line '%s'\n", efill_line.c_str());
        ++wrong;
    }
    Count count;
    egrid::EFILL(missing, nx, ny, count);
    if (count.calls != 1) {
        std::fprintf(stderr, "EFILL called the function object given by name %d times\n", count.calls);
        ++wrong;
    }
    for (float m : missing) expect_bits("EFILL of SPVAL only", m, egrid::SPVAL);

    if (std::ferror(stdout)) {
        std::fprintf(stderr, "something was written to standard output\n");
        ++wrong;
    }
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    return wrong == 0 ? 0 : 1;
}
