// Failure reports of the unit I/O layer: their exact bytes and the parts the
// stop is told, in contexts of the tests' own; the process's default stop in
// a child process; the allocation failure message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "reports.hpp"
#include "test_context.hpp"
#include "tool_statements.hpp"

namespace {

using testsupport::le32;
using testsupport::os_report;
using testsupport::record;
using testsupport::unit_file_line;
using testsupport::write_file;
using unitio_test::kInputLine;
using unitio_test::kMissingInputReport;
using unitio_test::kOpen;
using unitio_test::kRead;
using unitio_test::kReadPlace;
using unitio_test::kWrite;
using unitio_test::open_input;
using unitio_test::read_two_items;
using unitio_test::stop_of;
using unitio_test::TestContext;
using unitio_test::write_one_record;

// Makes the full device in the case's directory and names it by FOR092; skips
// the case where no device node can be made.
void output_to_the_full_device(testsupport::ScratchDir& dir, TestContext& context) {
    // Writes to such a device fail with ENOSPC, which the full-disk cases rely on. Making a device
    // node commonly needs a privilege, so a refusal skips the case rather than failing it, and
    // errno is read before anything else can change it. GTEST_SKIP returns from this helper alone:
    // a caller has to test IsSkipped() itself before going on.
    if (!testsupport::make_device(dir.file("full"), testsupport::Device::full))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    // Set in the context's own environment, not the process's, so the setting cannot leak into
    // another test. The variable decides which file unit 92 is written to.
    context.environment["FOR092"] = dir.file("full");
}

// One failing run of the unit layer and the exact bytes it must report. The two functions are kept
// apart because a failure in preparing is a fault of the test's surroundings, while a failure in
// the body is what the test is about.
struct FailureCase {
    const char* name;
    std::function<void(testsupport::ScratchDir&, TestContext&)> prepare;  // files and environment
    std::function<void(unitio::Context&)> body;
    std::string expected_err;  // "$DIR" stands for the scratch directory
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A table's case in a directory of its own, entered while the case runs,
// since the cases name their files as the tool does: prepared, then its body
// and the close of every unit, and what the stop was told.
template <class Case>
class CaseInItsDirectory : public ::testing::TestWithParam<Case> {
protected:
    // Leaves `ran` false where the preparation skipped the case or failed.
    void run() {
        // A local of this function, so it is gone before the fixture's `dir` is destroyed. The
        // checks made after run() therefore no longer stand in the scratch directory and must name
        // files by dir.path().
        const testsupport::WorkingDirectory here(dir.path());
        const Case& c = this->GetParam();
        // A preparation may use fatal assertions, as the one calling mkfifo does. Those return
        // from the lambda alone, and this wrapper turns them into a return from run() as well.
        ASSERT_NO_FATAL_FAILURE(c.prepare(dir, context));
        if (this->IsSkipped()) return;
        // The close of the units belongs inside the watched call: a record small enough to stay in
        // the stream's buffer meets the full device only at close_all(), and that stop has to be
        // caught too.
        stopped = stop_of([&] {
            c.body(*context);
            context->close_all();
        });
        // Reached only when the preparation held and stop_of returned. An empty `stopped` alone
        // would not tell a skipped case from one whose stop was never called.
        ran = true;
    }

