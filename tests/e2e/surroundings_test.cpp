// Whole runs in hostile surroundings: closed standard descriptors, a terminal
// that has gone away, an output that is the input or standard output, FIFOs,
// concurrent runs on one output, locks held elsewhere, an output swapped while
// runs start, watchers and lease holders of the input, a disk that fills, and
// files that exist but refuse to be used. In every case the exact status and
// standard-error bytes, and vurtopo.dat unchanged byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "e2e_support.hpp"

namespace {

using testsupport::Descriptor;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;

// The ramp: every point of the output differs, so a record mixed from two
// runs or cut short shows.
using e2e::ramp;
const std::string& input() { return e2e::ramp_input(); }
const std::string& output() { return e2e::ramp_output(); }

const std::string kNormalOut = e2e::kFillvLine + e2e::kGridSizesLine;
const std::string kShortInput = record("short");
const std::string k219 = "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" +
                         e2e::unit_file_line("vurtopo.dat", 1) + e2e::place_line(19);

std::string console_report(int error, int line, std::string_view source) {
    return e2e::os_report(error, "list-directed write", 6,
                          " File name = stdout     formatted, sequential access   record = 0\n", line, source);
}

std::string refusal(int code, std::string_view text, std::string_view name) {
    return "PGFIO-F-" + std::to_string(code) + "/unformatted write/unit=92/" + std::string(text) + ".\n" +
           e2e::unit_file_line(name, 0) + e2e::place_line(25);
}

std::string write_report(int error, std::string_view file_line) {
    return e2e::os_report(error, "unformatted write", 92, file_line, 25);
}

// The status of a child that could not make a mount namespace of its own.
constexpr int kNoMountNamespace = 125;

// What a case expects of fort.92 when it leaves the directory it made there.
const std::string kDirectory = "(a directory)";

// A wrapper (valgrind, an emulator) needs descriptors of its own, and so does
// the sanitizers' runtime of a sanitized build, as the tool under test is
// here when these tests are.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

void skip_under_a_wrapper() {
    if (e2e::wrapped()) GTEST_SKIP() << "the run's wrapper cannot start with three descriptors";
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime cannot start with three descriptors";
}

int limit_to_three_descriptors() {
    const rlimit three{3, 3};
    return ::setrlimit(RLIMIT_NOFILE, &three) == 0 ? 0 : 1;
}

struct Surrounding {
    const char* name;
    std::optional<std::string> input;  // the bytes of vurtopo.dat; none: the case makes it
    std::function<void(e2e::Run&)> prepare;
    int status;
    std::string err;                    // what the captured standard error holds
    std::string out;                    // what the captured standard output holds
    std::optional<std::string> fort92;  // what fort.92 holds afterwards; none: no such file
    bool as_nobody = false;
};

void PrintTo(const Surrounding& c, std::ostream* os) { *os << c.name; }

class SurroundingTest : public ::testing::TestWithParam<Surrounding> {};

TEST_P(SurroundingTest, KeepsTheInputAndReportsExactly) {
    const Surrounding& c = GetParam();
    if (c.as_nobody && !e2e::can_run_as_nobody())
        GTEST_SKIP() << "its permission checks need a run as uid 65534: " << e2e::why_not_as_nobody();
    e2e::Run run;
    if (c.input) write_file(run.path("vurtopo.dat"), *c.input);
    // A preparation that failed, or found that it cannot be made here, must
    // not be followed by a run of the binary.
    ASSERT_NO_FATAL_FAILURE(c.prepare(run));
    if (IsSkipped()) return;

    const auto outcome = run(c.as_nobody);

    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, c.out);
    if (c.input) {
        EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == *c.input) << "vurtopo.dat changed";
    }
    if (c.fort92 == kDirectory) {
        EXPECT_TRUE(std::filesystem::is_directory(run.path("fort.92")));
    } else if (c.fort92) {
        EXPECT_TRUE(file_exists(run.path("fort.92")) && read_file(run.path("fort.92")) == *c.fort92)
            << "fort.92 does not hold what it should";
    } else {
        EXPECT_FALSE(file_exists(run.path("fort.92")));
    }
}

