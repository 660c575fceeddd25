// Whole runs of the unchanged binary in which a system call on one of its
// files fails on purpose (strace's fault injection): the exact report, the
// status, and what is left of the files. The calls are those the C library's
// own streams make, with their own buffering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fault_runs.hpp"

namespace {

using faultruns::input;
using faultruns::Left;
using faultruns::os_report;
using faultruns::output;
using faultruns::unit_line;
using testsupport::read_file;

// Where strace was found when the tests were configured; empty when it was not.
const std::string kStrace = QUELBRANDT_STRACE;

struct Traced {
    testsupport::Outcome outcome;
    std::string trace;  // strace's own record of the calls it saw, never mixed into stderr
};

// Runs the program of `run` under strace, which sees only the calls on
// `files` of the run's directory and applies `options` to them. strace
// matches a path argument as the program spells it and a descriptor by the
// absolute path the kernel gives it, so each file is named both ways. Its
// exit status is the program's; a program ended by a signal ends strace by
// the same signal, which the outcome shows as 128 + its number.
Traced run_traced(const e2e::Run& run, const std::vector<std::string>& files, const std::vector<std::string>& options) {
    testsupport::ScratchDir log_dir;
    const std::string log = log_dir.file("trace");
    std::vector<std::string> argv{kStrace, "-f", "-e", "quiet=all", "-o", log};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& name : files) {
        argv.insert(argv.end(), {"-P", name, "-P", std::filesystem::weakly_canonical(run.path(name)).string()});
    }
    argv.push_back("--");
    const std::vector<std::string> command = e2e::command();
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<std::string> environment = e2e::base_environment();
    environment.insert(environment.end(), run.env.begin(), run.env.end());
    Traced t{testsupport::run_program(argv, run.dir().path(), environment), ""};
    if (testsupport::file_exists(log)) t.trace = read_file(log);
    return t;
}

int injected_calls(const std::string& trace) {
    int n = 0;
    for (std::size_t at = trace.find("(INJECTED)"); at != std::string::npos; at = trace.find("(INJECTED)", at + 1)) ++n;
    return n;
}

// Why these runs cannot be made on this machine; empty when they can.
const std::string& strace_unusable() {
    static const std::string reason = []() -> std::string {
        if (kStrace.empty() || ::access(kStrace.c_str(), X_OK) != 0)
            return "strace is not installed (tools/install-deps tests installs it); the system-call faults are not run";
        // With no input the program only reports its absence; a trace that
        // is refused (no ptrace here) is told by strace before the program runs.
        e2e::Run run;
        const Traced probe = run_traced(run, {"vurtopo.dat"}, {});
        if (probe.outcome.err.rfind("strace: ", 0) == 0)
            return "strace cannot trace here: " + probe.outcome.err.substr(0, probe.outcome.err.find('\n'));
        return {};
    }();
    return reason;
}

class SyscallFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!strace_unusable().empty()) GTEST_SKIP() << strace_unusable();
    }
};

const std::string kDiskFullOnWrite = os_report(ENOSPC, "unformatted write", 92, unit_line("fort.92", 1), 25);
const std::string kInputReadError = os_report(EIO, "unformatted read", 1, unit_line("vurtopo.dat", 1), 19);

// The line of a run that goes on without the lock of fort.92.
std::string no_lock_notice(int error) {
    return "quelbrandt: cannot lock fort.92 (" + std::string(std::strerror(error)) + "); going on without the lock\n";
}

struct SyscallCase {
    const char* name;
    const char* file;    // the one file whose calls strace sees
    const char* inject;  // as strace's -e inject= takes it, the calls counted on that file only
    bool output_exists;  // fort.92 holds an earlier output of 1000000 bytes
    int injected;        // calls the trace shows failed; 0: one or more, as many as the C library makes
    int status;
    std::string expected_err;
    Left left;
};

void PrintTo(const SyscallCase& c, std::ostream* os) { *os << c.name; }

class InjectedSyscallTest : public SyscallFaultTest, public ::testing::WithParamInterface<SyscallCase> {};

