// The context: its statements and the calls that break their order, the
// calls back into it from its hooks, sink and stop, statements of several
// threads, contexts' lifetimes, and the normal end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "test_context.hpp"
#include "tool_statements.hpp"
#include "unit_file_test.hpp"

namespace {

using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;
using unitio_test::kConsole;
using unitio_test::kHere;
using unitio_test::kInputLine;
using unitio_test::kMissingInputReport;
using unitio_test::kReadPlace;
using unitio_test::kWrite;
using unitio_test::MemoryStream;
using unitio_test::open_input;
using unitio_test::read_two_items;
using unitio_test::stop_of;
using unitio_test::TestContext;
using unitio_test::write_one_record;

class ContextTest : public unitio_test::UnitFileTest {};

// ---- Statements called out of order ---------------------------------------

// A call outside its statement, or a statement begun inside another, ends in
// the report of 263 and the stop; the context is then ready for a statement.
struct OrderCase {
    const char* name;
    std::function<void(unitio::Context&)> calls;
    std::string expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OutOfOrderTest : public ContextTest, public ::testing::WithParamInterface<OrderCase> {};

constexpr unitio::Place kBegin{"records_test", 2};
constexpr unitio::Place kLater{"records_test", 3};

TEST_P(OutOfOrderTest, FailsClearlyAndLeavesTheContextUsable) {
    const std::string path = route(92, "out");
    write_file(dir.file("in"), record("abcd") + record("efgh"));
    context->open_old(1, dir.file("in"), "unformatted", kHere);
    const auto stopped = stop_of([&] { GetParam().calls(*context); });
    ASSERT_TRUE(stopped.has_value()) << "no failure";
    EXPECT_EQ(stopped->code, 263);
    std::string expected = GetParam().expected;
    for (std::size_t at; (at = expected.find("$DIR")) != std::string::npos;) expected.replace(at, 4, dir.path());
    EXPECT_EQ(context.reports, expected);

    // Whatever was in progress is abandoned: a whole statement works again.
    context.reports.clear();
    EXPECT_FALSE(stop_of([&] { write_record(92, {"after"}); }).has_value()) << context.reports;
    context->close(92, kHere);
    const std::string written = read_file(path);
    EXPECT_EQ(written.substr(written.size() - record("after").size()), record("after"));
}

char g_item[4];

std::string out_of_order(std::string_view operation, int unit, std::string_view file_line, int line) {
    return "PGFIO-F-263/" + std::string(operation) + "/unit=" + std::to_string(unit) +
           "/statement called out of order.\n" + std::string(file_line) +
           " In source file records_test, at line number " + std::to_string(line) + "\n";
}

const std::string kInFileLine = " File name = $DIR/in    unformatted, sequential access   record = 0\n";
const std::string kInFileReadLine = " File name = $DIR/in    unformatted, sequential access   record = 1\n";
const std::string kOutFileLine = " File name = $DIR/out    unformatted, sequential access   record = 1\n";

INSTANTIATE_TEST_SUITE_P(
    Calls, OutOfOrderTest,
    ::testing::Values(
        // The open was the last statement: an item or an end names its unit and place.
        OrderCase{"read_item_without_begin_read", [](auto& c) { c.read_item(g_item, 4, 1); },
                  out_of_order("read item", 1, kInFileLine, 1)},
        OrderCase{"read_rest_without_begin_read", [](auto& c) { c.read_rest(g_item, 4); },
                  out_of_order("read item", 1, kInFileLine, 1)},
        OrderCase{"end_read_without_begin_read", [](auto& c) { c.end_read(); },
                  out_of_order("end read", 1, kInFileLine, 1)},
        OrderCase{"write_item_without_begin_write", [](auto& c) { c.write_item(g_item, 4, 1); },
                  out_of_order("write item", 1, kInFileLine, 1)},
        OrderCase{"end_write_without_begin_write", [](auto& c) { c.end_write(); },
                  out_of_order("end write", 1, kInFileLine, 1)},
        OrderCase{"read_item_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.read_item(g_item, 4, 1);
                  },
                  out_of_order("read item", 92, kOutFileLine, 2)},
        OrderCase{"end_read_of_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.write_item(g_item, 4, 1);
                      c.end_read();
                  },
                  out_of_order("end read", 92, kOutFileLine, 2)},
        OrderCase{"write_item_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.write_item(g_item, 4, 1);
                  },
                  out_of_order("write item", 1, kInFileReadLine, 2)},
        OrderCase{"item_after_the_end",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.read_item(g_item, 4, 1);
                      c.end_read();
                      c.read_item(g_item, 4, 1);
                  },
                  out_of_order("read item", 1, kInFileReadLine, 2)},
        // A call with a unit of its own names it.
        OrderCase{"read_begun_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.begin_read(1, kLater);
                  },
                  out_of_order("unformatted read", 1, kInFileLine, 3)},
        OrderCase{"write_begun_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.begin_write(92, kLater);
                  },
                  out_of_order("unformatted write", 92, "", 3)},
        OrderCase{"close_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.close(1, kLater);
                  },
                  out_of_order("CLOSE", 1, kInFileReadLine, 3)},
        OrderCase{"rewind_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.rewind(1, kLater);
                  },
                  out_of_order("REWIND", 1, kInFileReadLine, 3)},
        OrderCase{"open_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.open_old(2, "elsewhere", "unformatted", kLater);
                  },
                  out_of_order("OPEN", 2, "", 3)},
        OrderCase{"console_line_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.write_console_line({lines::integer(1)}, kLater);
                  },
                  out_of_order("list-directed write", 6,
                               " File name = stdout     formatted, sequential access   record = 0\n", 3)},
        OrderCase{"end_of_run_walk_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.close_all();
                  },
                  out_of_order("close all", 92, kOutFileLine, 2)}),
    testsupport::CaseName());

