// Whole runs of the unchanged binary in which a system call on one of its
// files fails on purpose (strace's fault injection): the exact report, the
// status, and what is left of the files. The calls are those the C library's
// own streams make, with their own buffering.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

const SyscallCase kSyscallCases[] = {
    // The disk fills while the record is written: at the first write of the
    // file, and at a later one, after part of the record went out.
    {"disk_full_at_the_first_write", "fort.92", "write:error=ENOSPC:when=1", false, 1, 127, kDiskFullOnWrite,
     Left::cut_and_partial},
    {"disk_full_inside_the_record", "fort.92", "write:error=ENOSPC:when=2", true, 1, 127, kDiskFullOnWrite,
     Left::cut_and_partial},
    // Every byte is out when the end-of-run walk closes the file; the close
    // fails and the report names the last statement, the write.
    {"disk_full_at_the_close", "fort.92", "close:error=ENOSPC:when=1", false, 1, 127, kDiskFullOnWrite, Left::complete},
    {"read_error_at_the_length_word", "vurtopo.dat", "read:error=EIO:when=1", true, 1, 127, kInputReadError,
     Left::nothing},
    {"read_error_inside_the_fields", "vurtopo.dat", "read:error=EIO:when=2", false, 1, 127, kInputReadError,
     Left::nothing},
    {"rewind_refused", "vurtopo.dat", "lseek:error=EIO:when=1", true, 1, 127,
     os_report(EIO, "REWIND", 1, unit_line("vurtopo.dat", 0), 18), Left::nothing},
    {"truncation_check_cannot_position", "fort.92", "lseek:error=EIO:when=1", true, 1, 127,
     os_report(EIO, "unformatted write", 92, unit_line("fort.92", 0), 25), Left::nothing},
    // The cut of an existing fort.92 is refused, as on an append-only file.
    {"cut_refused", "fort.92", "ftruncate:error=EPERM:when=1", true, 1, 127,
     os_report(EPERM, "unformatted write", 92, unit_line("fort.92", 0), 25), Left::nothing},
    // No descriptor is left for the output: the unit never gets connected, so
    // the report has no file line, and nothing is created.
    {"no_descriptor_to_create_fort92", "fort.92", "openat:error=EMFILE", false, 1, 127,
     os_report(EMFILE, "unformatted write", 92, "", 25), Left::nothing},
    // An existing fort.92 that cannot be opened for writing says why, with
    // the name of the file, and is left as it was.
    {"no_descriptor_to_open_the_existing_fort92", "fort.92", "openat:error=ENFILE", true, 1, 127,
     os_report(ENFILE, "unformatted write", 92, " File name = fort.92\n", 25), Left::nothing},
    // Every status query of the open fort.92 fails (the existence test by
    // name, the first call, still finds it): without its identity the run
    // cannot tell that the output is not its input, so it cuts nothing.
    {"status_of_fort92_unknown", "fort.92", "%fstat:error=EIO:when=2+", true, 0, 127,
     os_report(EIO, "unformatted write", 92, unit_line("fort.92", 0), 25), Left::nothing},
    // fort.92 stands for a pipe whose reader has gone: the write raises
    // SIGPIPE, which ends the run by its default action, with no report.
    {"reader_gone_at_the_first_write", "fort.92", "write:error=EPIPE:signal=SIGPIPE:when=1", false, 1, 128 + SIGPIPE,
     "", Left::cut_and_partial},
};

INSTANTIATE_TEST_SUITE_P(Faults, InjectedSyscallTest, ::testing::ValuesIn(kSyscallCases), testsupport::CaseName());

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

// The write statement flushes nothing, so the last write of fort.92 is the one
// the end-of-run walk makes for the bytes still buffered. A first run, failing
// nothing, records the calls on both files (and must itself be a normal run);
// the second makes the last write of fort.92 find a full disk. The bytes of
// that write are lost and all before them stay.
TEST_F(SyscallFaultTest, DiskFullWhenTheEndOfRunWalkFlushes) {
    long writes = 0;
    long last_write = 0;
    {
        e2e::Run run;
        faultruns::prepare(run, false);
        const std::vector<std::string> files{"vurtopo.dat", "fort.92"};
        const Traced t = run_traced(run, files, {"-y", "-e", "trace=read,write,close"});
        SCOPED_TRACE("calls on both files:\n" + t.trace);
        EXPECT_EQ(t.outcome.status, 0) << t.outcome.err;
        EXPECT_EQ(t.outcome.out, faultruns::kNormalOut);
        EXPECT_TRUE(read_file(run.path("fort.92")) == output());
        std::map<std::string, long> count;
        for (const Call& call : calls_on(t.trace, run, files)) {
            ++count[call.name + " " + call.file];
            if (call.name == "write" && call.file == "fort.92") last_write = call.result;
        }
        EXPECT_GT(count["read vurtopo.dat"], 0);
        EXPECT_EQ(count["write vurtopo.dat"], 0);
        EXPECT_EQ(count["close vurtopo.dat"], 1);
        EXPECT_EQ(count["close fort.92"], 1);
        writes = count["write fort.92"];
        ASSERT_GE(writes, 2) << "the record is larger than one stream buffer";
        ASSERT_GT(last_write, 0);
    }
    e2e::Run run;
    faultruns::prepare(run, false);
    const Traced t = run_traced(run, {"fort.92"}, {"-e", "inject=write:error=ENOSPC:when=" + std::to_string(writes)});
    SCOPED_TRACE("calls on fort.92:\n" + t.trace);
    EXPECT_EQ(injected_calls(t.trace), 1);
    EXPECT_EQ(t.outcome.status, 127);
    EXPECT_EQ(t.outcome.err, kDiskFullOnWrite);
    EXPECT_EQ(t.outcome.out, "") << "the walk fails before standard output is flushed";
    const std::string got = read_file(run.path("fort.92"));
    EXPECT_EQ(got.size(), output().size() - static_cast<std::size_t>(last_write));
    EXPECT_TRUE(got == output().substr(0, got.size()));
    EXPECT_TRUE(read_file(run.path("vurtopo.dat")) == input());
}

}  // namespace
