// Test support: captured descriptors, and child processes with chosen
// standard descriptors and a time limit.
#include "child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "files.hpp"

namespace testsupport {

// ---- Captured descriptors ---------------------------------------------------

struct CapturedOutput::Impl {
    std::unique_ptr<ScratchDir> dir;  // its own folder, unless the caller gives one
    std::string path;
    int fd = -1;     // the descriptor redirected in this process, or -1
    int saved = -1;  // what it was before
};

CapturedOutput::CapturedOutput() : impl_(new Impl) {
    impl_->dir = std::make_unique<ScratchDir>();
    impl_->path = impl_->dir->file("captured");
    // The file must exist from here on: redirect(), place() and add_action() open it without
    // O_CREAT.
    write_file(impl_->path, "");
}

CapturedOutput::CapturedOutput(std::string path) : impl_(new Impl) {
    impl_->path = std::move(path);
    write_file(impl_->path, "");
}

// The delegated constructor has finished before redirect() runs, so a throw there still runs the
// destructor, which frees impl_ and, with fd at -1, restores nothing.
CapturedOutput::CapturedOutput(int fd) : CapturedOutput() { redirect(fd); }

CapturedOutput::CapturedOutput(int fd, std::string path) : CapturedOutput(std::move(path)) { redirect(fd); }

void CapturedOutput::redirect(int fd) {
    // Text still buffered belongs to the old destination and has to leave before the descriptor
    // changes.
    std::fflush(nullptr);
    impl_->saved = ::dup(fd);
    const int into = ::open(impl_->path.c_str(), O_WRONLY | O_TRUNC);
    if (impl_->saved < 0 || into < 0 || ::dup2(into, fd) != fd) throw std::runtime_error("cannot capture a descriptor");
    ::close(into);
    impl_->fd = fd;
}

CapturedOutput::~CapturedOutput() {
    if (impl_->fd >= 0) {
        // Flushed while the descriptor still points at the capture file; later, buffered text
        // would come out at the restored destination.
        std::fflush(nullptr);
        ::dup2(impl_->saved, impl_->fd);
        ::close(impl_->saved);
    }
    delete impl_;
}

const std::string& CapturedOutput::path() const { return impl_->path; }

std::string CapturedOutput::text() const {
    std::fflush(nullptr);
    return read_file(impl_->path);
}

// ---- Children ------------------------------------------------------------------

namespace {

// Statuses of a child that could not be set up, far from the program's own.
constexpr int kSetupFailed = 120;
constexpr int kChdirFailed = 121;
constexpr int kDropFailed = 122;
constexpr int kExecFailed = 123;

// Folds a wait status into one number as a shell does: exit(3) gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137. A status that is neither gives -1.
int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Makes this (forked) process uid and gid 65534 with no supplementary groups;
// false with errno when it cannot.
bool drop_to_nobody() {
    if (::geteuid() != 0) {
        errno = EPERM;
        return false;
    }
    // The order matters: setuid comes last because it gives up the root rights that setgroups and
    // setgid need. The chain stops at the first failure, so errno still tells its cause.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Sets descriptor `target` of a forked child as `d` says; false when it cannot.
bool place(const Descriptor& d, int target, const std::string& capture_path, const std::string& empty_path) {
    int fd = -1;
    switch (d.kind) {
        case Descriptor::Kind::closed:
            ::close(target);
            return true;
        case Descriptor::Kind::captured:
            fd = ::open(capture_path.c_str(), O_WRONLY | O_TRUNC);
            break;
        case Descriptor::Kind::empty:
            fd = ::open(empty_path.c_str(), O_RDONLY);
            break;
        case Descriptor::Kind::file:
            fd = ::open(d.path.c_str(), d.flags, 0644);
            break;
        case Descriptor::Kind::handed:
            // A duplicate, so that the close below leaves d.fd itself open; the constructor of
            // Child closes it after all three descriptors are placed.
            fd = ::dup(d.fd);
            break;
    }
    if (fd < 0) return false;
    // open and dup return the lowest free number, so with `target` closed beforehand fd can
    // already be the target; closing it then would undo the work.
    if (fd != target) {
        if (::dup2(fd, target) != target) return false;
        ::close(fd);
    }
    return true;
}

// The same as file actions of a spawn.
void add_action(posix_spawn_file_actions_t& actions, const Descriptor& d, int target, const std::string& capture_path,
                const std::string& empty_path) {
    switch (d.kind) {
        case Descriptor::Kind::closed:
            posix_spawn_file_actions_addclose(&actions, target);
            break;
        case Descriptor::Kind::captured:
            posix_spawn_file_actions_addopen(&actions, target, capture_path.c_str(), O_WRONLY | O_TRUNC, 0);
            break;
        case Descriptor::Kind::empty:
            posix_spawn_file_actions_addopen(&actions, target, empty_path.c_str(), O_RDONLY, 0);
            break;
        case Descriptor::Kind::file:
            posix_spawn_file_actions_addopen(&actions, target, d.path.c_str(), d.flags, 0644);
            break;
        case Descriptor::Kind::handed:
            posix_spawn_file_actions_adddup2(&actions, d.fd, target);
            break;
    }
}

}  // namespace

// Unset, not a number, zero or negative all end at 20 s: "90" gives 90 s, while "abc" parses as 0
// and gives 20 s.
std::chrono::milliseconds default_time_limit() {
    const char* seconds = std::getenv("QUELBRANDT_TEST_TIME_LIMIT");
    const long s = seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 0;
    return std::chrono::seconds(s > 0 ? s : 20);
}

// The capture files live apart from the child's working directory, so that
// they never show among the files a case looks at.
struct Child::Files {
    explicit Files(const std::string& given)
        : dir(given.empty() ? std::make_unique<ScratchDir>() : nullptr), folder(given.empty() ? dir->path() : given) {}
    // Declared before `folder`, whose initializer reads dir->path(), and destroyed after the three
    // captures. Null when the caller gives a folder, which then stays.
    std::unique_ptr<ScratchDir> dir;
    std::string folder;
    CapturedOutput out{folder + "/stdout"};
    CapturedOutput err{folder + "/stderr"};
    CapturedOutput in{folder + "/stdin"};  // stays empty: the child's standard input when a case gives none
};

Child::Child(const Launch& launch) : files_(new Files(launch.capture_dir)) {
    const std::string& empty = files_->in.path();
    std::vector<char*> args;
    for (const auto& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The closing null counts, so size() > 1 means that a program was named. posix_spawn can reset
    // a signal to its default but cannot make it ignored, nor can it run `prepare`, hence the
    // other conditions.
    const bool spawn = args.size() > 1 && !launch.prepare && !launch.as_nobody && !launch.ignore_sigpipe;
    if (launch.as_nobody) {
        // The unprivileged child must be able to reach its standard input.
        ::chmod(empty.c_str(), 0644);
        ::chmod(empty.substr(0, empty.rfind('/')).c_str(), 0755);
    }

    // A fork copies unflushed stream buffers, and a child that flushed them would write the
    // parent's text a second time.
    std::fflush(nullptr);
    deadline_ = std::chrono::steady_clock::now() + launch.limit;
    if (spawn) {
        // Its own process group, so that a child that runs over its time is
        // ended with everything it started (a tracer, an emulator).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec; without this a test process that ignores
        // SIGPIPE would pass that on to the program.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input gets no capture path and the outputs get no empty file, so Kind::captured
        // suits only descriptors 1 and 2, and Kind::empty only 0.
        add_action(actions, launch.in, 0, {}, empty);
        add_action(actions, launch.out, 1, files_->out.path(), {});
        add_action(actions, launch.err, 2, files_->err.path(), {});
        // Added last, as in the forked route: a relative Descriptor path is thus opened from the
        // parent's directory, not from launch.cwd.
        posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
        const int failed = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0) throw std::runtime_error("cannot start " + launch.argv[0]);
    } else {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // The group is made on both sides, so that it exists before either
        // goes on: a kill of the group can then never miss the child.
        if (pid_ > 0) ::setpgid(pid_, pid_);
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // _exit rather than exit in this copy of the test process: exit handlers and stream
            // buffers inherited from the parent must not run here.
            if (!place(launch.in, 0, {}, empty) || !place(launch.out, 1, files_->out.path(), {}) ||
                !place(launch.err, 2, files_->err.path(), {}))
                _exit(kSetupFailed);
            // A pipe's write end left open under its old number would hold back end of file.
            // Numbers 0 to 2 stay, being the child's standard descriptors by now.
            for (const Descriptor* d : {&launch.in, &launch.out, &launch.err}) {
                if (d->kind == Descriptor::Kind::handed && d->fd > 2) ::close(d->fd);
            }
            if (::chdir(launch.cwd.c_str()) != 0) _exit(kChdirFailed);
            ::signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
            if (launch.prepare) {
                if (const int status = launch.prepare(); status != 0) _exit(status);
            }
            // After chdir and `prepare`, which may need the rights given up here.
            if (launch.as_nobody && !drop_to_nobody()) _exit(kDropFailed);
            if (args.size() == 1) {
                // A fresh stdout stream state: fully buffered, as on a file.
                std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
                launch.body();
                _exit(0);
            }
            ::execve(args[0], args.data(), envp.data());
            _exit(kExecFailed);
        }
    }
    // The child has its own copies now. If the parent kept a pipe's write end, a reader of that
    // pipe would never see end of file.
    for (const Descriptor* d : {&launch.in, &launch.out, &launch.err}) {
        if (d->kind == Descriptor::Kind::handed) ::close(d->fd);
    }
    // Where the kernel lacks this call the result is -1 and wait() falls back to asking waitpid.
    // The child is not yet reaped, so its pid cannot have passed to another process.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
    // After wait() the pid is reaped and may belong to another process, so it must not be
    // signalled again. The negative pid addresses the whole group, and waitpid leaves no zombie.
    if (!waited_) {
        ::kill(-pid_, SIGKILL);
        int wstatus = 0;
        ::waitpid(pid_, &wstatus, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    delete files_;
}

Outcome Child::wait() {
    Outcome o;
    // The child's descriptor becomes readable when it ends; without one,
    // its status is asked for now and then.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            o.timed_out = true;
            break;
        }
        pollfd ended{pidfd_, POLLIN, 0};
        const int ready = pidfd_ >= 0 ? ::poll(&ended, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        int wstatus = 0;
        // A readable pidfd means the child has ended, so a blocking waitpid returns at once. After
        // a poll timeout or EINTR, or without a pidfd, WNOHANG gives 0 for a running child and the
        // loop returns to the deadline check.
        const pid_t got = ::waitpid(pid_, &wstatus, pidfd_ >= 0 && ready > 0 ? 0 : WNOHANG);
        if (got == pid_) {
            o.status = decode_status(wstatus);
            break;
        }
        if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (pidfd_ < 0) ::usleep(2000);
    }
    // Usually gives 137 (128 + SIGKILL), but a child that ended by itself just before keeps its
    // own status; timed_out is true either way.
    if (o.timed_out) {
        ::kill(-pid_, SIGKILL);
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, 0) == pid_) o.status = decode_status(wstatus);
    }
    // Set before the captures are read: text() can throw, and the destructor must then leave the
    // reaped pid alone.
    waited_ = true;
    o.out = files_->out.text();
    o.err = files_->err.text();
    return o;
}