// ---- Contexts ----------------------------------------------------------------

// A context closes the files it connected when it goes: the record is whole
// on disk, and the output's lock is given back.
TEST(ContextLifetime, EndingAContextClosesItsFiles) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("out");
    {
        TestContext context;
        context.environment["FOR092"] = path;
        context->begin_write(92, kHere);
        context->write_item("held", 4, 1);
        context->end_write();
        const int other = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the output is not locked while connected";
        ::close(other);
    }
    EXPECT_EQ(read_file(path), record("held"));
    const int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the output is still locked";
    ::close(other);
}

// Two contexts share nothing: each has its own units, statements and inputs.
TEST(ContextLifetime, ContextsAreIndependent) {
    testsupport::ScratchDir dir;
    write_file(dir.file("in"), record("abcd"));
    TestContext reader, writer;
    reader->open_old(1, dir.file("in"), "unformatted", kHere);
    reader->begin_read(1, kHere);
    char got[4];
    reader->read_item(got, 4, 1);
    // The read statement in progress on one context does not hold the other.
    writer.environment["FOR001"] = dir.file("other");
    writer.environment["FOR092"] = dir.file("in");
    EXPECT_FALSE(stop_of([&] {
                     writer->begin_write(1, kHere);
                     writer->end_write();
                 }).has_value())
        << writer.reports;
    reader->end_read();
    EXPECT_EQ(std::string(got, 4), "abcd");
    // The other never read the reader's input: writing it there is not refused.
    EXPECT_FALSE(stop_of([&] {
                     writer->begin_write(92, kHere);
                     writer->end_write();
                     writer->close(92, kHere);
                 }).has_value())
        << writer.reports;
    EXPECT_TRUE(read_file(dir.file("in")) == record(""));
}

