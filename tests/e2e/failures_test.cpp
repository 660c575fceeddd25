// Whole runs that fail: the exact report on standard error, status 127, and
// what is left of the files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e_support.hpp"

namespace {

using testsupport::file_exists;
using testsupport::le32;
using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;

// An input record holds two compact fields of 101 x 159 four-byte reals, so 2 * 16059 * 4 = 128472
// bytes; one byte less already makes the second item too short. All bytes are zero, which reads as
// 0.0 in both fields.
const std::string kValidPayload = std::string(128472, '\0');
const std::string kReadPlace = " In source file quelbrandt_prog, at line number 19\n";
// The record number is 1 even when the file is empty: it names the record being read, not the last
// one finished.
const std::string kInputFileLine = " File name = vurtopo.dat    unformatted, sequential access   record = 1\n";
const std::string k217 = "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n";
const std::string k219 = "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n";
// A complete report in itself, unlike k217 and k219, which need kInputFileLine and kReadPlace
// after them. The failed OPEN gives the bare file name, with no form, access or record.
const std::string k209 =
    "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
    " File name = vurtopo.dat\n"
    " In source file quelbrandt_prog, at line number 17\n";

struct ReadFailure {
    const char* name;
    // Tells a missing file (209 from OPEN) from an existing empty one (217 from the read); `input`
    // is the same for both.
    bool input_exists;
    std::string input;
    std::string expected_err;
    // Left empty, no LANG entry is added to the run's base environment, which has none either, and
    // the English texts are expected.
    std::string lang = {};
};

// Found by GoogleTest through the argument's namespace; it keeps inputs of 100000 bytes and more
// out of the test listing and the failure messages.
void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

class ReadFailureTest : public ::testing::TestWithParam<ReadFailure> {};

// A failed read comes before any console line and before unit 92 is touched.
TEST_P(ReadFailureTest, ReportsAndLeavesTheFilesAlone) {
    const ReadFailure& c = GetParam();
    // Without an earlier fort.92 the run must not create one; with one it must not cut it. Each
    // pass has a new Run, hence a new directory, so the first pass cannot influence the second.
    for (const bool output_exists : {false, true}) {
        e2e::Run run;
        if (!c.lang.empty()) run.env.push_back("LANG=" + c.lang);
        if (c.input_exists) write_file(run.path("vurtopo.dat"), c.input);
        if (output_exists) write_file(run.path("fort.92"), "earlier output");
        const auto outcome = run();
        EXPECT_EQ(outcome.status, 127);
        EXPECT_EQ(outcome.err, c.expected_err);
        EXPECT_EQ(outcome.out, "");
        if (output_exists) {
            EXPECT_EQ(read_file(run.path("fort.92")), "earlier output");
        } else {
            EXPECT_FALSE(file_exists(run.path("fort.92")));
        }
        if (c.input_exists) {
            EXPECT_EQ(read_file(run.path("vurtopo.dat")), c.input);
        }
    }
}

// The Japanese texts as EUC-JP bytes.
const std::string kJapanese209 =
    "\xc2\xb8\xba\xdf\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xca\xa4\xa4\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xcb\xc2\xd0\xa4"
    "\xb7\xa4\xc6'OLD'\xa4\xf2\xbb\xd8\xc4\xea\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9";
// Only the message text, as in the other two: the table puts the code and unit in front and the
// full stop behind.
const std::string kJapanese217 =
    "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xce\xbd\xaa\xa4\xef\xa4\xea\xa4\xf2\xb1\xdb\xa4\xa8\xa4\xc6\xc6\xfe\xce"
    "\xcf\xa4\xb7\xa4\xe8\xa4\xa6\xa4\xc8\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9";
const std::string kJapanese219 =
    "\xa5\xec\xa5\xb3\xa1\xbc\xa5\xc9\xa4\xce\xbd\xaa\xa4\xef\xa4\xea\xa4\xf2\xb1\xdb\xa4\xa8\xa4\xc6\xc6\xfe\xbd"
    "\xd0\xce\xcf\xa4\xb7\xa4\xe8\xa4\xa6\xa4\xc8\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9";

// The length word decides between the two codes. Below 128472 the items cannot fit and 219 is due,
// even if the file ends early: a word of 128000 before 100000 bytes gives 219. If the word
// promises enough but the file ends first, 217 is due: 500000 before the same 100000 bytes. The
// first item alone takes 64236 bytes, so 64235 is the longest record that fails on it. The rows
// copy the strings above, which must therefore stay defined before this table.
const ReadFailure kReadFailures[] = {
    {"missing_input", false, "", k209},
    {"empty_input", true, "", k217 + kInputFileLine + kReadPlace},
    {"first_item_short", true, record(std::string(64235, 'a')), k219 + kInputFileLine + kReadPlace},
    {"second_item_short", true, record(std::string(128471, 'a')), k219 + kInputFileLine + kReadPlace},
    // A record too short for the items fails with 219 whatever follows it:
    // its rest is passed over, never read.
    {"one_byte_record", true, record("a"), k219 + kInputFileLine + kReadPlace},
    {"one_byte_record_without_its_trailing_word", true, le32(1) + "a", k219 + kInputFileLine + kReadPlace},
    {"second_item_short_without_its_trailing_word", true, le32(100000) + std::string(100000, 'a'),
     k219 + kInputFileLine + kReadPlace},
    {"second_item_short_and_the_file_shorter_than_its_length_word", true, le32(128000) + std::string(100000, 'a'),
     k219 + kInputFileLine + kReadPlace},
    // The same after an empty subrecord that goes on: the last one ends the
    // record, so its second item is too long before any of it is read.
    {"second_item_short_in_the_last_subrecord_without_its_trailing_word", true,
     le32(0x80000000u) + le32(0x80000000u) + le32(100000) + std::string(70000, 'a'),
     k219 + kInputFileLine + kReadPlace},
    {"length_word_beyond_the_file", true, le32(128472) + std::string(128471, 'a'), k217 + kInputFileLine + kReadPlace},
    {"long_length_word_beyond_the_file", true, le32(500000) + std::string(100000, 'a'),
     k217 + kInputFileLine + kReadPlace},
    {"file_ends_inside_trailing_word", true, le32(128472) + kValidPayload + "\x58\xf5\x01",
     k217 + kInputFileLine + kReadPlace},
    {"japanese_209", false, "",
     "PGFIO-F-209/OPEN/unit=1/" + kJapanese209 +
         ".\n File name = vurtopo.dat\n"
         " In source file quelbrandt_prog, at line number 17\n",
     "japan"},
    {"japanese_217", true, "",
     "PGFIO-F-217/unformatted read/unit=1/" + kJapanese217 + ".\n" + kInputFileLine + kReadPlace, "japan"},
    {"japanese_219", true, record("short"),
     "PGFIO-F-219/unformatted read/unit=1/" + kJapanese219 + ".\n" + kInputFileLine + kReadPlace, "japan"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, ReadFailureTest, ::testing::ValuesIn(kReadFailures), testsupport::CaseName());

TEST(InputFailure, FifoRefusesTheRewind) {
    e2e::Run run;
    ASSERT_EQ(::mkfifo(run.path("vurtopo.dat").c_str(), 0644), 0);
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, e2e::os_report(ESPIPE, "REWIND", 1, e2e::unit_file_line("vurtopo.dat", 0), 18));
    EXPECT_FALSE(file_exists(run.path("fort.92")));
}

// EFILL's line is not expected, since a field of zeros is not a field of SPVAL.
const std::string kNormalOut = e2e::kFillvLine + e2e::kGridSizesLine;
// The full field has 201 * 159 = 31959 reals, 127836 bytes, and means of zeros are zero. With its
// two length words the file has 127844 bytes.
const std::string kZeroOutput = record(std::string(127836, '\0'));

void write_valid_input(const e2e::Run& run) { write_file(run.path("vurtopo.dat"), record(kValidPayload)); }

TEST(Output, GoesToFort92UnlessFor092NamesAnotherFile) {
    {
        e2e::Run run;
        write_valid_input(run);
        const auto outcome = run();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, kNormalOut);
        EXPECT_EQ(outcome.err, "");
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two files of 127844
        // bytes.
        EXPECT_TRUE(read_file(run.path("fort.92")) == kZeroOutput);
    }
    {
        e2e::Run run;
        write_valid_input(run);
        write_file(run.path("fort.92"), "untouched");
        // The folder must be there before the run: the tool does not make it, as the
        // missing_directory case shows.
        ASSERT_EQ(::mkdir(run.path("sub").c_str(), 0755), 0);
        run.env.push_back("FOR092=sub/heights.rec");
        const auto outcome = run();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, kNormalOut);
        EXPECT_TRUE(read_file(run.path("sub/heights.rec")) == kZeroOutput);
        EXPECT_EQ(read_file(run.path("fort.92")), "untouched");
    }
    {
        // A name longer than 255 characters is used whole.
        e2e::Run run;
        write_valid_input(run);
        // 401 characters in all, but each part has 200, within the usual limit of 255 for one file
        // name, so only the length of the whole is put to the test.
        const std::string name = std::string(200, 'a') + "/" + std::string(200, 'b');
        ASSERT_EQ(::mkdir(run.path(std::string(200, 'a')).c_str(), 0755), 0);
        run.env.push_back("FOR092=" + name);
        const auto outcome = run();
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(read_file(run.path(name)) == kZeroOutput);
    }
}