    // Declared before the context, hence destroyed after it: whatever the context still does with
    // its files while it is destroyed, the directory object outlives it.
    testsupport::ScratchDir dir;
    TestContext context;
    // Empty until run() has watched the body, and still empty afterwards if no failure reached the
    // stop.
    std::optional<unitio_test::Stopped> stopped;
    bool ran = false;
};

// TEST_P and INSTANTIATE_TEST_SUITE_P paste the fixture's name into identifiers, so the template
// needs a plainly named class for each table.
class FailureReportTest : public CaseInItsDirectory<FailureCase> {};

// Compares the whole report byte for byte, blanks and line ends included, so a change of wording
// or spacing in the layer shows here first.
TEST_P(FailureReportTest, ReportsExactlyAndStops) {
    // An assertion that fails inside run() leaves only run(); the wrapper is what ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(run());
    if (!ran) return;
    const FailureCase& c = GetParam();
    std::string expected = c.expected_err;
    // The directory's name is known only at run time, so the table carries a mark of four
    // characters that is replaced here. For example "$DIR/full" becomes the scratch directory's
    // path followed by "/full".
    for (std::size_t at; (at = expected.find("$DIR")) != std::string::npos;) expected.replace(at, 4, dir.path());
    // Not a fatal check, so that the report is still compared, and shown, when the stop was never
    // called.
    EXPECT_TRUE(stopped.has_value()) << "the stop was never called";
    EXPECT_EQ(context.reports, expected);
    // None of the cases writes to the console, so text here would mean that a report or a record
    // went to the wrong stream.
    EXPECT_EQ(context.output.text(), "");
}

// The read cases turn on read_two_items needing 128 bytes from one record: 127 bytes end in error
// 219, while 128 bytes satisfy both items, so that a cut trailing word then gives 217. The place
// in a report tells which statement failed: 17 for the open, 18 for the rewind, 19 for the read
// and 25 for the write. A new case must keep to those places, since they come from the shared
// statements.
const FailureCase kCases[] = {
    {"missing_input", [](auto&, auto&) {}, open_input,
     "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
     " File name = vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"open_names_the_file_as_given", [](auto&, auto&) {},
     [](auto& u) { u.open_old(1, "  absent.dat ", "unformatted", kOpen); },
     "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
     " File name =   absent.dat \n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"blank_name", [](auto&, auto&) {}, [](auto& u) { u.open_old(1, "   ", "unformatted", kOpen); },
     "PGFIO-F-211/OPEN/unit=1/invalid file name.\n File name =    \n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"negative_unit", [](auto&, auto&) {}, [](auto& u) { u.open_old(-3, "x", "unformatted", kOpen); },
     "PGFIO-F-212/OPEN/unit=-3/invalid unit number.\n File name = x\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"already_connected", [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), ""); },
     [](auto& u) {
         // Unit 1 takes the file first. The second open names it with a leading blank, and must
         // still be recognised as the same file, though the report prints the name with its blank,
         // as given.
         open_input(u);
         u.open_old(2, " vurtopo.dat", "unformatted", kOpen);
     },
     "PGFIO-F-207/OPEN/unit=2/file is already connected to another unit.\n File name =  vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"formatted_unit", [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), record("abcd")); },
     [](auto& u) {
         // The open itself must succeed, with the form accepted in mixed case. The conflict is
         // found only when an unformatted read begins, which is why the report names the read and
         // not the open.
         u.open_old(1, "vurtopo.dat", "Formatted", kOpen);
         u.begin_read(1, kRead);
     },
     "PGFIO-F-215/unformatted read/unit=1/formatted/unformatted file conflict.\n"
     " File name = vurtopo.dat    formatted, sequential access   record = 0\n" +
         kReadPlace},
    {"empty_input", [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), ""); }, read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"short_first_item", [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), record(std::string(63, 'a'))); },
     read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"short_second_item", [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), record(std::string(127, 'a'))); },
     read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    // The rest of a record too short for its items is passed over without a
    // test that it exists: the end of the file there changes nothing.
    {"short_record_without_its_trailing_word",
     [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), le32(63) + std::string(63, 'a')); }, read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"short_record_cut_inside_its_trailing_word",
     [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), le32(100) + std::string(100, 'a') + "d\0"); },
     read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"short_record_cut_inside_its_payload",
     [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), le32(100) + std::string(70, 'a')); }, read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"continued_record_too_short",
     [](auto& d, auto&) {
         // One record in three pieces. The high bit of a leading word says that another piece
         // follows, and that of a trailing word that a piece came before. The pieces hold 100, 0
         // and 10 bytes, so the record has 110 bytes, short of the 128 the items need. The empty
         // middle piece must neither end the record nor count as the end of the file.
         write_file(d.file("vurtopo.dat"), le32(100 | 0x80000000u) + std::string(100, 'a') + le32(100) +
                                               le32(0 | 0x80000000u) + le32(0x80000000u) + le32(10) +
                                               std::string(10, 'b') + le32(10 | 0x80000000u));
     },
     read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"payload_missing", [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), le32(200) + std::string(100, 'a')); },
     read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"trailing_word_cut",
     [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), le32(128) + std::string(128, 'a') + "\x80\0"); },
     read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"leading_word_cut", [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), std::string("\x80\x01", 2)); },
     read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"fifo_refuses_rewind", [](auto& d, auto&) { ASSERT_EQ(::mkfifo(d.file("vurtopo.dat").c_str(), 0600), 0); },
     read_two_items, os_report(ESPIPE, "REWIND", 1, unit_file_line("vurtopo.dat", 0), 18)},
    {"missing_directory", [](auto&, auto& t) { t.environment["FOR092"] = "no/such/dir/out"; },
     [](auto& u) { write_one_record(u, 8); }, os_report(ENOENT, "unformatted write", 92, "", 25)},
    {"empty_output_name", [](auto&, auto& t) { t.environment["FOR092"] = ""; }, [](auto& u) { write_one_record(u, 8); },
     os_report(ENOENT, "unformatted write", 92, "", 25)},
    {"disk_full_while_writing", output_to_the_full_device, [](auto& u) { write_one_record(u, 5000); },
     os_report(ENOSPC, "unformatted write", 92, unit_file_line("$DIR/full", 1), 25)},
    {"disk_full_while_closing_at_the_end", output_to_the_full_device,
     [](auto& u) { write_one_record(u, 100); },  // held in the stream's buffer until the end-of-run walk
     os_report(ENOSPC, "unformatted write", 92, unit_file_line("$DIR/full", 1), 25)},
    {"japanese_209", [](auto&, auto& t) { t.environment["LANG"] = "japan"; }, open_input,
     "PGFIO-F-209/OPEN/unit=1/\xc2\xb8\xba\xdf\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xca\xa4\xa4\xa5\xd5\xa5\xa1\xa5\xa4"
     "\xa5\xeb\xa4\xcb\xc2\xd0\xa4\xb7\xa4\xc6'OLD'\xa4\xf2\xbb\xd8\xc4\xea\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9.\n"
     " File name = vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"japanese_only_for_exactly_japan", [](auto&, auto& t) { t.environment["LANG"] = "japan.eucJP"; }, open_input,
     "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
     " File name = vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"japanese_leaves_system_texts",
     [](auto&, auto& t) {
         // Both settings are needed: the language that changes the text of error 209, and an empty
         // file name that makes the system refuse the open with ENOENT. The expected report is the
         // same as without the language.
         t.environment["LANG"] = "japan";
         t.environment["FOR092"] = "";
     },
     [](auto& u) { write_one_record(u, 8); }, os_report(ENOENT, "unformatted write", 92, "", 25)},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailureReportTest, ::testing::ValuesIn(kCases), testsupport::CaseName());