// Statements of several threads on one context take turns: each holds the
// context from its begin to its end, so records never mix.
TEST_F(ContextTest, StatementsOfSeveralThreadsTakeTurns) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) paths.push_back(route(10 + t, "thread" + std::to_string(t)));
    auto item = [](int t, int n, int k) {
        return std::to_string(t) + ":" + std::to_string(n) + ":" + std::to_string(k);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRecords; ++n) write_record(10 + t, {item(t, n, 0), item(t, n, 1), item(t, n, 2)});
        });
    }
    for (auto& thread : threads) thread.join();
    context->close_all();
    EXPECT_EQ(context.reports, "");
    for (int t = 0; t < kThreads; ++t) {
        std::string expected;
        for (int n = 0; n < kRecords; ++n) expected += record(item(t, n, 0) + item(t, n, 1) + item(t, n, 2));
        EXPECT_TRUE(read_file(paths[static_cast<std::size_t>(t)]) == expected) << "thread " << t;
    }
}

TEST(NormalEnd, WritesWhatTheStreamsHoldAndExitsZero) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        ::setenv("FOR092", "out", 1);
        unitio::Context& io = unitio::process_context();
        io.write_console_line({lines::integer(201), lines::integer(159)}, kWrite);
        io.begin_write(92, kWrite);
        static const char payload[100] = {};
        io.write_item(payload, 100, 1);
        io.end_write();
        unitio::normal_end();
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "          201          159\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(testsupport::read_file(dir.file("out")), record(std::string(100, '\0')));
}

// ---- Calls back into the context ------------------------------------------------

// A context whose sink, stop and environment do what a case asks, besides
// collecting the reports and throwing what the stop is told.
struct CallingBack {
    std::string reports;
    int handed = 0;  // calls of the sink
    std::function<void(unitio::Context&)> in_sink;
    std::function<void(unitio::Context&)> in_stop;
    std::function<const char*(unitio::Context&, const char*)> environment;
    std::FILE* output = nullptr;
    bool own_stop = true;  // false: the default stop, status 127 at once
    MemoryStream console;
    std::optional<unitio::Context> context;

    unitio::Context& make() {
        unitio::Context::Settings s;
        s.output = output != nullptr ? output : console.get();
        s.data = this;
        s.report = [](void* data, std::string_view bytes) {
            auto& self = *static_cast<CallingBack*>(data);
            self.reports += bytes;
            ++self.handed;
            if (self.in_sink) self.in_sink(*self.context);
        };
        if (own_stop) {
            s.stop = [](void* data, const unitio::Failure& failure) {
                auto& self = *static_cast<CallingBack*>(data);
                if (self.in_stop) self.in_stop(*self.context);
                throw unitio_test::Stopped::of(failure);
            };
        }
        s.environment = [](void* data, const char* name) -> const char* {
            auto& self = *static_cast<CallingBack*>(data);
            return self.environment ? self.environment(*self.context, name) : nullptr;
        };
        return context.emplace(s);
    }
};

constexpr unitio::Place kLogged{"sink", 99};
const std::string kLoggedLine = " logged\n";
void log_a_line(unitio::Context& c) { c.write_console_line({lines::text("logged")}, kLogged); }

// The context can be called again, from this thread and from another: its
// statement was abandoned and its lock given back.
void expect_usable(unitio::Context& c) {
    EXPECT_FALSE(stop_of([&] { c.write_console_line({lines::integer(1)}, kConsole); }).has_value());
    std::optional<unitio_test::Stopped> other;
    std::thread([&] { other = stop_of([&] { c.write_console_line({lines::integer(2)}, kConsole); }); }).join();
    EXPECT_FALSE(other.has_value());
}