// Console lines are still in the buffer of standard output at every failure
// here, and neither a failure stop nor a signal flushes it.
TEST_P(InjectedSyscallTest, ReportsAndStops) {
    const SyscallCase& c = GetParam();
    e2e::Run run;
    faultruns::prepare(run, c.output_exists);

    const Traced t = run_traced(run, {c.file}, {"-e", std::string("inject=") + c.inject});
    SCOPED_TRACE("calls on " + std::string(c.file) + ":\n" + t.trace);

    if (c.injected == 0)
        EXPECT_GE(injected_calls(t.trace), 1);
    else
        EXPECT_EQ(injected_calls(t.trace), c.injected);
    EXPECT_EQ(t.outcome.status, c.status);
    EXPECT_EQ(t.outcome.err, c.expected_err);
    EXPECT_EQ(t.outcome.out, c.status == 0 ? faultruns::kNormalOut : "");
    faultruns::expect_files_left(run, c.left, c.output_exists);
}

// The record goes out in one writev: its leading length word, the values
// straight from the field, and its trailing length word.
const SyscallCase kSyscallCases[] = {
    // The disk is full at the write of the record: the file is cut, and
    // nothing of the record is in it.
    {"disk_full_at_the_first_write", "fort.92", "writev:error=ENOSPC:when=1", false, 1, 127, kDiskFullOnWrite,
     Left::cut_and_partial},
    // Every byte is out when the end-of-run walk closes the file; the close
    // fails and the report names the last statement, the write.
    {"disk_full_at_the_close", "fort.92", "close:error=ENOSPC:when=1", false, 1, 127, kDiskFullOnWrite, Left::complete},
    // The input record comes in one readv: its leading length word and both
    // fields.
    {"read_error_at_the_length_word", "vurtopo.dat", "readv:error=EIO:when=1", true, 1, 127, kInputReadError,
     Left::nothing},
    {"rewind_refused", "vurtopo.dat", "lseek:error=EIO:when=1", true, 1, 127,
     os_report(EIO, "REWIND", 1, unit_line("vurtopo.dat", 0), 18), Left::nothing},
    // The cut of an existing fort.92 is refused, as on an append-only file.
    {"cut_refused", "fort.92", "ftruncate:error=EPERM:when=1", true, 1, 127,
     os_report(EPERM, "unformatted write", 92, unit_line("fort.92", 0), 25), Left::nothing},
    // The lock cannot be had for want of the kernel's memory: without it
    // nothing is cut.
    {"lock_fails", "fort.92", "flock:error=ENOMEM:when=1", true, 1, 127,
     os_report(ENOMEM, "unformatted write", 92, unit_line("fort.92", 0), 25), Left::nothing},
    // A file system that keeps no locks (NFS without its lock daemon, and
    // the like): the run goes on without the lock, as a single run would,
    // and says so.
    {"no_locks_on_this_file_system", "fort.92", "flock:error=ENOLCK", true, 1, 0, no_lock_notice(ENOLCK),
     Left::complete},
    {"no_locks_on_this_file_system_for_a_new_output", "fort.92", "flock:error=ENOLCK", false, 1, 0,
     no_lock_notice(ENOLCK), Left::complete},
    {"locks_not_supported", "fort.92", "flock:error=EOPNOTSUPP", true, 1, 0, no_lock_notice(EOPNOTSUPP),
     Left::complete},
    {"locks_not_implemented", "fort.92", "flock:error=ENOSYS", true, 1, 0, no_lock_notice(ENOSYS), Left::complete},
    {"locks_refused_as_invalid", "fort.92", "flock:error=EINVAL", true, 1, 0, no_lock_notice(EINVAL), Left::complete},
    // No descriptor is left for the output: the unit never gets connected, so
    // the report has no file line, and nothing is created.
    {"no_descriptor_to_create_fort92", "fort.92", "openat:error=EMFILE", false, 1, 127,
     os_report(EMFILE, "unformatted write", 92, "", 25), Left::nothing},
    // An existing fort.92 that cannot be opened for writing says why, with
    // the name of the file, and is left as it was.
    {"no_descriptor_to_open_the_existing_fort92", "fort.92", "openat:error=ENFILE", true, 1, 127,
     os_report(ENFILE, "unformatted write", 92, " File name = fort.92\n", 25), Left::nothing},
    // The status of the opened fort.92 cannot be had: without its identity
    // the run cannot tell that the output is not its input, so it cuts
    // nothing.
    {"status_of_fort92_unknown", "fort.92", "%fstat:error=EIO", true, 1, 127,
     os_report(EIO, "unformatted write", 92, unit_line("fort.92", 0), 25), Left::nothing},
    // fort.92 stands for a pipe whose reader has gone: the write raises
    // SIGPIPE, which ends the run by its default action, with no report.
    {"reader_gone_at_the_first_write", "fort.92", "writev:error=EPIPE:signal=SIGPIPE:when=1", false, 1, 128 + SIGPIPE,
     "", Left::cut_and_partial},
};

