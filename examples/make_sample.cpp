// Makes the sample input vurtopo.dat: synthetic terrain on the compact E-grid
// (101 H points per row, 159 rows) with a sea, a coast, two mountain ranges and
// a few missing heights. Only +, -, *, / are used, so every machine with IEEE
// floats makes the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int IM = 201, JM = 159, IMH = 101;
constexpr float kMissing = 999999.0f;

// A triangle wave of period 1 between -1 and 1, for a ragged coastline.
double wave(double t) {
    t -= static_cast<double>(static_cast<long>(t));
    if (t < 0) t += 1.0;
    return t < 0.5 ? 4.0 * t - 1.0 : 3.0 - 4.0 * t;
}

// A ridge along the segment (x0, y0)-(x1, y1): peak / (1 + (d / width)^2).
double ridge(double x, double y, double x0, double y0, double x1, double y1, double peak, double width) {
    const double dx = x1 - x0, dy = y1 - y0;
    double t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = x - (x0 + t * dx), ey = y - (y0 + t * dy);
    const double q = (ex * ex + ey * ey) / (width * width);
    return peak / (1.0 + q);
}

float height(int i, int j) {
    const double x = static_cast<double>(i - 1) / (IM - 1);
    const double y = static_cast<double>(j - 1) / (JM - 1);
    const double coast = 0.22 + 0.04 * wave(3.0 * y) + 0.015 * wave(11.0 * y + 0.3);
    if (x < coast) return static_cast<float>(-(coast - x) * 900.0);  // sea floor, below zero
    double h = 20.0 + 450.0 * (x - coast);
    h += ridge(x, y, 0.45, 0.10, 0.62, 0.85, 2600.0, 0.035);
    h += ridge(x, y, 0.70, 0.30, 0.95, 0.55, 1900.0, 0.05);
    h += 60.0 * wave(17.0 * x + 5.0 * y);  // foothills
    return static_cast<float>(h);
}

void put_word(std::FILE* f, std::uint32_t w) {
    const unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
    std::fwrite(b, 1, 4, f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<float> heights(IMH * JM), mask(IMH * JM);
    for (int j = 1; j <= JM; ++j) {
        for (int k = 1; k <= IMH; ++k) {
            // Odd rows hold the H points at odd i, even rows those at even i; the
            // last value of an even row has no place on the grid and repeats its neighbour.
            int i = (j % 2 == 1) ? 2 * k - 1 : 2 * k;
            if (i > IM) i = IM - 1;
            const float h = height(i, j);
            heights[static_cast<std::size_t>((k - 1) + (j - 1) * IMH)] = h;
            mask[static_cast<std::size_t>((k - 1) + (j - 1) * IMH)] = h < 0.0f ? 0.0f : 1.0f;
        }
    }
    // Missing heights, as a survey with gaps would leave them.
    const int holes[][2] = {{60, 40}, {61, 40}, {75, 101}, {30, 150}, {88, 17}};
    for (const auto& h : holes) heights[static_cast<std::size_t>((h[0] - 1) + (h[1] - 1) * IMH)] = kMissing;

    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const auto bytes = static_cast<std::uint32_t>((heights.size() + mask.size()) * 4);
    put_word(f, bytes);
    std::fwrite(heights.data(), 4, heights.size(), f);
    std::fwrite(mask.data(), 4, mask.size(), f);
    put_word(f, bytes);
    if (std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
