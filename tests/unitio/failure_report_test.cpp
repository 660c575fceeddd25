// Failure reports of the unit I/O layer: exact standard-error bytes and the
// failure stop, each in a child process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "quelbrandt/unitio.hpp"
#include "reports.hpp"
#include "scratch_dir.hpp"
#include "unitio_internal.hpp"

namespace {

using testsupport::le32;
using testsupport::os_report;
using testsupport::record;
using testsupport::unit_file_line;
using testsupport::write_file;

// Each report ends with the place of the call that failed, and the expected texts below spell
// these numbers out. Changing 17, 18, 19 or 25 here means changing those texts too.
constexpr unitio::Place kOpen{"quelbrandt_prog", 17};
constexpr unitio::Place kRewind{"quelbrandt_prog", 18};
constexpr unitio::Place kRead{"quelbrandt_prog", 19};
constexpr unitio::Place kWrite{"quelbrandt_prog", 25};

// The name is relative, so the file is looked for in the child's scratch directory; a case that
// creates no vurtopo.dat there gets the failed OPEN.
void open_input() { unitio::open_old(1, "vurtopo.dat", "unformatted", kOpen); }

// Shared body of the input cases. Each step passes its own place, so the report shows how far the
// run got: a missing file stops at 17, a fifo at 18, a bad record at 19. The two items take 16 * 4
// = 64 bytes each, so a record must hold 128 bytes to satisfy both.
void read_two_items() {
    open_input();
    unitio::rewind(1, kRewind);
    static char a[64], b[64];
    unitio::begin_read(1, kRead);
    unitio::read_item(a, 16, 4);
    unitio::read_item(b, 16, 4);
    unitio::end_read();
}

// Writes one record of zero bytes to unit 92. The size must not exceed the 8192 bytes of the
// payload, which is static and therefore zero-filled; the normal-end test relies on those zeros.
void write_one_record(std::size_t bytes) {
    static char payload[8192];
    unitio::begin_write(92, kWrite);
    unitio::write_item(payload, static_cast<std::int32_t>(bytes), 1);
    unitio::end_write();
}

// The count is 1 because the failing read statement has already begun the first record. A failure
// before that shows record = 0, as in the formatted_unit and fifo_refuses_rewind cases.
const std::string kInputLine = " File name = vurtopo.dat    unformatted, sequential access   record = 1\n";
const std::string kReadPlace = " In source file quelbrandt_prog, at line number 19\n";

struct FailureCase {
    const char* name;
    std::function<void(testsupport::ScratchDir&)> prepare;  // files and environment, in the child
    // Runs after prepare in the same child. It may return without failing, in which case the
    // normal end that follows has to produce the expected failure.
    std::function<void()> body;
    std::string expected_err;  // "$DIR" stands for the scratch directory
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureReportTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureReportTest, ReportsOnStandardErrorAndStopsWith127) {
    testsupport::ScratchDir dir;
    const FailureCase& c = GetParam();
    // The full device, for the cases that name it.
    if (!testsupport::make_device(dir.file("full"), testsupport::Device::full))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    // The body runs in a child because the failure stop ends the process, and because the
    // environment changes must not reach other tests. LANG and FOR092 are cleared first, so
    // settings inherited from the tester choose neither the message language nor the output file.
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        ::unsetenv("LANG");
        ::unsetenv("FOR092");
        // Must come after the two variables are cleared, since several cases set them again here.
        c.prepare(dir);
        c.body();
        // Reached only when the body returns. The disk_full_while_closing_at_the_end case depends
        // on it: its 100 bytes fit in the stream's buffer, and the full device is noticed only
        // when the buffer is written out.
        unitio::normal_end();
    });
    std::string expected = c.expected_err;
    // The scratch path is known only at run time, so it is filled in here: "$DIR/full" becomes the
    // directory's path followed by "/full". The search restarts from the front each time and ends
    // when no marker remains.
    for (std::size_t at; (at = expected.find("$DIR")) != std::string::npos;) expected.replace(at, 4, dir.path());
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, expected);
    EXPECT_EQ(outcome.out, "");
}

