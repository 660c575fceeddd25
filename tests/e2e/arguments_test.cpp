// The command line: --help and --version answer on standard output, anything
// else is refused with a line that names it and the one-line usage, and none
// of them touches a file; an answer that cannot be written ends with status
// 127 and says why.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "e2e_support.hpp"

namespace {

using testsupport::read_file;
using testsupport::write_file;

const std::string kUsage = "usage: quelbrandt [--help | --version]\n";

// What a refused argument gets on standard error, naming it as shown.
std::string refused(const std::string& shown) {
    return "quelbrandt: unexpected argument '" + shown +
           "': the job takes no arguments; it reads vurtopo.dat in the working directory\n" + kUsage;
}

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::function<void(const std::string& out)> check_out;
    std::string err;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// What a run could damage lies in place: a valid vurtopo.dat, which a job
// that ran would read and expand, and an earlier fort.92, which it would cut
// and write again. Both must stay as they are, and nothing may be added.
const std::string kEarlierOutput = "an earlier output";

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void prepare_files(const e2e::Run& run) {
    write_file(run.path("vurtopo.dat"), e2e::ramp_input());
    write_file(run.path("fort.92"), kEarlierOutput);
}

void expect_files_unchanged(const e2e::Run& run) {
    EXPECT_EQ(listing(run.dir().path()), (std::vector<std::string>{"fort.92", "vurtopo.dat"}));
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == e2e::ramp_input()) << "vurtopo.dat changed";
    EXPECT_EQ(read_file(run.path("fort.92")), kEarlierOutput);
}

TEST_P(ArgumentTest, AnswersWithoutTouchingAFile) {
    const ArgumentCase& c = GetParam();
    e2e::Run run;
    prepare_files(run);
    run.args = c.args;
    const auto outcome = run();
    EXPECT_EQ(outcome.status, c.status);
    c.check_out(outcome.out);
    EXPECT_EQ(outcome.err, c.err);
    expect_files_unchanged(run);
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
    {"short_help_is_not_taken", {"-h"}, 2, says_nothing, refused("-h")},
    {"a_file_name", {"vurtopo.dat"}, 2, says_nothing, refused("vurtopo.dat")},
    {"an_empty_argument", {""}, 2, says_nothing, refused("")},
    // An option stands alone: the word after it is the one named.
    {"help_with_more", {"--help", "--version"}, 2, says_nothing, refused("--version")},
    {"version_with_an_empty_one", {"--version", ""}, 2, says_nothing, refused("")},
    {"the_first_of_several", {"fort.92", "--help"}, 2, says_nothing, refused("fort.92")},
    {"end_of_options", {"--"}, 2, says_nothing, refused("--")},
    // Control characters are shown as \xNN, so the refusal stays one line.
    {"a_line_feed_and_an_escape", {"in\nput\x1b"}, 2, says_nothing, refused("in\\x0Aput\\x1B")},
    {"other_bytes_as_given", {"h\xc3\xb6he~"}, 2, says_nothing, refused("h\xc3\xb6he~")},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentTest, ::testing::ValuesIn(kCases), testsupport::CaseName());

// The help cannot reach standard output: closed, or a full device (made in
// the run's folder). One line on standard error names the system's error.
struct Unwritable {
    const char* name;
    std::function<bool(e2e::Run&)> prepare;  // false: the case cannot be set up here
    int error;
};

void PrintTo(const Unwritable& c, std::ostream* os) { *os << c.name; }

class UnwritableAnswer : public ::testing::TestWithParam<Unwritable> {};

TEST_P(UnwritableAnswer, EndsWith127AndSaysWhy) {
    const Unwritable& c = GetParam();
    e2e::Run run;
    run.args = {"--help"};
    if (!c.prepare(run)) GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    prepare_files(run);
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, "quelbrandt: standard output: " + std::string(std::strerror(c.error)) + "\n");
    EXPECT_EQ(outcome.out, "");
    std::filesystem::remove(run.path("full"));
    expect_files_unchanged(run);
}

const Unwritable kUnwritable[] = {
    {"closed",
     [](e2e::Run& r) {
         r.out = testsupport::Descriptor::closed();
         return true;
     },
     EBADF},
    {"full",
     [](e2e::Run& r) {
         if (!testsupport::make_device(r.path("full"), testsupport::Device::full)) return false;
         r.out = testsupport::Descriptor::file(r.path("full"), O_WRONLY);
         return true;
     },
     ENOSPC},
};

INSTANTIATE_TEST_SUITE_P(Help, UnwritableAnswer, ::testing::ValuesIn(kUnwritable), testsupport::CaseName());

}  // namespace
