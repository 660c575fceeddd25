// The values that a fuzz input spells in a byte or five, for the targets
// that make fields of them, and their bits in a message.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input.hpp"
#include "quelbrandt/egrid.hpp"

namespace fuzzing {

/// An input read as values: a byte below 16 is a value of the table below,
/// one from 16 to 127 the whole number byte - 64, and a byte of 128 or more
/// begins the four bytes of a value's bits, little-endian. Values beyond the
/// input are +0.0.
class ValueReader : public InputReader {
public:
    using InputReader::InputReader;
    float value() {
        if (done()) return 0.0f;
        const std::uint8_t b = byte();
        if (b < 16) return kTable[b];
        if (b < 128) return static_cast<float>(b - 64);
        std::uint32_t w = b;
        for (int k = 1; k < 4; ++k) w |= std::uint32_t{byte()} << (8 * k);
        return std::bit_cast<float>(w);
    }

    static constexpr float kTable[16] = {
        egrid::SPVAL,
        0.0f,
        -0.0f,
        std::bit_cast<float>(0x7FC00000u),
        std::bit_cast<float>(0xFFC00000u),
        std::bit_cast<float>(0x7F800001u),
        -INFINITY,
        INFINITY,
        1.0f,
        -1.0f,
        std::bit_cast<float>(0x497423F1u),  // the next value above SPVAL
        std::bit_cast<float>(0x497423EFu),  // the next below
        std::bit_cast<float>(0x00000001u),
        std::bit_cast<float>(0x80000001u),
        3.0e38f,
        -3.0e38f,
    };
};

/// The value's bits in hexadecimal, for a message.
inline std::string hex(float v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", std::bit_cast<std::uint32_t>(v));
    return b;
}

}  // namespace fuzzing
