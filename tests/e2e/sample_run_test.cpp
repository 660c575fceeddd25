// A whole run on the sample input that comes with the sources: its fort.92
// has the one digest it has on every architecture the tool is built for.
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "sample.hpp"
#include "sha256.hpp"

namespace {

TEST(Sample, RunWritesTheKnownOutput) {
    e2e::Run run;
    testsupport::write_file(run.path("vurtopo.dat"), testsupport::read_file(testsupport::kSampleInput));
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, e2e::kFillvLine + e2e::kGridSizesLine);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(testsupport::sha256_hex(testsupport::read_file(run.path("fort.92"))), testsupport::kSampleOutputSha256);
}

}  // namespace
