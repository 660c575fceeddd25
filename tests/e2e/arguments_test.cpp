// The command line: a lone --help or --version answers on standard output
// without touching a file, and an answer that cannot be written ends with
// status 127 and says why. Any other arguments are ignored: the run is the
// one without them, byte for byte, in its files, streams and status.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "e2e_support.hpp"

namespace {

using testsupport::read_file;
using testsupport::write_file;

// What a run leaves in its folder: each file's name and bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename()] = read_file(entry.path());
    return files;
}

// What a run could damage lies in place: a valid vurtopo.dat, which a job
// that ran would read and expand, and an earlier fort.92, which it would cut
// and write again.
const std::string kEarlierOutput = "an earlier output";

void prepare_files(const e2e::Run& run) {
    write_file(run.path("vurtopo.dat"), e2e::ramp_input());
    write_file(run.path("fort.92"), kEarlierOutput);
}

void expect_files_unchanged(const e2e::Run& run) {
    const std::map<std::string, std::string> prepared{{"fort.92", kEarlierOutput}, {"vurtopo.dat", e2e::ramp_input()}};
    EXPECT_TRUE(contents(run.dir().path()) == prepared) << "the folder changed";
}

struct Answer {
    const char* name;
    const char* argument;
    std::function<void(const std::string& out)> check_out;
};

void PrintTo(const Answer& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ::testing::TestWithParam<Answer> {};

TEST_P(AnswerTest, AnswersWithoutTouchingAFile) {
    const Answer& c = GetParam();
    e2e::Run run;
    prepare_files(run);
    run.args = {c.argument};
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0);
    c.check_out(outcome.out);
    EXPECT_EQ(outcome.err, "");
    expect_files_unchanged(run);
}

// The usage names what a user needs at the prompt: the files, the
// environment and every exit status, and no other status.
void is_the_help(const std::string& out) {
    EXPECT_TRUE(out.starts_with("usage: quelbrandt [--help | --version]\n")) << out;
    for (const char* needed : {"vurtopo.dat", "fort.92", "FOR092", "LANG=japan", "\n  0 ", "\n  127 "})
        EXPECT_NE(out.find(needed), std::string::npos) << "the help does not mention " << needed;
    const auto statuses = out.substr(out.find("Exit status:\n"));
    EXPECT_EQ(statuses.substr(0, statuses.find("\n\n")),
              "Exit status:\n"
              "  0     normal run: the output file is complete\n"
              "  127   failure: a report on standard error says what went wrong");
}

const Answer kAnswers[] = {
    {"help", "--help", is_the_help},
    {"version", "--version", [](const std::string& out) { EXPECT_EQ(out, "quelbrandt " QUELBRANDT_VERSION "\n"); }},
};

INSTANTIATE_TEST_SUITE_P(LoneOptions, AnswerTest, ::testing::ValuesIn(kAnswers), testsupport::CaseName());

// The folders a job may meet: one where it runs to its end (status 0), and
// one without an input, where it fails with its report.
struct Folder {
    const char* name;
    std::function<void(const e2e::Run&)> prepare;
    int status;  // of the run without arguments
};

const Folder kFolders[] = {
    {"a_valid_input", prepare_files, 0},
    {"no_input", [](const e2e::Run&) {}, 127},
};

struct Ignored {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Ignored& c, std::ostream* os) { *os << c.name; }

class IgnoredArguments : public ::testing::TestWithParam<Ignored> {};

TEST_P(IgnoredArguments, RunAsWithoutThem) {
    for (const Folder& folder : kFolders) {
        SCOPED_TRACE(folder.name);
        e2e::Run plain;
        folder.prepare(plain);
        const auto expected = plain();
        ASSERT_EQ(expected.status, folder.status) << expected.err;

        e2e::Run given;
        folder.prepare(given);
        given.args = GetParam().args;
        const auto outcome = given();
        EXPECT_EQ(outcome.status, expected.status);
        EXPECT_EQ(outcome.out, expected.out);
        EXPECT_EQ(outcome.err, expected.err);
        EXPECT_TRUE(contents(given.dir().path()) == contents(plain.dir().path())) << "the files differ";
    }
}

const Ignored kIgnored[] = {
    {"short_help", {"-h"}},
    {"a_file_name", {"vurtopo.dat"}},
    {"an_empty_argument", {""}},
    {"end_of_options", {"--"}},
    {"an_option_of_another_case", {"--HELP"}},
    {"an_option_with_a_value", {"--version=2"}},
    // An option answers only alone.
    {"help_then_version", {"--help", "--version"}},
    {"help_twice", {"--help", "--help"}},
    {"version_then_an_empty_one", {"--version", ""}},
    {"a_name_then_help", {"fort.92", "--help"}},
    {"control_characters", {"in\nput\x1b"}},
    {"other_bytes", {"h\xc3\xb6he~"}},
    {"many", std::vector<std::string>(1000, "--verbose")},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, IgnoredArguments, ::testing::ValuesIn(kIgnored), testsupport::CaseName());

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
