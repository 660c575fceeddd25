// Whole runs in which a field cannot be obtained (the preloaded allocation
// failure): the exact report, status 127, and no file touched. Needs the
// dynamically linked program.
#include <gtest/gtest.h>

#include "fault_runs.hpp"

namespace {

using faultruns::Left;

struct MemoryCase {
    const char* name;
    int nth_malloc;  // counted from the start of main
    bool output_exists;
    std::string expected_err;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class MemoryFaultTest : public ::testing::TestWithParam<MemoryCase> {};

// The fields are obtained first, before any file is opened, so nothing is
// read or written and the console lines were never made.
TEST_P(MemoryFaultTest, ReportsAndStops) {
    const MemoryCase& c = GetParam();
    e2e::Run run;
    faultruns::prepare(run, c.output_exists);
    run.env.push_back(std::string("LD_PRELOAD=") + QUELBRANDT_FAULT_PRELOAD);
    run.env.push_back("QUELBRANDT_FAIL_MALLOC=" + std::to_string(c.nth_malloc));

    const auto outcome = run();

    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, c.expected_err);
    EXPECT_EQ(outcome.out, "");
    faultruns::expect_files_left(run, Left::nothing, c.output_exists);
}

const MemoryCase kMemoryCases[] = {
    {"no_memory_for_the_full_field", 1, true, "0: ALLOCATE: 127836 bytes requested; not enough memory\n"},
    {"no_memory_for_the_height_field", 2, false, "0: ALLOCATE: 64236 bytes requested; not enough memory\n"},
    {"no_memory_for_the_second_field", 3, true, "0: ALLOCATE: 64236 bytes requested; not enough memory\n"},
};

INSTANTIATE_TEST_SUITE_P(Faults, MemoryFaultTest, ::testing::ValuesIn(kMemoryCases), testsupport::CaseName());

}  // namespace
