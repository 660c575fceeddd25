// Helpers shared by the E-grid routine tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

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

/// Sends the console lines of the routines to a file of the test program
/// while it lives, so a test that calls them in bulk keeps its own output
/// readable.
class QuietStdout {
public:
    QuietStdout() : captured_(1, sink()) {}

private:
    static std::string sink() {
        static const testsupport::ScratchDir dir;
        return dir.file("console");
    }
    testsupport::CapturedOutput captured_;
};

}  // namespace egridtest