// The stop is told the report's parts, as the report prints them, so that no
// caller need read the report.
struct PartsCase {
    const char* name;
    std::function<void(testsupport::ScratchDir&, TestContext&)> prepare;
    std::function<void(unitio::Context&)> body;
    // Filled by position in the table: code, operation, unit, source, line, record, file, text,
    // system error.
    unitio_test::Stopped expected;  // "$DIR" in its file stands for the scratch directory
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

class FailurePartsTest : public CaseInItsDirectory<PartsCase> {};

// Checks the parts one by one, so that a failure names the part that differs, where the comparison
// of whole reports would show only two long strings.
TEST_P(FailurePartsTest, AreThoseOfTheReport) {
    ASSERT_NO_FATAL_FAILURE(run());
    if (!ran) return;
    const PartsCase& c = GetParam();
    // Fatal, unlike the same check on the reports, because the lines below read through the
    // optional.
    ASSERT_TRUE(stopped.has_value());
    unitio_test::Stopped expected = c.expected;
    // Here the mark counts only at the start of the name: rfind with position 0 is a test for a
    // prefix. A plain name such as "vurtopo.dat" stays as it is.
    if (expected.file.rfind("$DIR", 0) == 0) expected.file.replace(0, 4, dir.path());
    EXPECT_EQ(stopped->code, expected.code);
    EXPECT_EQ(stopped->operation, expected.operation);
    EXPECT_EQ(stopped->unit, expected.unit);
    EXPECT_EQ(stopped->source, expected.source);
    EXPECT_EQ(stopped->line, expected.line);
    // Empty where the failure came before any record was reached, as in a failed open, and 1 for a
    // failure in the first record.
    EXPECT_EQ(stopped->record, expected.record);
    EXPECT_EQ(stopped->file, expected.file);
    // The bare message: the full stop that ends it in the printed report is not part of it.
    EXPECT_EQ(stopped->text, expected.text);
    // Kept apart from the code. A missing input has code 209 but system error ENOENT, a short
    // record has 0 here, and a failed write has the same number in both.
    EXPECT_EQ(stopped->system_error, expected.system_error);
}

// The same bytes as in the japanese_209 report above, less the closing full stop. They are written
// as escapes so that the encoding of the source file cannot alter them; a change to one copy must
// be made to the other.
const std::string kJapanese209 =
    "\xc2\xb8\xba\xdf\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xca\xa4\xa4\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xcb\xc2\xd0"
    "\xa4\xb7\xa4\xc6'OLD'\xa4\xf2\xbb\xd8\xc4\xea\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9";

// A few cases of differing kinds are enough here, since the wording is covered by the table above:
// errors with a number of their own, errors of the system, and a refused allocation, which has no
// unit, file or place.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailurePartsTest,
    ::testing::Values(
        PartsCase{"missing_input",
                  [](auto&, auto&) {},
                  open_input,
                  {209, "OPEN", 1, "quelbrandt_prog", 17, std::nullopt, "vurtopo.dat",
                   "'OLD' specified for file which does not exist", ENOENT}},
        PartsCase{"japanese_209",
                  [](auto&, auto& c) { c.environment["LANG"] = "japan"; },
                  open_input,
                  {209, "OPEN", 1, "quelbrandt_prog", 17, std::nullopt, "vurtopo.dat", kJapanese209, ENOENT}},
        PartsCase{"short_second_item",
                  [](auto& d, auto&) { write_file(d.file("vurtopo.dat"), record(std::string(127, 'a'))); },
                  read_two_items,
                  {219, "unformatted read", 1, "quelbrandt_prog", 19, 1, "vurtopo.dat",
                   "attempt to read/write past end of record", 0}},
        PartsCase{
            "missing_directory",
            [](auto&, auto& c) { c.environment["FOR092"] = "no/such/dir/out"; },
            [](auto& u) { write_one_record(u, 8); },
            {ENOENT, "unformatted write", 92, "quelbrandt_prog", 25, std::nullopt, "", std::strerror(ENOENT), ENOENT}},
        PartsCase{
            "disk_full_while_closing_at_the_end",
            output_to_the_full_device,
            [](auto& u) { write_one_record(u, 100); },
            {ENOSPC, "unformatted write", 92, "quelbrandt_prog", 25, 1, "$DIR/full", std::strerror(ENOSPC), ENOSPC}},
        PartsCase{"storage",
                  [](auto&, auto&) {},
                  [](auto& u) { u.obtain_storage(std::size_t{1} << 62, 4); },
                  {0, "ALLOCATE", 0, "", 0, std::nullopt, "", "not enough memory", 0}}),
    testsupport::CaseName());