// A sink that writes each report as a console line of its own context: the
// line is written, and the stop is told the failure that happened, in a read
// statement or outside one.
TEST(CallsBack, SinkWritesAConsoleLineOfItsContext) {
    for (const bool in_a_statement : {true, false}) {
        SCOPED_TRACE(in_a_statement ? "failed read statement" : "failed open");
        testsupport::ScratchDir dir;
        const testsupport::WorkingDirectory here(dir.path());
        if (in_a_statement) write_file("vurtopo.dat", record("short"));
        CallingBack back;
        back.in_sink = log_a_line;
        unitio::Context& c = back.make();
        const auto stopped = stop_of([&] { read_two_items(c); });
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(stopped->code, in_a_statement ? 219 : 209);
        EXPECT_EQ(stopped->operation, in_a_statement ? "unformatted read" : "OPEN");
        EXPECT_EQ(stopped->unit, 1);
        EXPECT_EQ(back.handed, 1);
        EXPECT_EQ(back.reports, in_a_statement ? "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end "
                                                 "of record.\n" +
                                                     kInputLine + kReadPlace
                                               : std::string(kMissingInputReport));
        EXPECT_EQ(back.console.text(), kLoggedLine);
        expect_usable(c);
    }
}

// A sink whose own call of the context fails: that failure does not go round
// again, and the stop is told the failure being reported.
TEST(CallsBack, FailureInsideTheSinkDoesNotGoRoundAgain) {
    testsupport::ScratchDir dir;
    const testsupport::WorkingDirectory here(dir.path());
    if (!testsupport::make_device(dir.file("full"), testsupport::Device::full))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    std::FILE* full = std::fopen(dir.file("full").c_str(), "w");
    ASSERT_NE(full, nullptr) << std::strerror(errno);
    std::setvbuf(full, nullptr, _IONBF, 0);
    {
        CallingBack back;
        back.output = full;
        back.in_sink = log_a_line;
        unitio::Context& c = back.make();
        const auto stopped = stop_of([&] { open_input(c); });
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(stopped->code, 209);
        EXPECT_EQ(stopped->operation, "OPEN");
        EXPECT_EQ(back.handed, 1);
        EXPECT_EQ(back.reports, kMissingInputReport);
        // Called afterwards, outside a report, the same line fails as it should.
        back.in_sink = nullptr;
        const auto failed = stop_of([&] { log_a_line(c); });
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->code, ENOSPC);
    }
    std::fclose(full);
}

// A sink or a stop that throws of its own leaves the context ready for its
// next call, in a statement or outside one.
TEST(CallsBack, SinkOrStopThatThrowsLeavesTheContextUsable) {
    struct Thrown {};
    for (const bool from_the_stop : {false, true}) {
        SCOPED_TRACE(from_the_stop ? "the stop throws" : "the sink throws");
        testsupport::ScratchDir dir;
        const testsupport::WorkingDirectory here(dir.path());
        write_file("vurtopo.dat", record("short"));
        CallingBack back;
        (from_the_stop ? back.in_stop : back.in_sink) = [](unitio::Context&) { throw Thrown{}; };
        unitio::Context& c = back.make();
        bool thrown = false;
        try {
            read_two_items(c);
        } catch (const Thrown&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
        back.in_sink = back.in_stop = nullptr;
        expect_usable(c);
        // The same failure again is reported as the first was.
        back.reports.clear();
        const auto again = stop_of([&] { read_two_items(c); });
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->code, 219);
        EXPECT_EQ(back.reports, "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" +
                                    kInputLine + kReadPlace);
    }
}

// A stop may call its context; a call of the stop that fails in turn ends
// the process, with status 127, rather than calling the stop again.
TEST(CallsBack, StopWhoseOwnCallFailsEndsTheProcess) {
    testsupport::ScratchDir dir;
    if (!testsupport::make_device(dir.file("full"), testsupport::Device::full))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    const std::string full_path = dir.file("full");
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        std::FILE* full = std::fopen(full_path.c_str(), "w");
        std::setvbuf(full, nullptr, _IONBF, 0);
        CallingBack back;
        back.output = full;
        int stops = 0;
        back.in_stop = [&](unitio::Context& c) {
            if (++stops > 1) ::_exit(3);  // the stop told twice
            log_a_line(c);
        };
        open_input(back.make());
    });
    EXPECT_EQ(outcome.status, 127);
}

