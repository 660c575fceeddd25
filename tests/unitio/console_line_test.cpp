// The console-line writer: blanks, integer fields, joins and wrapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelbrandt/unitio.hpp"
#include "scratch_dir.hpp"

namespace {

using unitio::integer;
using unitio::Item;
using unitio::text;

struct LineCase {
    const char* name;
    std::vector<Item> items;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failure message would dump the
// bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConsoleLineTest : public ::testing::TestWithParam<LineCase> {};

// The writer called here takes no stream, so each case runs in a child process whose output, error
// text and status are collected.
TEST_P(ConsoleLineTest, WritesTheExpectedBytes) {
    testsupport::ScratchDir dir;
    const auto& items = GetParam().items;
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        // For the case without items, data() may be null and the size is 0; a line of one blank is
        // still expected.
        unitio::write_console_line(items.data(), items.size(), unitio::Place{"console_line_test", 1});
        unitio::normal_end();
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, GetParam().expected);
    EXPECT_EQ(outcome.err, "");
}

// With the blank that begins a line this makes 79 characters, the longest line that does not wrap;
// k79 makes 80. Braces in place of the parentheses would build a string of two characters.
const std::string k78(78, 'x');
const std::string k79(79, 'y');

// An integer is right-aligned in 12 columns, so 201 after the line's first blank shows 10 blanks
// and 3 digits. A blank separates neighbours unless both are texts. A piece that would bring the
// line to 80 characters starts a new one: 1 + 78 + 1 = 80 moves z down. A text of 79 is not split:
// it leaves a line of one blank behind and stands whole on the next.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConsoleLineTest,
    ::testing::Values(LineCase{"no_items", {}, " \n"},
                      LineCase{"grid_size", {integer(201), integer(159)}, "          201          159\n"},
                      LineCase{"zero_and_negative",
                               {integer(0), integer(-7), integer(-2147483647 - 1), integer(2147483647)},
                               "            0           -7  -2147483648   2147483647\n"},
                      LineCase{"texts_join_without_blank", {text("ab "), text("cd")}, " ab cd\n"},
                      LineCase{"text_then_integers",
                               {text("dimensions in FILLV "), integer(201), integer(159), integer(101)},
                               " dimensions in FILLV           201          159          101\n"},
                      LineCase{
                          "integer_then_text", {integer(5), text("x"), integer(6)}, "            5 x            6\n"},
                      LineCase{"trailing_blanks_kept",
                               {text("EFILL:  ALL DATA ON EGRID EQUAL SPVAL")},
                               " EFILL:  ALL DATA ON EGRID EQUAL SPVAL\n"},
                      // Six integers fill 1 + 6*12 + 5 = 78 characters; a seventh separator would
                      // make 79 and the field 91, so the line wraps before the separator.
                      LineCase{"wraps_before_separator",
                               {integer(1), integer(2), integer(3), integer(4), integer(5), integer(6), integer(7)},
                               "            1            2            3            4            5            6 \n"
                               "            7\n"},
                      LineCase{"piece_reaching_80_wraps", {text(k78), text("z")}, " " + k78 + "\n z\n"},
                      LineCase{"line_of_79_fits", {text(k78)}, " " + k78 + "\n"},
                      LineCase{"long_piece_stands_alone", {text(k79)}, " \n " + k79 + "\n"},
                      // The separator itself would make 80: the new line begins with two blanks.
                      LineCase{"separator_wraps_alone", {text(k78), integer(1)}, " " + k78 + "\n             1\n"}),
    testsupport::CaseName());

}  // namespace