// A close in the end-of-run walk names the unit's last statement, whose place
// the unit keeps on its own: the caller's text may be gone by then.
TEST(LastStatement, IsNamedAfterTheCallersTextIsGone) {
    testsupport::ScratchDir dir;
    TestContext context;
    output_to_the_full_device(dir, context);
    // The helper's skip returned from the helper only; without this the test would go on with no
    // device behind unit 92.
    if (IsSkipped()) return;
    {
        // Lives in this block alone, so that by the close below the text given as the place no
        // longer exists.
        std::string source = "written_here";
        context->begin_write(92, unitio::Place{source, 7});
        // 18 is the length of the text without its terminating null. So little stays in the
        // stream's buffer, and the full device is not met before the close.
        context->write_item("held in the buffer", 18, 1);
        context->end_write();
        // Overwrites the characters in place, at the same length, before the string goes. A unit
        // that had kept a reference to the caller's text would then report question marks, rather
        // than pass by luck on memory not yet reused.
        source.assign(source.size(), '?');
    }
    // Nothing before this line is watched for a stop, so the failure has to come from the close
    // itself.
    EXPECT_TRUE(stop_of([&] { context->close_all(); }).has_value());
    EXPECT_EQ(context.reports,
              os_report(ENOSPC, "unformatted write", 92, unit_file_line(dir.file("full"), 1), 7, "written_here"));
}