TEST(Output, AnExistingFileIsCutToTheRecord) {
    e2e::Run run;
    write_valid_input(run);
    // Far longer than the 127844 bytes written, so any x left behind the record would make the
    // comparison fail.
    write_file(run.path("fort.92"), std::string(1000000, 'x'));
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(read_file(run.path("fort.92")) == kZeroOutput);
}

TEST(Output, NullDeviceTakesTheRecord) {
    e2e::Run run;
    write_valid_input(run);
    if (!testsupport::make_device(run.path("null"), testsupport::Device::null))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    run.env.push_back("FOR092=null");
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kNormalOut);
    EXPECT_EQ(outcome.err, "");
}

struct OutputFailure {
    const char* name;
    // Returns void because ASSERT_ and GTEST_SKIP leave the function they stand in with a plain
    // return.
    std::function<void(e2e::Run&)> prepare;
    std::string expected_err;  // "$DIR" stands for the run's directory
    // Root passes over permission bits, so the cases that rest on chmod only fail as expected
    // under another uid.
    bool as_nobody = false;
};

void PrintTo(const OutputFailure& c, std::ostream* os) { *os << c.name; }

class OutputFailureTest : public ::testing::TestWithParam<OutputFailure> {};

// The console lines are still in the stream's buffer when the write fails, and
// a failure stop never flushes it.
TEST_P(OutputFailureTest, ReportsAndStops) {
    const OutputFailure& c = GetParam();
    if (c.as_nobody && !e2e::can_run_as_nobody())
        GTEST_SKIP() << "its permission checks need a run as uid 65534: " << e2e::why_not_as_nobody();
    e2e::Run run;
    write_valid_input(run);
    // A preparation that failed (or found that it cannot be made here) must
    // not be followed by a run of the binary.
    ASSERT_NO_FATAL_FAILURE(c.prepare(run));
    // A GTEST_SKIP in the preparation leaves only that lambda, and a skip is not a fatal failure,
    // so the assertion above lets it through.
    if (IsSkipped()) return;
    // As uid 65534 the run uses a copy of the binary in a separate directory, so closing the run's
    // own directory does not stop the program from starting.
    const auto outcome = run(c.as_nobody);
    std::string expected = c.expected_err;
    for (std::size_t at; (at = expected.find("$DIR")) != std::string::npos;) expected.replace(at, 4, run.dir().path());
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, expected);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(read_file(run.path("vurtopo.dat")), record(kValidPayload));
}