INSTANTIATE_TEST_SUITE_P(Faults, InjectedSyscallTest, ::testing::ValuesIn(kSyscallCases), testsupport::CaseName());

// A lock seen held, whose wait then fails (as NFS without its lock daemon
// answers a blocking request): no file system without locks, but a failed
// wait. The run fails with the wait's error and cuts nothing.
TEST_F(SyscallFaultTest, WaitForAHeldLockThatFailsIsAFailure) {
    e2e::Run run;
    faultruns::prepare(run, true);
    const int holder = ::open(run.path("fort.92").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);
    const Traced t = run_traced(run, {"fort.92"}, {"-e", "inject=flock:error=ENOLCK:when=2"});
    ::close(holder);
    SCOPED_TRACE("calls on fort.92:\n" + t.trace);
    EXPECT_EQ(injected_calls(t.trace), 1);
    EXPECT_EQ(t.outcome.status, 127);
    EXPECT_EQ(t.outcome.err, "quelbrandt: waiting for another run's lock on fort.92\n" +
                                 os_report(ENOLCK, "unformatted write", 92, unit_line("fort.92", 0), 25));
    EXPECT_EQ(t.outcome.out, "");
    faultruns::expect_files_left(run, Left::nothing, true);
}

// A run killed after it has cut the output and before it writes the record
// (here by SIGKILL on its way into the write) leaves the file empty: the cut
// comes first, as a record file's writer must, and nothing undoes it.
TEST_F(SyscallFaultTest, KilledBetweenTheCutAndTheWriteLeavesAnEmptyFile) {
    e2e::Run run;
    faultruns::prepare(run, true);
    const Traced t = run_traced(run, {"fort.92"}, {"-e", "inject=writev:signal=SIGKILL:when=1"});
    SCOPED_TRACE("calls on fort.92:\n" + t.trace);
    EXPECT_EQ(t.outcome.status, 128 + SIGKILL);
    EXPECT_EQ(t.outcome.err, "");
    EXPECT_EQ(t.outcome.out, "");
    EXPECT_EQ(read_file(run.path("fort.92")), "");
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
}

struct Call {
    std::string name;  // read, write or close
    std::string file;  // the name of the run's file it was made on
    long result;
};

// The calls of a trace made with -y (descriptors shown with their paths):
// "PID write(3</abs/fort.92>, ...) = 868". The result is the number after the
// last ") = ", as the bytes shown before it may hold anything.
std::vector<Call> calls_on(const std::string& trace, const e2e::Run& run, const std::vector<std::string>& files) {
    std::vector<Call> calls;
    std::istringstream in(trace);
    for (std::string text; std::getline(in, text);) {
        const std::size_t name_at = text.find_first_not_of("0123456789 ");
        const std::size_t open = text.find('(', name_at);
        const std::size_t path_at = text.find('<', open);
        const std::size_t path_end = text.find('>', path_at);
        const std::size_t result_at = text.rfind(") = ");
        if (name_at == std::string::npos || open == std::string::npos || path_end == std::string::npos ||
            result_at == std::string::npos || result_at < path_end)
            continue;
        const std::string path = text.substr(path_at + 1, path_end - path_at - 1);
        for (const std::string& name : files) {
            if (path == std::filesystem::weakly_canonical(run.path(name)).string())
                calls.push_back({text.substr(name_at, open - name_at), name, std::stol(text.substr(result_at + 4))});
        }
    }
    return calls;
}

