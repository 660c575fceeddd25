// Test support: the sample input that comes with the sources, and what a run
// makes of it.
#pragma once

namespace testsupport {

/// examples/vurtopo.dat of the sources.
inline constexpr const char* kSampleInput = QUELBRANDT_SAMPLE_INPUT;

/// What sha256sum prints for the fort.92 that a normal run writes for the
/// sample: the same bytes on every architecture.
inline constexpr const char* kSampleOutputSha256 = QUELBRANDT_SAMPLE_OUTPUT_SHA256;

}  // namespace testsupport
