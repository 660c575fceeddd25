// The four-point cubic shared by COEFI and COEFJ: its weights and their use.
#pragma once

#include <bit>
#include <cstdint>

#include "lanes.hpp"

namespace egrid::detail {

// One row per output (a, b, c, d), one column per sample. Four weights are the
// floats nearest to six-decimal values, not to -1/6, 1/6, -13/3 and 11/6, and
// are written by their bits so that no reading of a decimal can move them.
inline constexpr float kCubicWeights[4][4] = {
    {std::bit_cast<float>(0xBE2AAAC1u), 0.5f, -0.5f, std::bit_cast<float>(0x3E2AAAC1u)},
    {1.5f, -4.0f, 3.5f, -1.0f},
    {std::bit_cast<float>(0xC08AAAAAu), 9.5f, -7.0f, std::bit_cast<float>(0x3FEAAAA8u)},
    {4.0f, -6.0f, 4.0f, -1.0f},
};

// s w for a weight that is neither zero nor NaN: a NaN sample gives itself,
// quieted, as the processor's multiply does. The compiler may carry out a
// product by -1 as a negation, which flips a NaN's sign, so the NaN is chosen
// here rather than left to the product.
inline float weighted(float s, float w) {
    return s == s ? s * w : std::bit_cast<float>(std::bit_cast<std::uint32_t>(s) | lanes::kQuietBit);
}

// (s1 w1 + s2 w2) + (s3 w3 + s4 w4), every product and sum rounded to float;
// the pairing is part of the result, and so is the order of each sum's
// operands where NaNs meet (lanes::One::add).
inline float weigh(const float (&w)[4], float s1, float s2, float s3, float s4) {
    const float p12 = lanes::One::add(weighted(s1, w[0]), weighted(s2, w[1]));
    const float p34 = lanes::One::add(weighted(s3, w[2]), weighted(s4, w[3]));
    return lanes::One::add(p12, p34);
}

inline void cubic_through(float s1, float s2, float s3, float s4, float& a, float& b, float& c, float& d) {
    a = weigh(kCubicWeights[0], s1, s2, s3, s4);
    b = weigh(kCubicWeights[1], s1, s2, s3, s4);
    c = weigh(kCubicWeights[2], s1, s2, s3, s4);
    d = weigh(kCubicWeights[3], s1, s2, s3, s4);
}

}  // namespace egrid::detail
