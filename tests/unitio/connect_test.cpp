// Connecting units: at their first statement to an assigned file, FORnnn or
// fort.<n>, and the reports of those connections; what the opened file is;
// a unit's file opened again for the other direction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
#include "context_state.hpp"
#include "files.hpp"
#include "held_lock.hpp"
#include "quelbrandt/unitio.hpp"
#include "reports.hpp"
#include "test_context.hpp"
#include "unit_file_test.hpp"

namespace {

using testsupport::HeldLock;
using testsupport::inode_of;
using testsupport::read_file;
using testsupport::record;
using testsupport::waiting_notice;
using testsupport::write_file;
using unitio_test::bytes_counting;
using unitio_test::Hooks;
using unitio_test::kHere;
using unitio_test::stop_of;
using unitio_test::Stopped;
using unitio_test::TestContext;

class ConnectTest : public unitio_test::UnitFileTest {};

TEST_F(ConnectTest, ImplicitConnectionDefaultsToFortN) {
    {
        const testsupport::WorkingDirectory here(dir.path());
        write_record(92, {"abc"});
        write_record(-3, {"de"});
        context->close(92, kHere);
        context->close_all();
    }
    EXPECT_EQ(read_file(dir.file("fort.92")), record("abc"));
    EXPECT_EQ(read_file(dir.file("fort.-3")), record("de"));
}

// FORnnn has at least three digits, zeros after the sign.
TEST_F(ConnectTest, FileNameVariableIsZeroPadded) {
    const testsupport::WorkingDirectory here(dir.path());  // where a misnamed lookup would leave fort.<n>
    const std::vector<std::pair<std::int32_t, std::string>> units = {
        {7, "FOR007"}, {-3, "FOR-03"}, {-45, "FOR-45"}, {92, "FOR092"}, {1234, "FOR1234"}};
    for (const auto& [unit, variable] : units) context.environment[variable] = dir.file(variable + ".out");
    for (const auto& [unit, variable] : units) write_record(unit, {variable});
    context->close_all();
    for (const auto& [unit, variable] : units) {
        ASSERT_TRUE(testsupport::file_exists(dir.file(variable + ".out"))) << variable;
        EXPECT_EQ(read_file(dir.file(variable + ".out")), record(variable)) << variable;
    }
}

struct AssignCase {
    const char* name;
    bool writing;
    std::string file;  // "$DIR" stands for the scratch directory
    std::string expected;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class AssignedFailureTest : public ConnectTest, public ::testing::WithParamInterface<AssignCase> {};

TEST_P(AssignedFailureTest, ReportsAsAnImplicitConnection) {
    const AssignCase& c = GetParam();
    auto with_dir = [&](std::string text) {
        for (std::size_t at; (at = text.find("$DIR")) != std::string::npos;) text.replace(at, 4, dir.path());
        return text;
    };
    const auto stopped = stop_of([&] {
        context->assign(1, with_dir(c.file), kHere);
        if (c.writing)
            write_record(1, {"x"});
        else
            read_record(1, {1});
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(context.reports, with_dir(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Names, AssignedFailureTest,
    ::testing::Values(AssignCase{"read_of_a_missing_file", false, "$DIR/absent",
                                 "PGFIO-F-209/unformatted read/unit=1/'OLD' specified for file which does not exist.\n"
                                 " In source file records_test, at line number 1\n"},
                      AssignCase{"write_into_a_missing_folder", true, "$DIR/no/such/folder",
                                 testsupport::os_report(ENOENT, "unformatted write", 1, "", 1, "records_test")},
                      AssignCase{"write_of_an_empty_name", true, "",
                                 testsupport::os_report(ENOENT, "unformatted write", 1, "", 1, "records_test")},
                      AssignCase{"name_with_a_null_character", true, std::string("a\0b", 3),
                                 "PGFIO-F-211/ASSIGN/unit=1/invalid file name.\n File name = " +
                                     std::string("a\0b", 3) + "\n In source file records_test, at line number 1\n"}),
    testsupport::CaseName());

TEST_F(ConnectTest, CharacterDeviceIsNeverCheckedForTruncation) {
    const std::string link = route(92, "null");
    if (!testsupport::make_device(link, testsupport::Device::null))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    unitio::detail::ContextState& state = unitio::detail::state_for_tests(*context);
    state.begin_statement("unformatted write", 92, kHere);
    unitio::detail::Unit& unit = state.connect_implicitly(92, true);
    EXPECT_FALSE(unit.file.kind.can_reposition());
    EXPECT_FALSE(unit.truncation_pending);
    write_record(92, {bytes_counting(5000)});
    context->close(92, kHere);
}

// A unit connected by a write reads its records back after a rewind, and a
// write after a read cuts there, as on any unit; the lock stays held until
// the unit is closed.
TEST_F(ConnectTest, UnitConnectedByAWriteIsReadBackAfterARewind) {
    const std::string path = route(92, "written");
    write_file(path, "earlier");
    write_record(92, {"abc"});
    write_record(92, {"defgh"});
    context->rewind(92, kHere);
    EXPECT_EQ(read_record(92, {3}), std::vector<std::string>{"abc"});
    EXPECT_EQ(read_record(92, {5}), std::vector<std::string>{"defgh"});
    context->rewind(92, kHere);
    EXPECT_EQ(read_record(92, {3}), std::vector<std::string>{"abc"});
    write_record(92, {"x"});
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0) << "the lock went with the first descriptor";
    context->close(92, kHere);
    EXPECT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0) << "the lock outlived the unit";
    ::close(other);
    EXPECT_EQ(read_file(path), record("abc") + record("x"));
}

// A file that may be written but not read is written as before; only the
// read back is refused, with the system's error. Permission checks need a
// run as another user.
TEST_F(ConnectTest, WriteOnlyFileIsWrittenAndNotReadBack) {
    if (!testsupport::why_not_as_nobody().empty())
        GTEST_SKIP() << "its permission checks need a run as uid 65534: " << testsupport::why_not_as_nobody();
    const std::string path = dir.file("write-only");
    write_file(path, "earlier");
    ASSERT_EQ(::chmod(path.c_str(), 0222), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    testsupport::Launch as_nobody;
    as_nobody.cwd = dir.path();
    as_nobody.as_nobody = true;
    as_nobody.body = [&] {
        TestContext writer;
        writer.environment["FOR092"] = path;
        std::string said = stop_of([&] { write_record(*writer, 92, {"abc"}); }).has_value() ? "write refused\n" : "";
        writer->rewind(92, kHere);
        const auto read = stop_of([&] {
            char back[3];
            writer->begin_read(92, kHere);
            writer->read_item(back, 3, 1);
        });
        said += read.has_value() ? writer.reports : "read back\n";
        writer->close(92, kHere);
        if (::write(1, said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(1);
    };
    const auto outcome = testsupport::run(as_nobody);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, testsupport::os_report(EACCES, "unformatted read", 92, testsupport::unit_file_line(path, 0),
                                                  1, "records_test"));
    EXPECT_EQ(read_file(path), record("abc"));
}

// A FIFO connected by a write stays write-only, as its writers are: a read
// statement on it is refused as on any unit opened for writing only.
TEST_F(ConnectTest, FifoConnectedByAWriteIsNotReadBack) {
    const std::string path = route(92, "fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(path); });
    write_record(92, {"abc"});
    const auto stopped = stop_of([&] { read_record(92, {3}); });
    context->close(92, kHere);
    reader.join();
    EXPECT_EQ(got, record("abc"));
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, 214);
    EXPECT_EQ(context.reports, "PGFIO-F-214/unformatted read/unit=92/READ not allowed for write-only file.\n" +
                                   testsupport::unit_file_line(path, 1) +
                                   " In source file records_test, at line number 1\n");
}

// A name that a mover turns into a loop of links while the run waits for its
// lock: the moved file is let go untouched, and the name, connected again,
// fails as the same loop does at a first connection, with no file line, the
// unit being unconnected.
TEST_F(ConnectTest, LoopOfLinksMetAfterTheLockWaitReportsAsAtTheFirstConnection) {
    const std::string expected = testsupport::os_report(ELOOP, "unformatted write", 92, "", 1, "records_test");
    const std::string path = dir.file("fort.92");
    write_file(path, "earlier");
    std::vector<std::string> notices;
    Hooks hooks;
    hooks.notice = [&](std::string_view line) { notices.emplace_back(line); };
    TestContext waiting({}, hooks);
    route(waiting, 92, "fort.92");
    HeldLock held(path);
    ASSERT_TRUE(held.held()) << std::strerror(errno);
    std::optional<Stopped> stopped;
    std::thread writer([&] { stopped = stop_of([&] { write_record(*waiting, 92, {"record"}); }); });
    EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path)));
    EXPECT_EQ(::rename(path.c_str(), dir.file("moved.92").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::symlink("fort.92", path.c_str()), 0) << std::strerror(errno);
    held.release();
    writer.join();
    ASSERT_TRUE(stopped.has_value()) << "the record was written";
    EXPECT_EQ(stopped->code, ELOOP);
    EXPECT_EQ(waiting.reports, expected);
    EXPECT_EQ(notices, std::vector<std::string>{waiting_notice(path)});
    EXPECT_EQ(read_file(dir.file("moved.92")), "earlier");

    TestContext first;
    route(first, 92, "fort.92");
    const auto at_first = stop_of([&] { write_record(*first, 92, {"record"}); });
    ASSERT_TRUE(at_first.has_value());
    EXPECT_EQ(at_first->code, ELOOP);
    EXPECT_EQ(first.reports, expected);
}

}  // namespace
