// The file claims: outputs refused while they are inputs, the output's
// exclusive lock and the wait for it, its notice and its interruptions, and
// the shared lock of a reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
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
using unitio_test::Hooks;
using unitio_test::kHere;
using unitio_test::stop_of;
using unitio_test::Stopped;
using unitio_test::TestContext;

class FileClaimsTest : public unitio_test::UnitFileTest {};

// ---- Outputs that are inputs -------------------------------------------------

// An output is refused as an input only while the input's name still leads
// to the file that was read. Each case reads "in" through unit 1 and closes
// it, then changes the directory, then writes through unit 92.
struct InputCase {
    const char* name;
    std::function<void(const testsupport::ScratchDir&)> after_the_read;
    const char* output;  // the file FOR092 names
    bool refused;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class OutputIsInputTest : public FileClaimsTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(OutputIsInputTest, RefusedOnlyWhileTheInputIsThere) {
    const InputCase& c = GetParam();
    write_file(dir.file("in"), record("input"));
    context->open_old(1, dir.file("in"), "unformatted", kHere);
    EXPECT_EQ(read_record(1, {5}), std::vector<std::string>{"input"});
    context->close(1, kHere);
    ASSERT_NO_FATAL_FAILURE(c.after_the_read(dir));
    const std::string output = route(92, c.output);
    const auto stopped = stop_of([&] { write_record(92, {"output"}); });
    if (c.refused) {
        ASSERT_TRUE(stopped.has_value()) << "the input was not refused as an output";
        EXPECT_EQ(stopped->code, 260);
        EXPECT_EQ(context.reports,
                  "PGFIO-F-260/unformatted write/unit=92/output file is the same file as an input file.\n" +
                      testsupport::unit_file_line(output, 0) + " In source file records_test, at line number 1\n");
        EXPECT_EQ(read_file(output), record("input")) << "the input was changed";
    } else {
        ASSERT_FALSE(stopped.has_value()) << context.reports;
        context->close(92, kHere);
        EXPECT_EQ(read_file(output), record("output"));
    }
}

void link_or_fail(const std::string& from, const std::string& to) {
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << std::strerror(errno);
}

void remove_or_fail(const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, OutputIsInputTest,
    ::testing::Values(InputCase{"input_itself", [](const auto&) {}, "in", true},
                      InputCase{"link_to_the_input", [](const auto& d) { link_or_fail(d.file("in"), d.file("out")); },
                                "out", true},
                      // The output holds the inode that was read, but its input is gone:
                      // as a new file on the freed inode of a deleted input would.
                      InputCase{"link_to_a_deleted_input",
                                [](const auto& d) {
                                    link_or_fail(d.file("in"), d.file("out"));
                                    remove_or_fail(d.file("in"));
                                },
                                "out", false},
                      InputCase{"link_to_an_input_replaced_under_its_name",
                                [](const auto& d) {
                                    link_or_fail(d.file("in"), d.file("out"));
                                    remove_or_fail(d.file("in"));
                                    write_file(d.file("in"), record("another input"));
                                },
                                "out", false},
                      InputCase{"new_file_after_the_input_was_deleted",
                                [](const auto& d) { remove_or_fail(d.file("in")); }, "new", false}),
    testsupport::CaseName());

// ---- The output's lock -------------------------------------------------------

// The notice of a wait goes whole, in one call, to the notice hook, or,
// without one, where reports go; nothing is cut while the run waits.
TEST_F(FileClaimsTest, NoticeOfAWaitGoesToItsHookOrWithTheReports) {
    for (const bool hooked : {true, false}) {
        SCOPED_TRACE(hooked ? "notice hook" : "no notice hook");
        const std::string path = dir.file(hooked ? "hooked" : "plain");
        write_file(path, "earlier");
        std::vector<std::string> notices;
        Hooks hooks;
        if (hooked) hooks.notice = [&](std::string_view line) { notices.emplace_back(line); };
        TestContext waiting({}, hooks);
        route(waiting, 92, hooked ? "hooked" : "plain");
        HeldLock held(path);
        ASSERT_TRUE(held.held()) << std::strerror(errno);
        std::optional<Stopped> stopped;
        std::thread writer([&] { stopped = stop_of([&] { write_record(*waiting, 92, {"record"}); }); });
        EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path)));
        EXPECT_EQ(read_file(path), "earlier") << "cut before the lock was had";
        held.release();
        writer.join();
        EXPECT_FALSE(stopped.has_value()) << waiting.reports;
        waiting->close(92, kHere);
        EXPECT_EQ(notices, hooked ? std::vector<std::string>{waiting_notice(path)} : std::vector<std::string>{});
        EXPECT_EQ(waiting.reports, hooked ? "" : waiting_notice(path));
        EXPECT_EQ(read_file(path), record("record"));
    }
}