const std::string& why_not_as_nobody() {
    static const std::string reason = []() -> std::string {
        if (::geteuid() != 0)
            return "the tests do not run as root (uid " + std::to_string(::geteuid()) +
                   "), so they cannot start a run as another user";
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return std::string("cannot fork to try a change of user: ") + std::strerror(errno);
        // The exit status carries errno to the parent: EPERM (1) ends the child with 1, which
        // strerror turns into text below; 0 means the change worked.
        if (pid == 0) _exit(drop_to_nobody() ? 0 : errno & 0x7f);
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return {};
        const int error = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 0;
        return std::string("root here has no right to change user (uid and gid 65534: ") +
               (error != 0 ? std::strerror(error) : "the trial child did not end normally") + ")";
    }();
    return reason;
}

Outcome run(const Launch& launch) {
    Child child(launch);
    return child.wait();
}

Outcome run_in_child(const std::string& cwd, const std::function<void()>& body) {
    Launch launch;
    launch.cwd = cwd;
    launch.body = body;
    return run(launch);
}

Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                    bool as_nobody) {
    Launch launch;
    launch.argv = argv;
    launch.env = env;
    launch.cwd = cwd;
    launch.as_nobody = as_nobody;
    return run(launch);
}

// ---- Locks ------------------------------------------------------------------

bool comes_to_wait_for_lock(pid_t pid, ino_t inode, std::chrono::milliseconds patience) {
    // A blocked request reads "7: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
    const std::string who = " " + std::to_string(pid) + " ";
    // The delimiters make the match exact: pid 123 gives " 123 ", which is not found in " 1234 ",
    // and ":5678 " is the inode that ends the device and inode field.
    const std::string file = ":" + std::to_string(inode) + " ";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const std::string locks = read_file("/proc/locks");
        for (std::size_t at = 0; at < locks.size();) {
            std::size_t end = locks.find('\n', at);
            if (end == std::string::npos) end = locks.size();
            const std::string line = locks.substr(at, end - at);
            at = end + 1;
            // The arrow marks a waiting request; a lock that is held has none and must not count.
            if (line.find(" -> FLOCK ") != std::string::npos && line.find(who) != std::string::npos &&
                line.find(file) != std::string::npos)
                return true;
        }
        // Tested after the scan, so even zero patience looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

}  // namespace testsupport