// These objects are initialised in order of definition, so the table must stay below kInputLine
// and kReadPlace, which it copies. For the input cases, 219 means the record itself is too short
// (63 or 127 bytes where 128 are needed), while 217 means the file ends before the record does, as
// when 200 bytes are announced and 100 are present.
const FailureCase kCases[] = {
    {"missing_input", [](auto&) {}, open_input,
     "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
     " File name = vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"open_names_the_file_as_given", [](auto&) {}, [] { unitio::open_old(1, "  absent.dat ", "unformatted", kOpen); },
     "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
     " File name =   absent.dat \n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"blank_name", [](auto&) {}, [] { unitio::open_old(1, "   ", "unformatted", kOpen); },
     "PGFIO-F-211/OPEN/unit=1/invalid file name.\n File name =    \n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"negative_unit", [](auto&) {}, [] { unitio::open_old(-3, "x", "unformatted", kOpen); },
     "PGFIO-F-212/OPEN/unit=-3/invalid unit number.\n File name = x\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"already_connected", [](auto& d) { write_file(d.file("vurtopo.dat"), ""); },
     [] {
         // The two names differ only by a leading blank, yet count as one file, so connecting it
         // to unit 2 fails. The report still shows the name with its blank, as it was given.
         open_input();
         unitio::open_old(2, " vurtopo.dat", "unformatted", kOpen);
     },
     "PGFIO-F-207/OPEN/unit=2/file is already connected to another unit.\n File name =  vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"formatted_unit", [](auto& d) { write_file(d.file("vurtopo.dat"), record("abcd")); },
     [] {
         // The mixed-case form is accepted and the open succeeds; the conflict appears only when
         // the unformatted read begins, hence the place 19 and record = 0.
         unitio::open_old(1, "vurtopo.dat", "Formatted", kOpen);
         unitio::begin_read(1, kRead);
     },
     "PGFIO-F-215/unformatted read/unit=1/formatted/unformatted file conflict.\n"
     " File name = vurtopo.dat    formatted, sequential access   record = 0\n" +
         kReadPlace},
    {"empty_input", [](auto& d) { write_file(d.file("vurtopo.dat"), ""); }, read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"short_first_item", [](auto& d) { write_file(d.file("vurtopo.dat"), record(std::string(63, 'a'))); },
     read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"short_second_item", [](auto& d) { write_file(d.file("vurtopo.dat"), record(std::string(127, 'a'))); },
     read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"continued_record_too_short",
     [](auto& d) {
         // One record in three parts of 100, 0 and 10 bytes. The top bit of a leading word says
         // that another part follows, and that of a trailing word that a part came before. The
         // first item takes 64 bytes, leaving 36 + 0 + 10 = 46 for the second, which needs 64: the
         // read crosses the part boundaries and then fails with 219.
         write_file(d.file("vurtopo.dat"), le32(100 | 0x80000000u) + std::string(100, 'a') + le32(100) +
                                               le32(0 | 0x80000000u) + le32(0x80000000u) + le32(10) +
                                               std::string(10, 'b') + le32(10 | 0x80000000u));
     },
     read_two_items,
     "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" + kInputLine + kReadPlace},
    {"payload_missing", [](auto& d) { write_file(d.file("vurtopo.dat"), le32(200) + std::string(100, 'a')); },
     read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"trailing_word_cut",
     [](auto& d) { write_file(d.file("vurtopo.dat"), le32(128) + std::string(128, 'a') + "\x80\0"); }, read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"leading_word_cut", [](auto& d) { write_file(d.file("vurtopo.dat"), std::string("\x80\x01", 2)); }, read_two_items,
     "PGFIO-F-217/unformatted read/unit=1/attempt to read past end of file.\n" + kInputLine + kReadPlace},
    {"fifo_refuses_rewind", [](auto& d) { ASSERT_EQ(::mkfifo(d.file("vurtopo.dat").c_str(), 0600), 0); },
     read_two_items, os_report(ESPIPE, "REWIND", 1, unit_file_line("vurtopo.dat", 0), 18)},
    {"missing_directory", [](auto&) { ::setenv("FOR092", "no/such/dir/out", 1); }, [] { write_one_record(8); },
     os_report(ENOENT, "unformatted write", 92, "", 25)},
    {"empty_output_name", [](auto&) { ::setenv("FOR092", "", 1); }, [] { write_one_record(8); },
     os_report(ENOENT, "unformatted write", 92, "", 25)},
    {"disk_full_while_writing", [](auto& d) { ::setenv("FOR092", d.file("full").c_str(), 1); },
     [] { write_one_record(5000); }, os_report(ENOSPC, "unformatted write", 92, unit_file_line("$DIR/full", 1), 25)},
    {"disk_full_while_closing_at_the_end", [](auto& d) { ::setenv("FOR092", d.file("full").c_str(), 1); },
     [] { write_one_record(100); },  // held in the stream's buffer until the end-of-run walk
     os_report(ENOSPC, "unformatted write", 92, unit_file_line("$DIR/full", 1), 25)},
    {"japanese_209", [](auto&) { ::setenv("LANG", "japan", 1); }, open_input,
     "PGFIO-F-209/OPEN/unit=1/\xc2\xb8\xba\xdf\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xca\xa4\xa4\xa5\xd5\xa5\xa1\xa5\xa4"
     "\xa5\xeb\xa4\xcb\xc2\xd0\xa4\xb7\xa4\xc6'OLD'\xa4\xf2\xbb\xd8\xc4\xea\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9.\n"
     " File name = vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"japanese_only_for_exactly_japan", [](auto&) { ::setenv("LANG", "japan.eucJP", 1); }, open_input,
     "PGFIO-F-209/OPEN/unit=1/'OLD' specified for file which does not exist.\n"
     " File name = vurtopo.dat\n"
     " In source file quelbrandt_prog, at line number 17\n"},
    {"japanese_leaves_system_texts",
     [](auto&) {
         ::setenv("LANG", "japan", 1);
         ::setenv("FOR092", "", 1);
     },
     [] { write_one_record(8); }, os_report(ENOENT, "unformatted write", 92, "", 25)},
};