// A hook called in the middle of a call (here the environment's lookup) may
// not call its context: such a call fails with 263, naming it, and the
// context is then ready for its next call.
TEST(CallsBack, HookCallingItsContextInTheMiddleOfACallIsRefused) {
    testsupport::ScratchDir dir;
    const testsupport::WorkingDirectory here(dir.path());
    {
        CallingBack back;
        back.environment = [](unitio::Context& c, const char*) -> const char* {
            log_a_line(c);
            return nullptr;
        };
        unitio::Context& c = back.make();
        const auto refused = stop_of([&] { write_one_record(c, 8); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->code, 263);
        EXPECT_EQ(refused->operation, "list-directed write");
        EXPECT_EQ(back.reports,
                  "PGFIO-F-263/list-directed write/unit=6/statement called out of order.\n"
                  " File name = stdout     formatted, sequential access   record = 0\n"
                  " In source file sink, at line number 99\n");
        back.environment = nullptr;
        expect_usable(c);
        EXPECT_FALSE(testsupport::file_exists("fort.92")) << "the write went on";
    }
    {
        // A hook that swallows the refusal and goes on: the call it was
        // called from cannot go on either, and fails in its turn.
        CallingBack back;
        back.environment = [](unitio::Context& c, const char*) -> const char* {
            stop_of([&] { log_a_line(c); });
            return nullptr;
        };
        unitio::Context& c = back.make();
        const auto refused = stop_of([&] { write_one_record(c, 8); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->code, 263);
        EXPECT_EQ(refused->operation, "unformatted write");
        EXPECT_EQ(refused->unit, 92);
        EXPECT_EQ(back.reports,
                  "PGFIO-F-263/list-directed write/unit=6/statement called out of order.\n"
                  " File name = stdout     formatted, sequential access   record = 0\n"
                  " In source file sink, at line number 99\n"
                  "PGFIO-F-263/unformatted write/unit=92/statement called out of order.\n"
                  " In source file quelbrandt_prog, at line number 25\n");
        back.environment = nullptr;
        expect_usable(c);
        EXPECT_FALSE(testsupport::file_exists("fort.92")) << "the write went on";
    }
}

// A stream of the settings whose writes call its context, as a console that
// logs would: the call is refused with 263, and the stop (here the default
// one, as no exception may leave the C library's writes) ends the process.
TEST(CallsBack, StreamCallingItsContextIsRefused) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run_in_child(dir.path(), [] {
        CallingBack back;
        back.own_stop = false;
        back.in_sink = [&back](unitio::Context&) {
            if (::write(1, back.reports.data(), back.reports.size()) < 0) ::_exit(3);
        };
        cookie_io_functions_t io{};
        io.write = [](void* cookie, const char*, size_t n) -> ssize_t {
            log_a_line(*static_cast<CallingBack*>(cookie)->context);
            return static_cast<ssize_t>(n);
        };
        back.output = ::fopencookie(&back, "w", io);
        if (back.output == nullptr) ::_exit(4);
        std::setvbuf(back.output, nullptr, _IONBF, 0);
        back.make().write_console_line({lines::integer(7)}, kConsole);
    });
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.out,
              "PGFIO-F-263/list-directed write/unit=6/statement called out of order.\n"
              " File name = stdout     formatted, sequential access   record = 0\n"
              " In source file sink, at line number 99\n");
}

// A hook that throws in the middle of a call leaves the context ready for
// its next call.
TEST(CallsBack, HookThatThrowsLeavesTheContextUsable) {
    struct Thrown {};
    testsupport::ScratchDir dir;
    const testsupport::WorkingDirectory here(dir.path());
    CallingBack back;
    back.environment = [](unitio::Context&, const char*) -> const char* { throw Thrown{}; };
    unitio::Context& c = back.make();
    bool thrown = false;
    try {
        write_one_record(c, 8);
    } catch (const Thrown&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    back.environment = nullptr;
    expect_usable(c);
    EXPECT_FALSE(stop_of([&] { write_one_record(c, 8); }).has_value()) << back.reports;
    c.close_all();
    EXPECT_EQ(testsupport::read_file("fort.92"), record(std::string(8, '\0')));
}

}  // namespace
