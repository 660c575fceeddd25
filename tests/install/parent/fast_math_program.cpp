// A program of the parent's own that calls the routines, linked as the
// parent's flags say (fast_math_program) or with -fno-fast-math after them
// (fast_math_program_relinked). Prints the bits of point (2, 1) that FILLV
// makes of heights of 1 and 2 units in the last place, and of -1 unit after
// the clip pass: "00000002 00000000" where nothing is flushed.
#include <quelbrandt/egrid.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

float from_bits(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

}  // namespace

int main() {
    float compact[2] = {from_bits(1), from_bits(2)};
    float full[3] = {};
    const std::int32_t mode = 1, im = 3, jm = 1;
    egrid::FILLV(compact, full, mode, im, jm, [](std::string_view) {});
    float negative[1] = {from_bits(0x80000001u)};
    egrid::clip_negative(negative, 1);
    std::printf("%08x %08x\n", static_cast<unsigned>(bits(full[1])), static_cast<unsigned>(bits(negative[0])));
    return 0;
}
