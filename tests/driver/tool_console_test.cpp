// The tool's console: the routines' lines through the process's unit 6 into
// standard output, the failure report of a line's fixed place when it cannot
// be written, and several threads writing at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "child.hpp"
#include "driver.hpp"
#include "files.hpp"
#include "quelbrandt/egrid.hpp"
#include "quelbrandt/unitio.hpp"
#include "reports.hpp"

namespace {

constexpr float S = egrid::SPVAL;
const std::string kDimensions3x3 = " dimensions in FILLV             3            3            2\n";
const std::string kAllSpecial = " EFILL:  ALL DATA ON EGRID EQUAL SPVAL\n";

TEST(ToolConsole, WritesTheLinesThroughUnit6) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [] {
        float compact[6] = {S, S, S, S, S, S};
        float full[9];
        driver::ToolConsole console;
        egrid::FILLV(compact, full, 1, 3, 3, console);
        unitio::normal_end();
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kDimensions3x3 + kAllSpecial);
    EXPECT_EQ(outcome.err, "");
}

// The routines hand their items to unit 6, whose writer composes each line:
// at the sizes where the widths show, the lines are those of the rules.
TEST(ToolConsole, WritesTheRoutinesLinesWhateverTheSizes) {
    struct Sizes {
        std::int32_t im, jm;
        const char* line;
    };
    const Sizes sizes[] = {
        {0, 3, " dimensions in FILLV             0            3            0\n"},
        {-3, -1, " dimensions in FILLV            -3           -1           -1\n"},
        {2147483647, 0, " dimensions in FILLV    2147483647            0   1073741824\n"},
        {-2147483647 - 1, -2147483647 - 1, " dimensions in FILLV   -2147483648  -2147483648  -1073741823\n"},
    };
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        driver::ToolConsole console;
        float none[1] = {0};
        for (const Sizes& s : sizes) egrid::FILLV(none, none, 1, s.im, s.jm, console);
        float special[2] = {S, S};
        egrid::EFILL(special, 2, 1, console);
        unitio::normal_end();
    });
    std::string expected;
    for (const Sizes& s : sizes) expected += s.line;
    expected += kAllSpecial;
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, expected);
}

// Standard output unbuffered into a pipe that nobody reads, SIGPIPE ignored:
// the first byte of the line fails with EPIPE, and the report names the
// line's fixed place.
testsupport::Outcome write_into_a_closed_pipe(const std::function<void(driver::ToolConsole&)>& body) {
    testsupport::ScratchDir dir;
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("no pipe");
    ::close(ends[0]);
    testsupport::Launch l;
    l.cwd = dir.path();
    l.out = testsupport::Descriptor::handed(ends[1]);
    l.ignore_sigpipe = true;
    l.body = [&] {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        driver::ToolConsole console;
        body(console);
        unitio::normal_end();
    };
    return testsupport::run(l);
}

std::string console_report(int line, std::string_view source) {
    return testsupport::os_report(EPIPE, "list-directed write", 6,
                                  " File name = stdout     formatted, sequential access   record = 0\n", line, source);
}

TEST(ToolConsole, AFailedLineOfFILLVEndsTheRunWithItsPlace) {
    const auto outcome = write_into_a_closed_pipe([](driver::ToolConsole& console) {
        float compact[6] = {1, 2, 3, 4, 5, 6};
        float full[9];
        egrid::FILLV(compact, full, 1, 3, 3, console);
    });
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, console_report(73, "FILLV"));
}

TEST(ToolConsole, AFailedLineOfEFILLEndsTheRunWithItsPlace) {
    const auto outcome = write_into_a_closed_pipe([](driver::ToolConsole& console) {
        float field[4] = {S, S, S, S};
        egrid::EFILL(field, 2, 2, console);
    });
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, console_report(91, "EFILL"));
}

// Threads that write their first line at the same moment, run a few hundred
// times, each run a process of its own (the layer makes its unit list at the
// first use). Every run must end normally with every line whole.
class Threads : public ::testing::TestWithParam<int> {};

TEST_P(Threads, EachLineArrivesWhole) {
    constexpr int kRuns = 300;
    const int threads = GetParam();
    const std::string line = " dimensions in FILLV             5            3            3\n";
    std::string expected;
    for (int t = 0; t < threads; ++t) expected += line;
    testsupport::ScratchDir dir, captures;
    testsupport::Launch l;
    l.argv = {CONSOLE_THREADS_PROGRAM, std::to_string(threads)};
    l.cwd = dir.path();
    l.capture_dir = captures.path();
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto outcome = testsupport::run(l);
        if (outcome.status == 0 && outcome.out == expected && outcome.err.empty()) continue;
        if (failed++ == 0) {
            ADD_FAILURE() << "run " << run << " ended with status " << outcome.status << ", standard output:\n"
                          << outcome.out << "standard error:\n"
                          << outcome.err;
        }
    }
    EXPECT_EQ(failed, 0) << "of " << kRuns << " runs with " << threads << " threads";
}

INSTANTIATE_TEST_SUITE_P(ToolConsole, Threads, ::testing::Values(2, 8),
                         [](const auto& tp) { return std::to_string(tp.param) + "Threads"; });

}  // namespace