// Whether the binary under test is built for a big-endian host, as its ELF
// header says (the byte at EI_DATA: 2 for most significant byte first).
bool big_endian_binary() {
    const std::string head = read_file(e2e::binary()).substr(0, 6);
    return head.size() == 6 && head[5] == 2;
}

// The calls a normal run makes on its two files, each shown with its path
// (-y): the input is opened for reading only and read in one call, never
// written; the output record goes out whole in one call during the write
// statement, which is where a full disk is reported (the cases above); each
// file is closed once. On a big-endian host the record goes out in pieces,
// each turned to the file's byte order on its way.
TEST_F(SyscallFaultTest, TheInputIsOnlyReadAndTheRecordLeavesInOneCall) {
    e2e::Run run;
    faultruns::prepare(run, true);
    const std::vector<std::string> files{"vurtopo.dat", "fort.92"};
    const Traced t = run_traced(run, files, {"-y", "-e", "trace=openat,read,readv,write,writev,close"});
    SCOPED_TRACE("calls on both files:\n" + t.trace);
    EXPECT_EQ(t.outcome.status, 0) << t.outcome.err;
    EXPECT_EQ(t.outcome.out, faultruns::kNormalOut);
    EXPECT_TRUE(read_file(run.path("fort.92")) == output());

    std::map<std::string, std::vector<long>> results;
    for (const Call& call : calls_on(t.trace, run, files)) results[call.name + " " + call.file].push_back(call.result);
    EXPECT_EQ(results["readv vurtopo.dat"], std::vector<long>{static_cast<long>(input().size())});
    EXPECT_EQ(results["read vurtopo.dat"].size(), 0u);
    EXPECT_EQ(results["write vurtopo.dat"].size() + results["writev vurtopo.dat"].size(), 0u);
    if (!big_endian_binary()) {
        EXPECT_EQ(results["writev fort.92"], std::vector<long>{static_cast<long>(output().size())});
    } else {
        // Values are turned to the file's byte order a piece at a time.
        long sent = 0;
        for (const long n : results["writev fort.92"]) sent += n;
        EXPECT_EQ(sent, static_cast<long>(output().size()));
    }
    EXPECT_EQ(results["write fort.92"].size(), 0u);
    EXPECT_EQ(results["close vurtopo.dat"].size(), 1u);
    EXPECT_EQ(results["close fort.92"].size(), 1u);

    // The opens, by name: the input for reading only.
    std::istringstream in(t.trace);
    int opens = 0;
    for (std::string text; std::getline(in, text);) {
        if (text.find("openat(") == std::string::npos || text.find("\"vurtopo.dat\"") == std::string::npos) continue;
        ++opens;
        EXPECT_NE(text.find("O_RDONLY"), std::string::npos) << text;
        EXPECT_EQ(text.find("O_RDWR"), std::string::npos) << text;
        EXPECT_EQ(text.find("O_WRONLY"), std::string::npos) << text;
    }
    EXPECT_EQ(opens, 1);
}

// ---- The calls of a run --------------------------------------------------------

// Every call that strace records of a program, one per line ("+++" and "---"
// lines, strace's own, are left out by quiet=all).
std::vector<std::string> all_calls(const std::string& program, const std::string& cwd,
                                   const std::vector<std::string>& env) {
    testsupport::ScratchDir log_dir;
    const std::string log = log_dir.file("trace");
    const auto o = testsupport::run_program({kStrace, "-f", "-e", "quiet=all", "-o", log, "--", program}, cwd, env);
    EXPECT_EQ(o.err, "") << program;
    // Each line begins with the process's number, as strace -f writes it.
    std::vector<std::string> calls;
    std::istringstream in(testsupport::file_exists(log) ? read_file(log) : "");
    for (std::string text; std::getline(in, text);) {
        const std::size_t name_at = text.find_first_not_of("0123456789 ");
        if (name_at != std::string::npos) calls.push_back(text.substr(name_at));
    }
    return calls;
}