// GoogleTest requires the generated names to be unique and made of ASCII letters, digits and
// underscores, so new cases should be named accordingly.
INSTANTIATE_TEST_SUITE_P(Cases, FailureReportTest, ::testing::ValuesIn(kCases), testsupport::CaseName());

// The Japanese texts are checked against their Unicode form through iconv, so
// a wrong byte in the EUC-JP table cannot hide.
struct JapaneseCase {
    const char* name;
    // Tells a missing file (209) from an existing empty one (217); the input text is empty in both
    // cases and is ignored when this is false.
    bool input_exists;
    std::string input;
    // Includes the final newline, because the test compares up to and including the first line
    // break.
    std::string expected_utf8_heading;
};

void PrintTo(const JapaneseCase& c, std::ostream* os) { *os << c.name; }

class JapaneseTextTest : public ::testing::TestWithParam<JapaneseCase> {};

// Converts with the iconv program, which exits with an error on bytes that are not valid EUC-JP.
// The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
// returns a value.
std::string to_utf8(const std::string& euc_jp, testsupport::ScratchDir& dir) {
    write_file(dir.file("report.euc"), euc_jp);
    const auto o = testsupport::run_program({"/bin/sh", "-c", "iconv -f EUC-JP -t UTF-8 report.euc"}, dir.path(),
                                            {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
}

TEST_P(JapaneseTextTest, IsTheTextOfTheCodeInEucJp) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        ::setenv("LANG", "japan", 1);
        if (GetParam().input_exists) write_file("vurtopo.dat", GetParam().input);
        // One body reaches all three codes: it stops at the open when the file is missing, and at
        // the read when the file is empty or its record holds just the 5 bytes of "short".
        read_two_items();
    });
    EXPECT_EQ(outcome.status, 127);
    const std::string utf8 = to_utf8(outcome.err, dir);
    // Only the heading is translated, so the file and place lines are cut off. With no newline at
    // all, npos + 1 wraps to 0 and the comparison is made with an empty string, which fails.
    EXPECT_EQ(utf8.substr(0, utf8.find('\n') + 1), GetParam().expected_utf8_heading);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, JapaneseTextTest,
    ::testing::Values(
        JapaneseCase{"code_209", false, "",
                     "PGFIO-F-209/OPEN/unit=1/存在していないファイルに対して'OLD'を指定しています.\n"},
        JapaneseCase{"code_217", true, "",
                     "PGFIO-F-217/unformatted read/unit=1/ファイルの終わりを越えて入力しようとしています.\n"},
        JapaneseCase{"code_219", true, record("short"),
                     "PGFIO-F-219/unformatted read/unit=1/レコードの終わりを越えて入出力しようとしています.\n"}),
    testsupport::CaseName());

