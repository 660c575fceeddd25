// The sample input expanded through the routines as the driver does it, on
// whatever processor the tests run on: the output record, byte for byte as
// the record file holds it (little-endian), has the digest of the sample's
// fort.92.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "field_helpers.hpp"
#include "files.hpp"
#include "quelbrandt/egrid.hpp"
#include "sample.hpp"
#include "sha256.hpp"

namespace {

constexpr std::int32_t IM = 201, JM = 159, IMH = 101;
constexpr std::size_t kCompactCount = IMH * JM;
constexpr std::size_t kFullCount = IM * JM;

std::uint32_t le_word(const std::string& bytes, std::size_t at) {
    std::uint32_t w = 0;
    for (int k = 3; k >= 0; --k) w = w << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    return w;
}

TEST(Sample, ExpandsToTheKnownOutputRecord) {
    const std::string input = testsupport::read_file(testsupport::kSampleInput);
    // One record: its length word, the heights, the second field, the length word again.
    ASSERT_GE(input.size(), 8 + 4 * kCompactCount);
    const std::uint32_t length = le_word(input, 0);
    ASSERT_GE(length, 8 * kCompactCount);
    std::vector<float> heights(kCompactCount);
    for (std::size_t k = 0; k < kCompactCount; ++k) heights[k] = testsupport::from_bits(le_word(input, 4 + 4 * k));

    std::vector<float> full = egridtest::sentinel_field(kFullCount);
    egridtest::KeptLines console;
    egrid::FILLV(heights.data(), full.data(), 1, IM, JM, console);
    egrid::clip_negative(full.data(), static_cast<std::int64_t>(kFullCount));
    EXPECT_EQ(console.lines, std::vector<std::string>{" dimensions in FILLV           201          159          101"});

    std::string payload;
    for (const float v : full) payload += testsupport::le32(testsupport::bits(v));
    EXPECT_EQ(testsupport::sha256_hex(testsupport::record(payload)), testsupport::kSampleOutputSha256);
}

}  // namespace