// A handler of SIGUSR1 installed without SA_RESTART, as an interpreter's
// handlers are, so that a blocked call returns EINTR; the earlier one comes
// back when the object goes.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &before_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &before_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction before_ {};
};

enum class OnInterrupt { no_hook, wait_on, give_up };

// A wait interrupted by signals asks the interrupted hook each time: true
// waits on, false fails the statement with EINTR and leaves the file uncut;
// without a hook the wait goes on. The context is usable afterwards.
TEST_F(FileClaimsTest, InterruptedWaitAsksItsHook) {
    const InterruptingSignal handler;
    for (const OnInterrupt on : {OnInterrupt::no_hook, OnInterrupt::wait_on, OnInterrupt::give_up}) {
        SCOPED_TRACE(static_cast<int>(on));
        const std::string name = "interrupted" + std::to_string(static_cast<int>(on));
        const std::string path = dir.file(name);
        write_file(path, "earlier");
        constexpr int kAsked = 3;
        std::atomic<int> asked{0};
        Hooks hooks;
        hooks.notice = [](std::string_view) {};
        if (on != OnInterrupt::no_hook) {
            hooks.interrupted = [&, on] { return ++asked < kAsked || on == OnInterrupt::wait_on; };
        }
        TestContext waiting({}, hooks);
        route(waiting, 92, name);
        HeldLock held(path);
        ASSERT_TRUE(held.held()) << std::strerror(errno);
        std::optional<Stopped> stopped;
        std::thread writer([&] { stopped = stop_of([&] { write_record(*waiting, 92, {"record"}); }); });
        EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path)));
        // Signals until the hook has been asked often enough, or, without a
        // hook, for a while.
        const auto deadline = std::chrono::steady_clock::now() + testsupport::default_time_limit();
        for (int sent = 0; std::chrono::steady_clock::now() < deadline; ++sent) {
            if (on == OnInterrupt::no_hook ? sent == 20 : asked.load() >= kAsked) break;
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (on != OnInterrupt::no_hook) {
            EXPECT_GE(asked.load(), kAsked);
        }
        if (on == OnInterrupt::give_up) {
            if (asked.load() < kAsked) held.release();  // a wait that never asks must still end
            writer.join();
            ASSERT_TRUE(stopped.has_value()) << "the wait went on";
            EXPECT_EQ(stopped->code, EINTR);
            EXPECT_EQ(waiting.reports, testsupport::os_report(EINTR, "unformatted write", 92,
                                                              testsupport::unit_file_line(path, 0), 1, "records_test"));
            EXPECT_EQ(read_file(path), "earlier") << "cut without the lock";
            held.release();
            waiting.reports.clear();
            write_record(*waiting, 92, {"record"});
        } else {
            held.release();
            writer.join();
            EXPECT_FALSE(stopped.has_value()) << waiting.reports;
        }
        waiting->close(92, kHere);
        EXPECT_EQ(waiting.reports, "");
        EXPECT_EQ(read_file(path), record("record"));
    }
}