TEST(FailureStop, LosesWhatTheStreamsStillHold) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [] {
        // This call succeeds and leaves the line in standard output's buffer. The open that
        // follows fails, and the empty output below shows that the stop does not flush.
        unitio::write_console_line({unitio::text("held in the buffer")}, kWrite);
        open_input();
    });
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.out, "");
}

// Counterpart of the failure stop: neither the console line nor the record is flushed or closed by
// the test itself, so both must be written out by the normal end.
TEST(NormalEnd, WritesWhatTheStreamsHoldAndExitsZero) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        ::setenv("FOR092", "out", 1);
        unitio::write_console_line({unitio::integer(201), unitio::integer(159)}, kWrite);
        write_one_record(100);
        unitio::normal_end();
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "          201          159\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(testsupport::read_file(dir.file("out")), record(std::string(100, '\0')));
}

// Console lines that cannot reach standard output fail the run rather than
// vanish: at once when unbuffered, at the normal end when held in the buffer.
TEST(ConsoleFailure, FullStandardOutputIsReported) {
    for (const bool unbuffered : {true, false}) {
        testsupport::ScratchDir dir;
        if (!testsupport::make_device(dir.file("full"), testsupport::Device::full))
            GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
        const auto outcome = testsupport::run_in_child(dir.path(), [&] {
            // Descriptor 1 is redirected beneath the existing stdout stream. The buffering mode
            // has to be set before the first output, as C allows setvbuf only before other
            // operations on a stream.
            const int full = ::open("full", O_WRONLY);
            ASSERT_GE(full, 0);
            ::dup2(full, 1);
            if (unbuffered) std::setvbuf(stdout, nullptr, _IONBF, 0);
            unitio::write_console_line({unitio::integer(1)}, unitio::Place{"FILLV", 73});
            unitio::normal_end();
        });
        EXPECT_EQ(outcome.status, 127) << unbuffered;
        EXPECT_EQ(outcome.err,
                  os_report(ENOSPC, "list-directed write", 6,
                            " File name = stdout     formatted, sequential access   record = 0\n", 73, "FILLV"))
            << unbuffered;
    }
}

TEST(AllocationFailure, WritesOneMessageAndStops) {
    testsupport::ScratchDir dir;
    // The request is 2^61 * 4 = 2^63 bytes: it still fits an unsigned 64-bit size but is one more
    // than the largest signed value, so the message also shows that the size is printed unsigned.
    const auto outcome = testsupport::run_in_child(dir.path(), [] { unitio::obtain_storage(std::size_t{1} << 61, 4); });
    EXPECT_EQ(outcome.status, 127);
    // A copy that can be edited, since the outcome is const and a sanitizer build may have to drop
    // a leading line.
    std::string err = outcome.err;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator announces a request beyond its limit on
    // standard error itself before it hands back the null pointer.
    if (err.starts_with("==") && err.find("AddressSanitizer failed to allocate") < err.find('\n'))
        err.erase(0, err.find('\n') + 1);
#endif
    EXPECT_EQ(err, "0: ALLOCATE: 9223372036854775808 bytes requested; not enough memory\n");
}

}  // namespace