// Calls that grow the heap or map memory.
int heap_growth(const std::vector<std::string>& calls) {
    int n = 0;
    for (const std::string& c : calls)
        if ((c.rfind("brk(", 0) == 0 && c.rfind("brk(NULL)", 0) != 0) || c.rfind("mmap(", 0) == 0) ++n;
    return n;
}

std::string joined(const std::vector<std::string>& calls) {
    std::string s;
    for (const std::string& c : calls) s += c + "\n";
    return s;
}

const std::string kEmptyStatic = QUELBRANDT_EMPTY_STATIC;
constexpr std::size_t kCallBudget = 31;

// The steady state: fort.92 already there, standard output and error regular
// files (as a script's redirections give them). The run makes at most 31
// calls of the system, counted as strace records them, execve and exit_group
// included; and grows the heap once beyond the C library's start-up, which
// a static program that does nothing shows. A count, not a timing: a change
// that adds a call shows here.
TEST_F(SyscallFaultTest, SteadyStateRunStaysWithinItsBudgetOfCalls) {
    if (kEmptyStatic.empty())
        GTEST_SKIP() << "the tool is linked dynamically in this configuration; the budget is the static tool's";
    if (e2e::wrapped() || e2e::another_build())
        GTEST_SKIP() << "the tool runs under a wrapper or is another build here; the budget is the static tool's, "
                        "run directly";
    e2e::Run run;
    faultruns::prepare(run, false);
    testsupport::write_file(run.path("fort.92"), output());
    const std::vector<std::string> calls = all_calls(e2e::binary(), run.dir().path(), e2e::base_environment());
    const std::vector<std::string> start = all_calls(kEmptyStatic, run.dir().path(), e2e::base_environment());
    SCOPED_TRACE("the calls of the run:\n" + joined(calls) + "the calls of a static program that does nothing:\n" +
                 joined(start));
    EXPECT_TRUE(read_file(run.path("fort.92")) == output()) << "not a normal run";
    ASSERT_GE(calls.size(), start.size());
    EXPECT_LE(calls.size(), kCallBudget);
    EXPECT_EQ(heap_growth(calls), heap_growth(start) + 1) << "the fields and buffers grow the heap once";
}

// A read error once part of the record is in the fields: a record split into
// two subrecords needs more than the one call, and the second call fails.
// Nothing is written, and the input stays as it was.
TEST_F(SyscallFaultTest, ReadErrorAfterPartOfTheRecord) {
    const std::string payload = e2e::input_payload(
        e2e::compact_field(e2e::ramp), e2e::compact_field([](int k, int j) { return static_cast<float>(k - j); }));
    constexpr std::uint32_t kContinued = 0x80000000u;
    const std::string split = testsupport::le32(100000 | kContinued) + payload.substr(0, 100000) +
                              testsupport::le32(100000) + testsupport::le32(28472) + payload.substr(100000) +
                              testsupport::le32(28472 | kContinued);
    e2e::Run run;
    testsupport::write_file(run.path("vurtopo.dat"), split);
    const Traced t = run_traced(run, {"vurtopo.dat"}, {"-e", "inject=readv:error=EIO:when=2"});
    SCOPED_TRACE("calls on vurtopo.dat:\n" + t.trace);
    EXPECT_EQ(injected_calls(t.trace), 1);
    EXPECT_EQ(t.outcome.status, 127);
    EXPECT_EQ(t.outcome.err, kInputReadError);
    EXPECT_EQ(t.outcome.out, "");
    EXPECT_FALSE(testsupport::file_exists(run.path("fort.92")));
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == split);
}

}  // namespace
