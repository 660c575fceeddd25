// The code table: the Japanese texts of its codes, as a report under
// LANG=japan prints them.
#include <gtest/gtest.h>

#include <string>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "test_context.hpp"
#include "tool_statements.hpp"

namespace {

using testsupport::record;
using testsupport::write_file;
using unitio_test::read_two_items;
using unitio_test::stop_of;
using unitio_test::TestContext;

// The Japanese texts are checked against their Unicode form through iconv, so
// a wrong byte in the EUC-JP table cannot hide.
struct JapaneseCase {
    const char* name;
    // This field and the next decide where read_two_items stops: with no file the open fails with
    // 209, an empty file fails the first read with 217, and the record of 5 bytes fails it with
    // 219, as the first item asks for 16 * 4 = 64.
    bool input_exists;
    std::string input;
    // Ends with its newline; report lines after the first are not compared.
    std::string expected_utf8_heading;
};

void PrintTo(const JapaneseCase& c, std::ostream* os) { *os << c.name; }

class JapaneseTextTest : public ::testing::TestWithParam<JapaneseCase> {};

std::string to_utf8(const std::string& euc_jp, testsupport::ScratchDir& dir) {
    write_file(dir.file("report.euc"), euc_jp);
    // The bare file name resolves because the child runs in the scratch directory. iconv exits
    // with an error on bytes that are not valid EUC-JP, which the status check below turns into a
    // test failure.
    const auto o = testsupport::run_program({"/bin/sh", "-c", "iconv -f EUC-JP -t UTF-8 report.euc"}, dir.path(),
                                            {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
}

TEST_P(JapaneseTextTest, IsTheTextOfTheCodeInEucJp) {
    testsupport::ScratchDir dir;
    // The input is written and opened by its relative name, so the working directory must change
    // before either happens.
    const testsupport::WorkingDirectory here(dir.path());
    TestContext context;
    context.environment["LANG"] = "japan";
    if (GetParam().input_exists) write_file("vurtopo.dat", GetParam().input);
    EXPECT_TRUE(stop_of([&] { read_two_items(*context); }).has_value());
    const std::string utf8 = to_utf8(context.reports, dir);
    // If the report had no newline, npos + 1 would wrap to 0 and the empty text would fail the
    // comparison.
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

}  // namespace