// The stop is told what the report says: its code, operation and unit.
TEST(Stop, IsToldTheCodeOperationAndUnit) {
    testsupport::ScratchDir dir;
    const testsupport::WorkingDirectory here(dir.path());
    TestContext context;
    // The same context is used again after this stop, so the second half also shows that one
    // failed statement does not spoil the next.
    const auto missing = stop_of([&] { open_input(*context); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->code, 209);
    EXPECT_EQ(missing->operation, "OPEN");
    EXPECT_EQ(missing->unit, 1);
    // Changed after the context has already been in use: the name of unit 92's file has to be
    // looked up when the unit is first written, not when the context is made.
    context.environment["FOR092"] = "no/such/dir/out";
    const auto unwritable = stop_of([&] { write_one_record(*context, 8); });
    ASSERT_TRUE(unwritable.has_value());
    // For a failure of the system the code is the errno value itself, where the missing input
    // above has the layer's own number, 209.
    EXPECT_EQ(unwritable->code, ENOENT);
    EXPECT_EQ(unwritable->operation, "unformatted write");
    EXPECT_EQ(unwritable->unit, 92);
}

// The stop of the process's context (and of any context without a stop of its
// own): the report on standard error, then status 127 at once, without a
// flush, so what the streams still hold is lost.
TEST(DefaultStop, LosesWhatTheStreamsStillHold) {
    testsupport::ScratchDir dir;
    // The default stop ends the process, so it can be watched only from outside, in a child. The
    // child also keeps the changes to the process's context away from the other tests.
    const auto outcome = testsupport::run_in_child(dir.path(), [] {
        unitio::Context& io = unitio::process_context();
        // Still in the stream's buffer when the open fails. The empty output expected below is the
        // proof that the stop did not flush it.
        io.write_console_line({lines::text("held in the buffer")}, kWrite);
        io.open_old(1, "vurtopo.dat", "unformatted", kOpen);
    });
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kMissingInputReport);
}

TEST(DefaultStop, EndsAContextOfOnesOwnTheSameWay) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [] {
        // Made without a TestContext, so there is no stop of the test's own to catch the failure.
        unitio::Context context;
        context.write_console_line({lines::text("held in the buffer")}, kWrite);
        open_input(context);
    });
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kMissingInputReport);
}

// A request that cannot be met, and one whose size does not even fit the
// size type: the message gives the bytes asked for, exactly.
struct StorageCase {
    const char* name;
    std::size_t count;
    std::size_t size;
    std::string expected;
};

void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailureTest : public ::testing::TestWithParam<StorageCase> {};

TEST_P(AllocationFailureTest, WritesOneMessageAndStops) {
    TestContext context;
    // Nothing is done with a result, since a request that were met would return normally and leave
    // the optional empty, failing the next check.
    const auto stopped = stop_of([&] { context->obtain_storage(GetParam().count, GetParam().size); });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, 0);
    EXPECT_EQ(stopped->operation, "ALLOCATE");
    EXPECT_EQ(context.reports, GetParam().expected);
}

// With a 64-bit size type this is 2^64 - 1. Its square, 2^128 - 2^65 + 1, still fits in 128 bits,
// so no request can ask for a longer number than the last case prints.
constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();

// The first product, 2^61 * 4 = 2^63, still fits the size type and must be refused as too large.
// The next two, 2^64 and 2^64 + 4, do not fit, and the message must give them unwrapped. The
// shifts assume a 64-bit std::size_t.
INSTANTIATE_TEST_SUITE_P(
    Requests, AllocationFailureTest,
    ::testing::Values(StorageCase{"too_large", std::size_t{1} << 61, 4,
                                  "0: ALLOCATE: 9223372036854775808 bytes requested; not enough memory\n"},
                      // Wrapped, the product would be 0 or 4 bytes, which any allocator gives.
                      StorageCase{"product_wraps_to_zero", std::size_t{1} << 62, 4,
                                  "0: ALLOCATE: 18446744073709551616 bytes requested; not enough memory\n"},
                      StorageCase{"product_wraps_to_four", (std::size_t{1} << 62) + 1, 4,
                                  "0: ALLOCATE: 18446744073709551620 bytes requested; not enough memory\n"},
                      StorageCase{"largest_operands", kMost, kMost,
                                  "0: ALLOCATE: 340282366920938463426481119284349108225 bytes requested; not enough "
                                  "memory\n"}),
    testsupport::CaseName());

// The tool's own form, without a context: the same message on standard error
// in one write, then status 127.
TEST(AllocationFailure, OverflowingRequestOfTheToolEndsTheProcess) {
    testsupport::ScratchDir dir;
    // In a child for the same reason as the default stop: the process's context has no stop that
    // returns to the test.
    const auto outcome = testsupport::run_in_child(
        dir.path(), [] { unitio::process_context().obtain_storage(std::size_t{1} << 62, 4); });
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, "0: ALLOCATE: 18446744073709551616 bytes requested; not enough memory\n");
}

}  // namespace