const Surrounding kSurroundings[] = {
    // A closed standard descriptor is never taken by a unit's file: the
    // report of a short input must not land in vurtopo.dat.
    {"standard_error_closed", kShortInput, [](e2e::Run& r) { r.err = Descriptor::closed(); }, 127, "", "",
     std::nullopt},
    {"all_standard_descriptors_closed", kShortInput,
     [](e2e::Run& r) {
         r.in = Descriptor::closed();
         r.out = Descriptor::closed();
         r.err = Descriptor::closed();
     },
     127, "", "", std::nullopt},
    {"standard_input_closed", input(), [](e2e::Run& r) { r.in = Descriptor::closed(); }, 0, "", kNormalOut, output()},
    // With no descriptor allowed above the standard ones, the input lands on
    // the closed one and cannot be moved above them: no descriptor is left.
    {"descriptor_limit_with_standard_output_closed", input(),
     [](e2e::Run& r) {
         skip_under_a_wrapper();
         r.out = Descriptor::closed();
         r.prepare = limit_to_three_descriptors;
     },
     127, e2e::os_report(EMFILE, "OPEN", 1, e2e::named_file_line("vurtopo.dat"), 17), "", std::nullopt},
    {"descriptor_limit_with_standard_input_closed", input(),
     [](e2e::Run& r) {
         skip_under_a_wrapper();
         r.in = Descriptor::closed();
         r.prepare = limit_to_three_descriptors;
     },
     127, e2e::os_report(EMFILE, "OPEN", 1, e2e::named_file_line("vurtopo.dat"), 17), "", std::nullopt},
    // The console lines cannot reach a closed standard output: the record is
    // complete, and the end-of-run walk reports the lost lines.
    {"standard_output_closed", input(), [](e2e::Run& r) { r.out = Descriptor::closed(); }, 127,
     console_report(EBADF, 24, "quelbrandt_prog"), "", output()},

    // An output that is the input, or the file behind standard output or
    // error, is refused before anything is cut.
    {"for092_names_the_input", input(), [](e2e::Run& r) { r.env.push_back("FOR092=vurtopo.dat"); }, 127,
     refusal(260, "output file is the same file as an input file", "vurtopo.dat"), "", std::nullopt},
    {"for092_names_the_input_another_way", input(), [](e2e::Run& r) { r.env.push_back("FOR092=./vurtopo.dat"); }, 127,
     refusal(260, "output file is the same file as an input file", "./vurtopo.dat"), "", std::nullopt},
    {"fort92_hard_link_to_the_input", input(),
     [](e2e::Run& r) { ASSERT_EQ(::link(r.path("vurtopo.dat").c_str(), r.path("fort.92").c_str()), 0); }, 127,
     refusal(260, "output file is the same file as an input file", "fort.92"), "", input()},
    {"fort92_symbolic_link_to_the_input", input(),
     [](e2e::Run& r) { ASSERT_EQ(::symlink("vurtopo.dat", r.path("fort.92").c_str()), 0); }, 127,
     refusal(260, "output file is the same file as an input file", "fort.92"), "", input()},
    {"fort92_is_standard_output", input(),
     [](e2e::Run& r) { r.out = Descriptor::file(r.path("fort.92"), O_WRONLY | O_CREAT | O_TRUNC); }, 127,
     refusal(261, "output file is the same file as standard output", "fort.92"), "", ""},
    {"fort92_is_standard_error", input(),
     [](e2e::Run& r) { r.err = Descriptor::file(r.path("fort.92"), O_WRONLY | O_CREAT | O_TRUNC); }, 127, "", "",
     refusal(262, "output file is the same file as standard error", "fort.92")},

    // The existence test tells a missing file from one it may not look at.
    {"directory_not_searchable", input(), [](e2e::Run& r) { ASSERT_EQ(::chmod(r.dir().path().c_str(), 0666), 0); }, 127,
     e2e::os_report(EACCES, "OPEN", 1, e2e::named_file_line("vurtopo.dat"), 17), "", std::nullopt, true},
    {"input_is_a_loop_of_links", std::nullopt,
     [](e2e::Run& r) { ASSERT_EQ(::symlink("vurtopo.dat", r.path("vurtopo.dat").c_str()), 0); }, 127,
     e2e::os_report(ELOOP, "OPEN", 1, e2e::named_file_line("vurtopo.dat"), 17), "", std::nullopt},

    // An output that exists but cannot be opened for writing says why.
    {"fort92_is_a_directory", input(), [](e2e::Run& r) { ASSERT_EQ(::mkdir(r.path("fort.92").c_str(), 0755), 0); }, 127,
     write_report(EISDIR, e2e::named_file_line("fort.92")), "", kDirectory},
    // An input that is a directory opens, for reading, and fails in the read.
    {"input_is_a_directory", std::nullopt,
     [](e2e::Run& r) { ASSERT_EQ(::mkdir(r.path("vurtopo.dat").c_str(), 0755), 0); }, 127,
     e2e::os_report(EISDIR, "unformatted read", 1, e2e::unit_file_line("vurtopo.dat", 1), 19), "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Runs, SurroundingTest, ::testing::ValuesIn(kSurroundings), testsupport::CaseName());

// ---- FIFOs -------------------------------------------------------------------

// Reads from `fd` until the end of the file or `limit` bytes, waiting at most
// the time a run may take for each piece, so that a writer that hangs fails
// the case instead of holding it.
std::string read_within_a_run(int fd, std::size_t limit = std::string::npos) {
    std::string got;
    char buf[8192];
    while (got.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(testsupport::default_time_limit().count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The same, then closes it.
std::string drain(int fd, std::size_t limit = std::string::npos) {
    std::string got = read_within_a_run(fd, limit);
    ::close(fd);
    return got;
}

struct FifoCase {
    const char* name;
    std::size_t reader_takes;  // bytes the reader reads before it leaves
    bool ignore_sigpipe;
    int status;
    std::string err;
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class FifoOutputTest : public ::testing::TestWithParam<FifoCase> {};

// The run writes a FIFO as any writer does: it waits for its reader, and a
// reader that leaves early ends it, by SIGPIPE or, with SIGPIPE ignored, by
// the report of EPIPE; it never becomes its own reader and hangs.
TEST_P(FifoOutputTest, BehavesAsAWriterOfAFifo) {
    const FifoCase& c = GetParam();
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    ASSERT_EQ(::mkfifo(run.path("fort.92").c_str(), 0644), 0);
    run.ignore_sigpipe = c.ignore_sigpipe;
    const auto child = run.start();
    // Opening for reading waits for the run's own open for writing.
    const int reader = ::open(run.path("fort.92").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const std::string got = drain(reader, c.reader_takes);
    const auto outcome = child->wait();
    e2e::expect_finished(outcome);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_TRUE(got == output().substr(0, c.reader_takes)) << "the reader got " << got.size() << " bytes";
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
}

const FifoCase kFifoCases[] = {
    {"reader_takes_the_whole_record", std::string::npos, false, 0, ""},
    {"reader_leaves_early", 100, false, 128 + SIGPIPE, ""},
    {"reader_leaves_early_with_sigpipe_ignored", 100, true, 127,
     write_report(EPIPE, e2e::unit_file_line("fort.92", 1))},
};

INSTANTIATE_TEST_SUITE_P(Readers, FifoOutputTest, ::testing::ValuesIn(kFifoCases), testsupport::CaseName());

// FOR092=/dev/stdout with standard output a pipe: the record, then the
// console lines at the normal end.
TEST(PipeOutput, StandardOutputNamedByFor092TakesTheRecord) {
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    run.out = Descriptor::handed(ends[1]);
    run.env.push_back("FOR092=/dev/stdout");
    const auto child = run.start();
    const std::string got = drain(ends[0]);
    const auto outcome = child->wait();
    e2e::expect_finished(outcome);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(got == output() + kNormalOut) << "the pipe got " << got.size() << " bytes";
}

// Many runs where there is no wrapper; a few where there is one (valgrind,
// an emulator), which makes each run slow.
int rounds(int plain) { return e2e::wrapped() ? std::max(plain / 30, 5) : plain; }

// Gives two runs different inputs: the first the usual one, the second
// heights half a metre higher everywhere. Returns the second one's output
// file.
std::string write_two_inputs(const e2e::Run& first, const e2e::Run& second) {
    write_file(first.path("vurtopo.dat"), input());
    const auto other_heights = e2e::compact_field([](int k, int j) { return ramp(k, j) + 0.5f; });
    write_file(second.path("vurtopo.dat"),
               record(e2e::input_payload(other_heights, e2e::compact_field([](int, int) { return 0.0f; }))));
    return e2e::output_file(e2e::full_field([](int i, int j) { return static_cast<float>(i + 1000 * j) + 0.5f; }));
}

// Two runs writing one FIFO take turns under its lock, as on a regular file:
// its reader gets two whole records, one after the other, never a mix. The
// one that waits for the other's lock says so.
TEST(FifoOutput, TwoRunsOnOneFifoTakeTurns) {
    e2e::Run first, second;
    const std::string other_output = write_two_inputs(first, second);
    testsupport::ScratchDir shared;
    const std::string fifo = shared.file("heights.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (e2e::Run* r : {&first, &second}) r->env.push_back("FOR092=" + fifo);
    const std::string waiting = "quelbrandt: waiting for another run's lock on " + fifo + "\n";

    const int kRounds = rounds(200);
    int mixed = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The reader is there before the runs, and a writer of the test's own
        // keeps the end of the file away between them.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int keeper = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(keeper, 0);
        ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
        const auto a = first.start();
        const auto b = second.start();
        const std::string got = read_within_a_run(reader, 2 * output().size());
        ::close(keeper);
        ::close(reader);
        for (const auto& child : {a.get(), b.get()}) {
            const auto outcome = child->wait();
            e2e::expect_finished(outcome);
            EXPECT_EQ(outcome.status, 0) << "round " << round << ": " << outcome.err;
            EXPECT_TRUE(outcome.err.empty() || outcome.err == waiting) << "round " << round << ": " << outcome.err;
        }
        if (!(got == output() + other_output || got == other_output + output())) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "rounds whose reader got anything but two whole records, of " << kRounds;
}

// fort.92 is swapped between a regular file and a FIFO as fast as renames go,
// while runs start one after another. What a run does is decided from the
// file it opened, so a FIFO is only ever opened for writing: its reader leaves
// at once, which ends such a run by SIGPIPE. A run that had opened the FIFO
// for reading too would be a reader of its own, never see the other leave,
// and hang once the pipe is full.
TEST(SwappedOutput, AFifoSwappedInNeverHangsARun) {
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    const std::string plain = run.path("plain"), fifo = run.path("fifo"), target = run.path("fort.92");
    write_file(plain, "");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string a = run.path("a.tmp"), b = run.path("b.tmp");
        while (!done.load()) {
            if (::link(fifo.c_str(), a.c_str()) == 0) ::rename(a.c_str(), target.c_str());
            if (::link(plain.c_str(), b.c_str()) == 0) ::rename(b.c_str(), target.c_str());
        }
    });
    std::atomic<bool> reader_gone{false};
    std::thread reader([&] {
        while (!done.load()) {
            // Not handed to the runs started meanwhile: a run holding a read
            // end of its own would never see this reader leave.
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
            if (fd >= 0) ::close(fd);
        }
        reader_gone = true;
    });

    const int kRuns = rounds(300);
    int on_the_file = 0, on_the_fifo = 0;
    for (int n = 0; n < kRuns; ++n) {
        const auto outcome = run();
        if (outcome.timed_out) {
            ADD_FAILURE() << "run " << n << " of " << kRuns << " hung";
            break;
        }
        if (outcome.status == 0) {
            ++on_the_file;
        } else if (outcome.status == 128 + SIGPIPE) {
            ++on_the_fifo;
        } else {
            ADD_FAILURE() << "run " << n << ": status " << outcome.status << ": " << outcome.err;
        }
        EXPECT_EQ(outcome.err, "") << "run " << n;
    }
    done = true;
    swapper.join();
    while (!reader_gone.load()) {
        // A writer that does not wait lets a waiting reader go.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_GT(on_the_file, 0) << "no run met the regular file";
    EXPECT_GT(on_the_fifo, 0) << "no run met the FIFO";
    EXPECT_TRUE(read_file(plain) == output()) << "the regular file does not hold a whole record";
}

// ---- Locks held elsewhere ------------------------------------------------------

// A run that finds its output locked says so in one line and waits, having
// cut nothing; the holder lets go a second after the line, and the run then
// writes its record. (`flock fort.92 quelbrandt` is such a holder, the run's
// own parent, which never lets go.)
TEST(OutputLock, HeldElsewhereIsWaitedForAfterANotice) {
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    write_file(run.path("fort.92"), "earlier output");
    write_file(run.path("err"), "");
    const int holder = ::open(run.path("fort.92").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    run.err = Descriptor::file(run.path("err"), O_WRONLY | O_TRUNC);
    const auto child = run.start();

    const std::string line = "quelbrandt: waiting for another run's lock on fort.92\n";
    const auto deadline = std::chrono::steady_clock::now() + testsupport::default_time_limit();
    while (read_file(run.path("err")) != line && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(run.path("err")), line);
    EXPECT_EQ(read_file(run.path("fort.92")), "earlier output") << "cut before the lock was had";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::close(holder);

    const auto outcome = child->wait();
    e2e::expect_finished(outcome);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kNormalOut);
    EXPECT_EQ(read_file(run.path("err")), line);
    EXPECT_TRUE(read_file(run.path("fort.92")) == output());
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
}

// A reader's idiom holds a shared lock on fort.92 (`flock -s fort.92 CMD`)
// while CMD changes what the name leads to; a run that comes meanwhile waits
// for the lock. Once it has the lock, the run sees that the name no longer
// leads to the file it locked, lets that file go, and writes what the name
// leads to then, checked as an output again: the file moved away (and the
// earlier fort.92, kept under a second name) is never changed.
struct NameChange {
    const char* name;
    const char* command;  // what the holder does before it lets go
    int status;
    std::string err_after_the_notice;
    std::function<std::string()> fort92;  // what fort.92 holds afterwards
    bool output_to_log = false;           // standard output goes to the file "log"
};

void PrintTo(const NameChange& c, std::ostream* os) { *os << c.name; }

class NameChangeTest : public ::testing::TestWithParam<NameChange> {};

const std::string kEarlier = "earlier output";

TEST_P(NameChangeTest, RecordGoesWhereTheNameLeadsOnceTheLockIsHad) {
    const NameChange& c = GetParam();
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    write_file(run.path("fort.92"), kEarlier);
    write_file(run.path("other.92"), "another output");
    ASSERT_EQ(::link(run.path("fort.92").c_str(), run.path("earlier.92").c_str()), 0);
    if (c.output_to_log) run.out = Descriptor::file(run.path("log"), O_WRONLY | O_CREAT | O_TRUNC);

    testsupport::Launch holding;
    holding.argv = {"/bin/sh", "-c",
                    std::string("exec flock -s fort.92 sh -c 'touch held; while [ ! -e go ]; do sleep 0.01; done; ") +
                        c.command + "'"};
    holding.env = e2e::base_environment();
    holding.cwd = run.dir().path();
    testsupport::Child holder(holding);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::default_time_limit();
    while (!file_exists(run.path("held")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(file_exists(run.path("held"))) << "flock never held fort.92";

    struct stat locked;
    ASSERT_EQ(::stat(run.path("fort.92").c_str(), &locked), 0);
    const auto child = run.start();
    EXPECT_TRUE(testsupport::comes_to_wait_for_lock(child->pid(), locked.st_ino)) << "the run never waited";
    write_file(run.path("go"), "");
    const auto held = holder.wait();
    EXPECT_EQ(held.status, 0) << held.err;
    const auto outcome = child->wait();
    e2e::expect_finished(outcome);

    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, "quelbrandt: waiting for another run's lock on fort.92\n" + c.err_after_the_notice);
    if (!c.output_to_log) {
        EXPECT_EQ(outcome.out, c.status == 0 ? kNormalOut : "");
    }
    EXPECT_TRUE(read_file(run.path("fort.92")) == c.fort92()) << "fort.92 does not hold what it should";
    EXPECT_EQ(read_file(run.path("earlier.92")), kEarlier) << "the file moved away was written";
    if (file_exists(run.path("saved.92"))) {
        EXPECT_EQ(read_file(run.path("saved.92")), kEarlier) << "the file moved away was written";
    }
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
}

const NameChange kNameChanges[] = {
    {"moved_away", "mv fort.92 saved.92", 0, "", output},
    {"removed", "rm fort.92", 0, "", output},
    {"replaced_by_another_file", "mv other.92 fort.92", 0, "", output},
    // What the name leads to now is refused as the old file would have been.
    {"replaced_by_the_input", "ln -f vurtopo.dat fort.92", 127,
     refusal(260, "output file is the same file as an input file", "fort.92"), input},
    {"replaced_by_standard_output", "mv log fort.92", 127,
     refusal(261, "output file is the same file as standard output", "fort.92"), [] { return std::string(); }, true},
};

INSTANTIATE_TEST_SUITE_P(UnderAReadersLock, NameChangeTest, ::testing::ValuesIn(kNameChanges), testsupport::CaseName());

// ---- The input is only read --------------------------------------------------

// Watchers that rerun a step when its input is written (inotify's
// IN_CLOSE_WRITE) see no write of vurtopo.dat: a run opens it for reading
// only.
TEST(InputAccess, WatchersSeeNoWrite) {
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "no inotify here: " << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, run.path("vurtopo.dat").c_str(),
                                  IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY),
              0);
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0) << outcome.err;

    std::map<std::uint32_t, int> seen;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            for (const std::uint32_t kind :
                 std::initializer_list<std::uint32_t>{IN_OPEN, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE, IN_MODIFY})
                if ((e->mask & kind) != 0) ++seen[kind];
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(seen[IN_OPEN], 1);
    EXPECT_EQ(seen[IN_CLOSE_NOWRITE], 1);
    EXPECT_EQ(seen[IN_CLOSE_WRITE], 0) << "the input was opened for writing";
    EXPECT_EQ(seen[IN_MODIFY], 0);
}

// A read lease that another program holds on the input stays: a run that
// opened the input for writing would break it and wait for its holder (up to
// the lease-break time, 45 s by default).
TEST(InputAccess, LeavesAReadLeaseAlone) {
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    const int fd = ::open(run.path("vurtopo.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A broken lease is told to its holder by SIGIO, which would end this test.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &before);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        const int error = errno;
        ::close(fd);
        ::sigaction(SIGIO, &before, nullptr);
        GTEST_SKIP() << "no lease can be taken here: " << std::strerror(error);
    }
    const auto outcome = run();
    const int lease = ::fcntl(fd, F_GETLEASE);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    ::sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(lease, F_RDLCK) << "the run broke the lease";
}

// ---- A disk that fills -------------------------------------------------------

// A disk that fills inside the record: in the child's own mount namespace, a
// tmpfs of 64 KiB takes the first part of the record's one write, and the
// rest finds no space. The write statement reports it, and the file is left
// cut and holding the beginning of the record. The child runs the binary and
// copies out what it left, as the tmpfs goes with the namespace.
TEST(FullDisk, FillsInsideTheRecord) {
    testsupport::ScratchDir dir;
    write_file(dir.file("vurtopo.dat"), input());
    ASSERT_EQ(::mkdir(dir.file("small").c_str(), 0755), 0);
    const std::string small = dir.file("small");
    const std::string path = dir.path();
    const auto helper = testsupport::run_in_child(path, [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(kNoMountNamespace);
        write_file(small + "/fort.92", std::string(10000, 'x'));
        testsupport::Launch launch;
        launch.argv = e2e::command();
        launch.env = e2e::base_environment();
        launch.env.push_back("FOR092=small/fort.92");
        launch.cwd = path;
        const testsupport::Outcome o = testsupport::run(launch);
        write_file(path + "/status", std::to_string(o.timed_out ? -1 : o.status));
        write_file(path + "/err", o.err);
        write_file(path + "/out", o.out);
        write_file(path + "/left", read_file(small + "/fort.92"));
    });
    if (helper.status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here";
    ASSERT_EQ(helper.status, 0) << helper.err;
    EXPECT_EQ(read_file(dir.file("status")), "127");
    EXPECT_EQ(read_file(dir.file("err")), write_report(ENOSPC, e2e::unit_file_line("small/fort.92", 1)));
    EXPECT_EQ(read_file(dir.file("out")), "");
    const std::string left = read_file(dir.file("left"));
    EXPECT_GT(left.size(), 0u) << "nothing of the record went out";
    EXPECT_LT(left.size(), output().size());
    EXPECT_TRUE(left == output().substr(0, left.size())) << "fort.92 is not a beginning of the record";
    EXPECT_TRUE(read_file(dir.file("vurtopo.dat")) == input());
}

// ---- A terminal that has gone away -----------------------------------------

// Every write to the terminal fails with EIO once its other side is closed; a
// stream buffered by line then drops the line and counts it as written, so
// only its error flag tells. The first console line is the one of FILLV.
TEST(TerminalOutput, HungUpTerminalIsReported) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ::close(master);

    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    run.out = Descriptor::handed(slave);
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, console_report(EIO, 73, "FILLV"));
    EXPECT_FALSE(file_exists(run.path("fort.92")));
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
}

// ---- Runs side by side -----------------------------------------------------

// Twenty runs on two different inputs, started together, all writing one
// output file: each waits for the one before it, so every run ends normally
// and the file that remains is the complete record of one of them.
TEST(ConcurrentRuns, LeaveOneCompleteRecord) {
    e2e::Run first, second;
    const std::string other_output = write_two_inputs(first, second);
    testsupport::ScratchDir shared;
    const std::string target = shared.file("heights.rec");
    for (e2e::Run* r : {&first, &second}) r->env.push_back("FOR092=" + target);

    constexpr int kRounds = 10;
    constexpr int kRuns = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<testsupport::Child>> children;
        for (int n = 0; n < kRuns; ++n) children.push_back((n % 2 == 0 ? first : second).start());
        for (auto& child : children) {
            const auto outcome = child->wait();
            e2e::expect_finished(outcome);
            EXPECT_EQ(outcome.status, 0) << "round " << round << ": " << outcome.err;
            EXPECT_EQ(outcome.out, kNormalOut);
        }
        const std::string left = read_file(target);
        ASSERT_TRUE(left == output() || left == other_output) << "round " << round << ": a mixed record";
    }
}

// ---- Outputs that refuse to be written ---------------------------------------

// Sets or clears inode flags (as chattr does) of a file; clears them again
// when it goes, so that the directory can be removed.
class InodeFlags {
public:
    InodeFlags(const std::string& path, int flags) : path_(path), flags_(flags) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        int now = 0;
        ok_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
              (now |= flags, ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
        if (!ok_) error_ = errno;
        if (fd >= 0) ::close(fd);
    }
    ~InodeFlags() {
        if (!ok_) return;
        const int fd = ::open(path_.c_str(), O_RDONLY);
        int now = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0) {
            now &= ~flags_;
            ::ioctl(fd, FS_IOC_SETFLAGS, &now);
        }
        if (fd >= 0) ::close(fd);
    }
    InodeFlags(const InodeFlags&) = delete;
    InodeFlags& operator=(const InodeFlags&) = delete;
    bool ok() const { return ok_; }
    int error() const { return error_; }

private:
    std::string path_;
    int flags_;
    bool ok_ = false;
    int error_ = 0;
};

// An immutable or append-only fort.92 opens for reading only; the report
// gives the reason of the refused open for writing, and the file stays.
TEST(RefusedOutput, ImmutableAndAppendOnlyFilesSayWhy) {
    for (const int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        e2e::Run run;
        write_file(run.path("vurtopo.dat"), input());
        write_file(run.path("fort.92"), "earlier output");
        const InodeFlags flags(run.path("fort.92"), flag);
        if (!flags.ok()) GTEST_SKIP() << "this file system takes no inode flags: " << std::strerror(flags.error());
        const auto outcome = run();
        EXPECT_EQ(outcome.status, 127) << flag;
        EXPECT_EQ(outcome.err, write_report(EPERM, e2e::named_file_line("fort.92"))) << flag;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(read_file(run.path("fort.92")), "earlier output");
        EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
    }
}

// The child's own mount namespace, in which the folder "ro" of the run is a
// read-only mount of itself; 125 when the system allows no such thing (see
// kNoMountNamespace).

TEST(RefusedOutput, ReadOnlyFileSystemSaysWhy) {
    e2e::Run run;
    write_file(run.path("vurtopo.dat"), input());
    ASSERT_EQ(::mkdir(run.path("ro").c_str(), 0755), 0);
    write_file(run.path("ro/fort.92"), "earlier output");
    run.env.push_back("FOR092=ro/fort.92");
    const std::string folder = run.path("ro");
    run.prepare = [folder] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return kNoMountNamespace;
        return 0;
    };
    const auto outcome = run();
    if (outcome.status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(outcome.status, 127);
    EXPECT_EQ(outcome.err, write_report(EROFS, e2e::named_file_line("ro/fort.92")));
    EXPECT_EQ(read_file(run.path("ro/fort.92")), "earlier output");
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
}

}  // namespace
