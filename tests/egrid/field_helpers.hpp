// Helpers shared by the E-grid routine tests.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "kept_lines.hpp"
#include "quelbrandt/egrid.hpp"

namespace egridtest {

using testsupport::bits;
using testsupport::from_bits;

/// A signalling NaN that no routine produces: a point still holding it after
/// a call was never written.
inline constexpr std::uint32_t kSentinel = 0x7FA5A5A5u;

inline std::vector<float> sentinel_field(std::size_t n) { return std::vector<float>(n, from_bits(kSentinel)); }

inline std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    for (float f : v) out.push_back(bits(f));
    return out;
}

inline const float kNaN = std::numeric_limits<float>::quiet_NaN();
inline const float kInf = std::numeric_limits<float>::infinity();

using testsupport::KeptLines;

}  // namespace egridtest
