// Console lines: blanks, integer fields, joins and wrapping, as the unit
// layer writes them and as lines::compose_lines composes them; lines of
// several threads; a stream that refuses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "child.hpp"
#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "reports.hpp"
#include "test_context.hpp"
#include "tool_statements.hpp"

namespace {

using lines::integer;
using lines::Item;
using lines::text;
using testsupport::os_report;
using unitio_test::kConsole;
using unitio_test::stop_of;
using unitio_test::TestContext;

struct LineCase {
    const char* name;
    std::vector<Item> items;
    std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConsoleLineTest : public ::testing::TestWithParam<LineCase> {};

// The unit layer's writer puts the lines into its stream; the lines composed
// whole, as a console of the E-grid routines receives them, are the same.
TEST_P(ConsoleLineTest, WritesTheExpectedBytes) {
    unitio_test::TestContext context;
    const auto& items = GetParam().items;
    context->write_console_line({items.data(), items.size()}, unitio::Place{"console_line_test", 1});
    EXPECT_EQ(context.output.text(), GetParam().expected);
    EXPECT_EQ(context.reports, "");

    std::string composed;
    lines::compose_lines({items.data(), items.size()}, [&](std::string_view line) {
        composed += line;
        composed += '\n';
    });
    EXPECT_EQ(composed, GetParam().expected);
}

const std::string k78(78, 'x');
const std::string k79(79, 'y');
const std::string k100(100, 'z');

INSTANTIATE_TEST_SUITE_P(
    Rules, ConsoleLineTest,
    ::testing::Values(
        LineCase{"no_items", {}, " \n"},
        LineCase{"grid_size", {integer(201), integer(159)}, "          201          159\n"},
        LineCase{"zero_and_negative",
                 {integer(0), integer(-7), integer(-2147483647 - 1), integer(2147483647)},
                 "            0           -7  -2147483648   2147483647\n"},
        LineCase{"texts_join_without_blank", {text("ab "), text("cd")}, " ab cd\n"},
        LineCase{"text_then_integers",
                 {text("dimensions in FILLV "), integer(201), integer(159), integer(101)},
                 " dimensions in FILLV           201          159          101\n"},
        LineCase{"integer_then_text", {integer(5), text("x"), integer(6)}, "            5 x            6\n"},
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
        // Longer than any line of ordinary length: it goes whole, and so does the
        // separator after it, which begins a line of its own.
        LineCase{
            "piece_longer_than_a_line", {text(k100), integer(1)}, " \n " + k100 + "\n" + std::string(13, ' ') + "1\n"},
        // The separator itself would make 80: the new line begins with two blanks.
        LineCase{"separator_wraps_alone", {text(k78), integer(1)}, " " + k78 + "\n             1\n"}),
    testsupport::CaseName());

// The line that thread t writes as its n-th: " thread", then t and n in
// fields of 12.
std::string thread_line(int t, int n) {
    char line[64];
    std::snprintf(line, sizeof line, " thread %12d %12d", t, n);
    return line;
}

// Checks that `out` holds `lines_each` whole lines of each of `threads` threads, each
// thread's in the order it wrote them.
void expect_whole_lines(const std::string& out, int threads, int lines_each) {
    std::vector<int> next(static_cast<std::size_t>(threads), 0);
    std::istringstream lines(out);
    int broken = 0;
    for (std::string line; std::getline(lines, line);) {
        int t = -1, n = -1;
        if (std::sscanf(line.c_str(), " thread %d %d", &t, &n) != 2 || t < 0 || t >= threads ||
            line != thread_line(t, n) || n != next[static_cast<std::size_t>(t)]) {
            if (++broken <= 3) ADD_FAILURE() << "a broken or misplaced line: \"" << line << "\"";
            continue;
        }
        ++next[static_cast<std::size_t>(t)];
    }
    EXPECT_EQ(broken, 0);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], lines_each) << "thread " << t;
}

constexpr unitio::Place kThreadPlace{"console_line_test", 2};

// Several threads writing through one context take turns line by line.
TEST(ConsoleLineThreads, EachLineOfManyThreadsComesOutWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    unitio_test::TestContext context;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&context, &go, t] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < kLines; ++n) {
                context->write_console_line({text("thread"), integer(t), integer(n)}, kThreadPlace);
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(context.reports, "");
    expect_whole_lines(context.output.text(), kThreads, kLines);
}

// The process's context at its first use, met by several threads at once in
// a fresh process: no crash, and every line whole.
TEST(ConsoleLineThreads, FirstUseOfTheProcessContextFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    testsupport::ScratchDir dir;
    for (int round = 0; round < kRounds; ++round) {
        const auto outcome = testsupport::run_in_child(dir.path(), [] {
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&go, t] {
                    while (!go.load()) std::this_thread::yield();
                    unitio::process_context().write_console_line({text("thread"), integer(t), integer(0)},
                                                                 kThreadPlace);
                });
            }
            go = true;
            for (auto& thread : threads) thread.join();
            unitio::normal_end();
        });
        ASSERT_EQ(outcome.status, 0) << "round " << round << ": " << outcome.err;
        EXPECT_EQ(outcome.err, "");
        expect_whole_lines(outcome.out, kThreads, 1);
        if (HasFailure()) break;
    }
}

// Console lines that cannot reach their stream fail rather than vanish: at
// once when the stream is unbuffered, at the end-of-run walk when they are
// held in its buffer.
TEST(ConsoleFailure, FullOutputStreamIsReported) {
    for (const bool unbuffered : {true, false}) {
        testsupport::ScratchDir dir;
        if (!testsupport::make_device(dir.file("full"), testsupport::Device::full))
            GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
        std::FILE* full = std::fopen(dir.file("full").c_str(), "w");
        ASSERT_NE(full, nullptr) << std::strerror(errno);
        if (unbuffered) std::setvbuf(full, nullptr, _IONBF, 0);
        {
            unitio::Context::Settings settings;
            settings.output = full;
            TestContext context(settings);
            const auto stopped = stop_of([&] {
                context->write_console_line({lines::integer(1)}, kConsole);
                context->close_all();
            });
            EXPECT_TRUE(stopped.has_value()) << unbuffered;
            EXPECT_EQ(context.reports,
                      os_report(ENOSPC, "list-directed write", 6,
                                " File name = stdout     formatted, sequential access   record = 0\n", 24))
                << unbuffered;
        }
        std::fclose(full);
    }
}

}  // namespace
