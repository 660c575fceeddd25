// Whole runs in which the disk, the input or the memory fails on purpose (the
// preloaded fault library): the exact report, status 127, and what is left of
// the files. Needs the dynamically linked program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e_support.hpp"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;

// Height i + 1000 j at every H point, so every point of the output differs
// and a partly written file shows how far it got.
float ramp(int k, int j) { return static_cast<float>((j % 2 == 1 ? 2 * k - 1 : 2 * k) + 1000 * j); }

const std::string& input() {
    static const std::string bytes = record(e2e::input_payload(
        e2e::compact_field(ramp), e2e::compact_field([](int k, int j) { return static_cast<float>(k - j); })));
    return bytes;
}

const std::string& output() {
    static const std::string bytes =
        e2e::output_file(e2e::full_field([](int i, int j) { return static_cast<float>(i + 1000 * j); }));
    return bytes;
}

const std::string kNormalOut = e2e::kFillvLine + e2e::kDriverLine;
const std::string kEarlierOutput = std::string(1000000, 'x');

std::string os_report(const std::string& text, const std::string& operation, int unit, int error,
                      const std::string& file_line, int line) {
    return "PGFIO/stdio: " + text + "\nPGFIO-F-/" + operation + "/unit=" + std::to_string(unit) +
           "/error code returned by host stdio - " + std::to_string(error) + ".\n" + file_line +
           " In source file quelbrandt_prog, at line number " + std::to_string(line) + "\n";
}

std::string unit_line(const std::string& name, int record) {
    return " File name = " + name + "    unformatted, sequential access   record = " + std::to_string(record) + "\n";
}

const std::string kDiskFullOnWrite =
    os_report("No space left on device", "unformatted write", 92, 28, unit_line("fort.92", 1), 25);

// A run with the fault library preloaded; `fault` as QUELBRANDT_FAULT reads it.
testsupport::Outcome run_with(e2e::Run& run, const std::string& fault, const std::string& tally = {}) {
    run.env.push_back(std::string("LD_PRELOAD=") + QUELBRANDT_FAULT_PRELOAD);
    if (!fault.empty()) run.env.push_back("QUELBRANDT_FAULT=" + fault);
    if (!tally.empty()) run.env.push_back("QUELBRANDT_FAULT_TALLY=" + tally);
    return run();
}

enum class Left {
    nothing,           // fort.92 neither created nor changed
    cut_and_partial,   // fort.92 cut and holding the first bytes of the record only
    complete,          // every byte written, the close itself failed
};

struct FaultCase {
    const char* name;
    std::string fault;
    bool output_exists;  // fort.92 holds an earlier output of 1000000 bytes
    std::string expected_err;
    Left left;
};

class InjectedFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Console lines are still in the buffer of standard output at every failure
// here, and a failure stop never flushes it.
TEST_P(InjectedFaultTest, ReportsAndStops) {
    const FaultCase& c = GetParam();
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    if (c.output_exists) write_file(run.path("fort.92"), kEarlierOutput);

    const auto outcome = run_with(run, c.fault);

    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, c.expected_err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input()) << "the input is never changed";
    switch (c.left) {
        case Left::nothing:
            if (c.output_exists)
                EXPECT_TRUE(read_file(run.path("fort.92")) == kEarlierOutput);
            else
                EXPECT_FALSE(file_exists(run.path("fort.92")));
            break;
        case Left::cut_and_partial: {
            const std::string got = read_file(run.path("fort.92"));
            EXPECT_LT(got.size(), output().size());
            EXPECT_TRUE(got == output().substr(0, got.size())) << "fort.92 is not a beginning of the record";
            break;
        }
        case Left::complete:
            EXPECT_TRUE(read_file(run.path("fort.92")) == output());
            break;
    }
}

const std::string kInputReadError = os_report("Input/output error", "unformatted read", 1, 5,
                                              unit_line("vurtopo.dat", 1), 19);

