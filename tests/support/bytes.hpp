// Test support: the bytes of values and records, as record files hold them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace testsupport {

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

/// Little-endian bytes of a 32-bit word, as record files frame their payloads.
inline std::string le32(std::uint32_t word) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[static_cast<std::size_t>(k)] = static_cast<char>((word >> (8 * k)) & 0xFFu);
    return s;
}

/// One record of a record file: length words around the payload.
inline std::string record(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    return le32(n) + std::string(payload) + le32(n);
}

/// The bytes of `n` floats in storage order.
inline std::string float_bytes(const float* values, std::size_t n) {
    std::string s(n * 4, '\0');
    std::memcpy(s.data(), values, n * 4);
    return s;
}

}  // namespace testsupport