// A receiver of the notice may end the wait before it begins: the statement
// fails with EINTR, and nothing is cut.
TEST_F(FileClaimsTest, NoticeReceiverMayAbandonTheWait) {
    const std::string path = dir.file("held");
    write_file(path, "earlier");
    int asked = 0;
    Hooks hooks;
    hooks.notice = [](std::string_view) {};
    hooks.interrupted = [&] {
        ++asked;
        return false;
    };
    TestContext refusing({}, hooks);
    route(refusing, 92, "held");
    HeldLock held(path);
    ASSERT_TRUE(held.held()) << std::strerror(errno);
    std::atomic<bool> done{false};
    std::optional<Stopped> stopped;
    std::thread writer([&] {
        stopped = stop_of([&] { write_record(*refusing, 92, {"record"}); });
        done = true;
    });
    // A wait that goes on shows as a request for the lock; the lock is then
    // let go, so that the case ends and says so.
    bool waited = false;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::default_time_limit();
    while (!done && !waited && std::chrono::steady_clock::now() < deadline)
        waited = testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path), std::chrono::milliseconds(10));
    held.release();
    writer.join();
    EXPECT_FALSE(waited) << "the wait went on after the notice";
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, EINTR);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read_file(path), "earlier");
}

// ---- Shared reading ----------------------------------------------------------

// A reader that shares a file waits, after the notice, for a writer that
// holds its lock, and then reads what the writer left; without shared
// reading it reads at once.
TEST_F(FileClaimsTest, SharedReadingWaitsForTheWritersLock) {
    const std::string path = dir.file("being-written");
    write_file(path, record("before"));
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared reading" : "plain reading");
        std::vector<std::string> notices;
        Hooks hooks;
        hooks.notice = [&](std::string_view line) { notices.emplace_back(line); };
        TestContext reader({.shared_reading = shared}, hooks);
        reader->assign(1, path, kHere);
        std::optional<HeldLock> held;
        held.emplace(path);
        ASSERT_TRUE(held->held()) << std::strerror(errno);
        std::string got(6, '?');
        std::thread reading([&] {
            reader->begin_read(1, kHere);
            reader->read_item(got.data(), 6, 1);
            reader->end_read();
        });
        if (shared) {
            EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path)));
            write_file(path, record("after!"));
        }
        held.reset();
        reading.join();
        EXPECT_EQ(got, shared ? "after!" : "before");
        EXPECT_EQ(notices, shared ? std::vector<std::string>{waiting_notice(path)} : std::vector<std::string>{});
        EXPECT_EQ(reader.reports, "");
        reader->close(1, kHere);
        write_file(path, record("before"));
    }
}

// A unit that reads under the shared lock and then writes gives that lock up
// for the writer's, rather than wait for itself; in a child process, so that
// a wait that never ends shows as a run that is stopped.
TEST_F(FileClaimsTest, SharedReaderThatWritesTakesTheWritersLock) {
    const std::string path = dir.file("read-then-written");
    write_file(path, record("one") + record("two"));
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        TestContext both({.shared_reading = true});
        both->assign(1, path, kHere);
        char got[3];
        both->begin_read(1, kHere);
        both->read_item(got, 3, 1);
        both->end_read();
        write_record(*both, 1, {"2"});
        both->close(1, kHere);
        ::_exit(both.reports.empty() && std::string(got, 3) == "one" ? 0 : 1);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path), record("one") + record("2"));
}

// A shared reader refuses what it could neither lock nor pass over, before
// anything waits: a FIFO by its type, before it is opened, where its name
// connects the unit; one opened already, at the first read.
TEST_F(FileClaimsTest, SharedReadingRefusesAFifoAtOnce) {
    const std::string path = dir.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "opened" : "assigned");
        TestContext reader({.shared_reading = true});
        const auto stopped = stop_of([&] {
            if (opened)
                reader->open_old(1, path, "unformatted", kHere);
            else
                reader->assign(1, path, kHere);
            reader->begin_read(1, kHere);
            reader->end_read();
        });
        ASSERT_TRUE(stopped.has_value());
        const std::string file_line =
            opened ? testsupport::unit_file_line(path, 0) : testsupport::named_file_line(path);
        EXPECT_EQ(reader.reports, testsupport::os_report(ESPIPE, "unformatted read", 1, file_line, 1, "records_test"));
    }
}

}  // namespace