const std::string kNoSuchFile = e2e::os_report(ENOENT, "unformatted write", 92, "", 25);

// The file line shows how far the unit got. There is none when no file could be found or created,
// only the name when an existing file refuses to be opened, and the full line with record 1 when
// the file was open and the write itself failed.
const OutputFailure kOutputFailures[] = {
    {"empty_for092", [](e2e::Run& r) { r.env.push_back("FOR092="); }, kNoSuchFile},
    {"missing_directory", [](e2e::Run& r) { r.env.push_back("FOR092=no/such/dir/fort.92"); }, kNoSuchFile},
    {"disk_full",
     [](e2e::Run& r) {
         if (!testsupport::make_device(r.path("full"), testsupport::Device::full))
             GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
         r.env.push_back("FOR092=full");
     },
     e2e::os_report(ENOSPC, "unformatted write", 92, e2e::unit_file_line("full", 1), 25)},
    {"unwritable_directory", [](e2e::Run& r) { ASSERT_EQ(::chmod(r.dir().path().c_str(), 0555), 0); },
     e2e::os_report(EACCES, "unformatted write", 92, "", 25), true},
    {"unwritable_fort92",
     [](e2e::Run& r) {
         write_file(r.path("fort.92"), "old");
         ASSERT_EQ(::chmod(r.path("fort.92").c_str(), 0444), 0);
     },
     e2e::os_report(EACCES, "unformatted write", 92, e2e::named_file_line("fort.92"), 25), true},
    {"unwritable_empty_fort92",
     [](e2e::Run& r) {
         // An existing file without content must give the same report as one with content, file
         // name included.
         write_file(r.path("fort.92"), "");
         ASSERT_EQ(::chmod(r.path("fort.92").c_str(), 0444), 0);
     },
     e2e::os_report(EACCES, "unformatted write", 92, e2e::named_file_line("fort.92"), 25), true},
};

INSTANTIATE_TEST_SUITE_P(Outputs, OutputFailureTest, ::testing::ValuesIn(kOutputFailures), testsupport::CaseName());

TEST(Input, ReadOnlyInputIsEnough) {
    if (!e2e::can_run_as_nobody())
        GTEST_SKIP() << "its permission checks need a run as uid 65534: " << e2e::why_not_as_nobody();
    e2e::Run run;
    write_valid_input(run);
    // Uid 65534 may read this file but not write it, so the run succeeds only if the input can be
    // opened for reading alone. The directory itself stays open to all users, which lets the run
    // create fort.92.
    ASSERT_EQ(::chmod(run.path("vurtopo.dat").c_str(), 0444), 0);
    const auto outcome = run(true);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kNormalOut);
    EXPECT_TRUE(read_file(run.path("fort.92")) == kZeroOutput);
}

}  // namespace
