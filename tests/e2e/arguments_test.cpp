// The command line: --help and --version answer on standard output, anything
// else is refused with a one-line usage, and none of them touches a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_support.hpp"

namespace {

using testsupport::file_exists;

const std::string kUsage = "usage: quelbrandt [--help | --version]\n";

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::function<void(const std::string& out)> check_out;
    std::string err;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// The directory holds no vurtopo.dat, so a job that ran would end with 127;
// and fort.92 is a FIFO, so a job that opened its output would wait there
// until the time limit ends it.
TEST_P(ArgumentTest, AnswersWithoutTouchingAFile) {
    const ArgumentCase& c = GetParam();
    e2e::Run run;
    ASSERT_EQ(::mkfifo(run.path("fort.92").c_str(), 0644), 0);
    run.args = c.args;
    const auto outcome = run();
    EXPECT_EQ(outcome.status, c.status);
    c.check_out(outcome.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_FALSE(file_exists(run.path("vurtopo.dat")));
}

void says_nothing(const std::string& out) { EXPECT_EQ(out, ""); }

// The usage names what a user needs at the prompt: the files, the
// environment and every exit status.
void is_the_help(const std::string& out) {
    EXPECT_TRUE(out.starts_with(kUsage)) << out;
    for (const char* needed : {"vurtopo.dat", "fort.92", "FOR092", "LANG=japan", "\n  0 ", "\n  2 ", "\n  127 "})
        EXPECT_NE(out.find(needed), std::string::npos) << "the help does not mention " << needed;
}

const ArgumentCase kCases[] = {
    {"help", {"--help"}, 0, is_the_help, ""},
    {"version",
     {"--version"},
     0,
     [](const std::string& out) { EXPECT_EQ(out, "quelbrandt " QUELBRANDT_VERSION "\n"); },
     ""},
    {"short_help_is_not_taken", {"-h"}, 2, says_nothing, kUsage},
    {"a_file_name", {"vurtopo.dat"}, 2, says_nothing, kUsage},
    {"an_empty_argument", {""}, 2, says_nothing, kUsage},
    {"help_with_more", {"--help", "--version"}, 2, says_nothing, kUsage},
    {"end_of_options", {"--"}, 2, says_nothing, kUsage},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentTest, ::testing::ValuesIn(kCases), testsupport::CaseName());

}  // namespace
