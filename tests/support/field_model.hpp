// What the E-grid routines make of a field, written plainly from their rules
// and sharing nothing with the library's code: MINMAX, EFILL with its console
// line, FILLV (clear the full field, then each step literally) and the clip
// of negative heights. Every sum whose result may be NaN goes through add, so
// that the model's NaN bits are those of the rule, whatever this processor's
// own sum would give.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "quelbrandt/egrid.hpp"

namespace testsupport::field_model {

inline void MINMAX(const std::vector<float>& field, int nx, int ny, float& vmin, float& vmax) {
    vmin = 1.0E30f;
    vmax = -1.0E30f;
    for (int j = 1; j <= ny; ++j) {
        for (int i = 1; i <= nx; ++i) {
            const float v = field[static_cast<std::size_t>((i - 1) + (j - 1) * nx)];
            if (!(vmin < v)) vmin = v;
            if (v > vmax) vmax = v;
        }
    }
}

inline constexpr std::string_view kEfillLine = " EFILL:  ALL DATA ON EGRID EQUAL SPVAL";

inline float distance(float v) { return std::fabs(v - egrid::SPVAL); }

/// EFILL on `field` (nx x ny); its console line, if it writes one, goes to `lines`.
inline void EFILL(std::vector<float>& field, int nx, int ny, std::vector<std::string>* lines = nullptr) {
    float vmin = 0.0f, vmax = 0.0f;
    MINMAX(field, nx, ny, vmin, vmax);
    if (distance(vmax) > 1.0E-12f) return;
    double sum = 0.0;
    int count = 0;
    for (int p = 0; p < nx * ny; ++p) {
        const float v = field[static_cast<std::size_t>(p)];
        if (distance(v) >= 1.0E-12f) {
            ++count;
            sum += static_cast<double>(v);
        }
    }
    if (count == 0) {
        if (lines != nullptr) lines->emplace_back(kEfillLine);
        return;
    }
    const float mean = static_cast<float>(sum / static_cast<double>(count));
    for (int p = 0; p < nx * ny; ++p) {
        float& v = field[static_cast<std::size_t>(p)];
        if (distance(v) < 1.0E-12f) v = mean;
    }
}

/// a + b, and when that is NaN: a's NaN if a is one, else b's, quieted (the
/// quiet bit set, sign and payload kept); of two operands that are not NaN,
/// 7FC00000.
inline float add(float a, float b) {
    const float s = a + b;
    if (!std::isnan(s)) return s;
    if (std::isnan(a)) return from_bits(bits(a) | 0x00400000u);
    if (std::isnan(b)) return from_bits(bits(b) | 0x00400000u);
    return from_bits(0x7FC00000u);
}

inline std::string dimensions_line(int im, int jm, int imh) {
    char line[80];
    std::snprintf(line, sizeof line, " dimensions in FILLV  %12d %12d %12d", im, jm, imh);
    return line;
}

/// FILLV of `c` onto `full` (im x jm values; for im < 1 or jm < 1 neither
/// field is touched); its console lines go to `lines`.
inline void FILLV(std::vector<float>& c, std::vector<float>& full, int mode, int im, int jm,
                  std::vector<std::string>* lines = nullptr) {
    const int imh = (im + 1) / 2;
    if (lines != nullptr) lines->push_back(dimensions_line(im, jm, imh));
    if (im < 1 || jm < 1) return;
    EFILL(c, imh, jm, lines);
    auto C = [&](int k, int j) { return c[static_cast<std::size_t>((k - 1) + (j - 1) * imh)]; };
    auto set = [&](int i, int j, float v) { full[static_cast<std::size_t>((i - 1) + (j - 1) * im)] = v; };

    for (int j = 1; j <= jm; ++j)
        for (int i = 1; i <= im; ++i) set(i, j, 0.0f);
    for (int n = 0, j = 1; n < (jm + 1) / 2; ++n, j += 2)
        for (int m = 0, i = 1; m < (im + 1) / 2; ++m, i += 2) set(i, j, C((i + 1) / 2, j));
    for (int n = 0, j = 2; n < (jm - 1) / 2; ++n, j += 2)
        for (int m = 0, i = 2; m < (im - 1) / 2; ++m, i += 2) set(i, j, C(i / 2, j));
    for (int m = 0, i = 2; m < (im - 1) / 2; ++m, i += 2) {
        const int k = i / 2;
        set(i, 1, add(C(k + 1, 1), C(k, 1)) * 0.5f);
        set(i, jm, add(C(k + 1, jm), C(k, jm)) * 0.5f);
    }
    for (int n = 0, j = 2; n < (jm - 1) / 2; ++n, j += 2) {
        set(1, j, add(C(1, j - 1), C(1, j + 1)) * 0.5f);
        set(im, j, add(C(imh, j - 1), C(imh, j + 1)) * 0.5f);
    }
    for (int n = 0, j = 3; n < (jm - 3) / 2; ++n, j += 2) {
        for (int m = 0, i = 2; m < (im - 1) / 2; ++m, i += 2) {
            const int k = i / 2;
            set(i, j, add(add(C(k, j - 1), C(k, j + 1)), add(C(k, j), C(k + 1, j))) * 0.25f);
        }
    }
    for (int n = 0, j = 2; n < (jm - 1) / 2; ++n, j += 2) {
        for (int m = 0, i = 3; m < (im - 3) / 2; ++m, i += 2) {
            const int k = (i - 1) / 2;
            set(i, j, add(add(C(k, j), C(k + 1, j)), add(C(k + 1, j - 1), C(k + 1, j + 1))) * 0.25f);
        }
    }
    auto treat = [&](int i, int j) {
        float& v = full[static_cast<std::size_t>((i - 1) + (j - 1) * im)];
        if (0.0f > v) {
            if (mode == 1) v = 0.0f;
            if (mode == 2) v = 1.0E-5f;
        }
    };
    for (int n = 0, j = 1; n < (jm + 1) / 2; ++n, j += 2)
        for (int m = 0, i = 2; m < (im - 1) / 2; ++m, i += 2) treat(i, j);
    for (int n = 0, j = 2; n < (jm - 1) / 2; ++n, j += 2)
        for (int m = 0, i = 1; m < (im + 1) / 2; ++m, i += 2) treat(i, j);
}

/// The clip of negative heights to +0.0 (-0.0 and NaN are not negative).
inline void clip_negative(std::vector<float>& field) {
    for (float& v : field) {
        if (v < 0.0f) v = 0.0f;
    }
}

}  // namespace testsupport::field_model