const FaultCase kFaults[] = {
    // The disk fills while the record is written: at the first write of the
    // file, and at a later one, after part of the record went out.
    {"disk_full_at_the_first_write", "write:28:1:fort.92", false, kDiskFullOnWrite, Left::cut_and_partial},
    {"disk_full_inside_the_record", "write:28:2:fort.92", true, kDiskFullOnWrite, Left::cut_and_partial},
    // Every byte is out when the end-of-run walk closes the file; the close
    // fails and the report names the last statement, the write.
    {"disk_full_at_the_close", "close:28:1:fort.92", false, kDiskFullOnWrite, Left::complete},
    {"read_error_at_the_length_word", "read:5:1:vurtopo.dat", true, kInputReadError, Left::nothing},
    {"read_error_inside_the_fields", "read:5:2:vurtopo.dat", false, kInputReadError, Left::nothing},
    {"rewind_refused", "lseek:5:1:vurtopo.dat", true,
     os_report("Input/output error", "REWIND", 1, 5, unit_line("vurtopo.dat", 0), 18), Left::nothing},
    {"truncation_check_cannot_position", "lseek:5:1:fort.92", true,
     os_report("Input/output error", "unformatted write", 92, 5, unit_line("fort.92", 0), 25), Left::nothing},
    // The cut of an existing fort.92 is refused, as on an append-only file.
    {"cut_refused", "ftruncate:1:1", true,
     os_report("Operation not permitted", "unformatted write", 92, 1, unit_line("fort.92", 0), 25), Left::nothing},
    // The fields are obtained first, before any file is opened.
    {"no_memory_for_the_full_field", "malloc:12:1", true,
     "0: ALLOCATE: 127836 bytes requested; not enough memory\n", Left::nothing},
    {"no_memory_for_the_height_field", "malloc:12:2", false,
     "0: ALLOCATE: 64236 bytes requested; not enough memory\n", Left::nothing},
    {"no_memory_for_the_second_field", "malloc:12:3", true,
     "0: ALLOCATE: 64236 bytes requested; not enough memory\n", Left::nothing},
};

INSTANTIATE_TEST_SUITE_P(Faults, InjectedFaultTest, ::testing::ValuesIn(kFaults), testsupport::CaseName());

std::map<std::string, long> read_tally(const std::string& path) {
    std::map<std::string, long> counts;
    std::istringstream in(read_file(path));
    std::string call, file;
    long n = 0;
    while (in >> call >> file >> n) counts[call + " " + file] = n;
    return counts;
}

// The write statement flushes nothing, so the last write of fort.92 is the one
// the end-of-run walk makes for the bytes still buffered. A first run through
// the library's streams, failing nothing, counts the writes (and must itself
// be a normal run); the second makes the last of them find a full disk.
TEST(InjectedFault, DiskFullWhenTheEndOfRunWalkFlushes) {
    long writes = 0;
    {
        e2e::Run run;
        write_file(run.path("vurtopo.dat"), input());
        const auto outcome = run_with(run, "", run.path("tally"));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, kNormalOut);
        EXPECT_TRUE(read_file(run.path("fort.92")) == output());
        const auto tally = read_tally(run.path("tally"));
        EXPECT_GT(tally.at("read vurtopo.dat"), 0);
        EXPECT_EQ(tally.at("write vurtopo.dat"), 0);
        EXPECT_EQ(tally.at("close fort.92"), 1);
        writes = tally.at("write fort.92");
        ASSERT_GE(writes, 2) << "the record is larger than one stream buffer";
    }
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    const auto outcome = run_with(run, "write:28:" + std::to_string(writes) + ":fort.92");
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, kDiskFullOnWrite);
    EXPECT_EQ(outcome.out, "") << "the walk fails before standard output is flushed";
    const std::string got = read_file(run.path("fort.92"));
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), output().size());
    EXPECT_TRUE(got == output().substr(0, got.size()));
}

}  // namespace
