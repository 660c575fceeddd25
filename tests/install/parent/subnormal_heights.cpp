// Writes vurtopo.dat (in the working directory) whose heights are the
// subnormal numbers of 1 to 4 units in the last place, a third of them
// negative: the means of the V points are subnormal too, and the clip pass
// meets negative ones. Only bit patterns are handled here, so the program's
// own flags change nothing.
#include <cstdint>
#include <cstdio>

namespace {

void put_word(std::FILE* f, std::uint32_t word) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                    static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    std::fwrite(bytes, 1, 4, f);
}

}  // namespace

int main() {
    constexpr std::uint32_t kCompact = 101 * 159;
    std::FILE* f = std::fopen("vurtopo.dat", "wb");
    if (f == nullptr) return 1;
    put_word(f, 2 * kCompact * 4);
    for (std::uint32_t k = 0; k < kCompact; ++k) {
        const std::uint32_t units = k % 4 + 1;
        put_word(f, k % 3 == 2 ? (units | 0x80000000u) : units);
    }
    for (std::uint32_t k = 0; k < kCompact; ++k) put_word(f, 0);
    put_word(f, 2 * kCompact * 4);
    return std::fclose(f) == 0 ? 0 : 1;
}
