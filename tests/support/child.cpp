// Test support: child processes with chosen standard descriptors and a time limit.
#include "child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "scratch_dir.hpp"

namespace testsupport {

namespace {

// Statuses of a child that could not be set up, far from the program's own.
constexpr int kSetupFailed = 120;
constexpr int kChdirFailed = 121;
constexpr int kDropFailed = 122;
constexpr int kExecFailed = 123;

int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Sets descriptor `target` of the child as `d` says; false when it cannot.
bool place(const Descriptor& d, int target, const std::string& capture_path, const std::string& empty_path) {
    int fd = -1;
    switch (d.kind) {
        case Descriptor::Kind::closed:
            ::close(target);
            return true;
        case Descriptor::Kind::captured:
            fd = ::open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Descriptor::Kind::empty:
            fd = ::open(empty_path.c_str(), O_RDONLY);
            break;
        case Descriptor::Kind::file:
            fd = ::open(d.path.c_str(), d.flags, 0644);
            break;
        case Descriptor::Kind::handed:
            fd = ::dup(d.fd);
            break;
    }
    if (fd < 0) return false;
    if (fd != target) {
        if (::dup2(fd, target) != target) return false;
        ::close(fd);
    }
    return true;
}

}  // namespace

std::chrono::milliseconds default_time_limit() {
    const char* seconds = std::getenv("QUELBRANDT_TEST_TIME_LIMIT");
    const long s = seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 0;
    return std::chrono::seconds(s > 0 ? s : 20);
}

// The capture files live apart from the child's working directory, so that
// they never show among the files a case looks at.
struct Child::Files {
    ScratchDir dir;
    std::string out = dir.file("stdout");
    std::string err = dir.file("stderr");
    std::string empty = dir.file("stdin");
};

Child::Child(const Launch& launch) : files_(new Files) {
    write_file(files_->empty, "");
    if (launch.as_nobody) {
        // The unprivileged child must be able to reach its standard input.
        ::chmod(files_->dir.path().c_str(), 0755);
        ::chmod(files_->empty.c_str(), 0644);
    }
    std::vector<char*> args;
    for (const auto& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    std::fflush(nullptr);
    deadline_ = std::chrono::steady_clock::now() + launch.limit;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Its own process group, so that a child that runs over its time is
        // ended with everything it started (a tracer, an emulator).
        ::setpgid(0, 0);
        if (!place(launch.in, 0, {}, files_->empty) || !place(launch.out, 1, files_->out, {}) ||
            !place(launch.err, 2, files_->err, {}))
            _exit(kSetupFailed);
        for (const Descriptor* d : {&launch.in, &launch.out, &launch.err}) {
            if (d->kind == Descriptor::Kind::handed && d->fd > 2) ::close(d->fd);
        }
        if (::chdir(launch.cwd.c_str()) != 0) _exit(kChdirFailed);
        ::signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (launch.prepare) {
            if (const int status = launch.prepare(); status != 0) _exit(status);
        }
        if (launch.as_nobody && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(kDropFailed);
        }
        if (args.size() == 1) {
            // A fresh stdout stream state: fully buffered, as on a file.
            std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            launch.body();
            _exit(0);
        }
        ::execve(args[0], args.data(), envp.data());
        _exit(kExecFailed);
    }
    for (const Descriptor* d : {&launch.in, &launch.out, &launch.err}) {
        if (d->kind == Descriptor::Kind::handed) ::close(d->fd);
    }
}

Child::~Child() {
    if (!waited_) {
        ::kill(-pid_, SIGKILL);
        int wstatus = 0;
        ::waitpid(pid_, &wstatus, 0);
    }
    delete files_;
}

Outcome Child::wait() {
    Outcome o;
    int wstatus = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
        if (got == pid_) break;
        if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= deadline_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &wstatus, 0);
            o.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waited_ = true;
    o.status = o.timed_out ? -1 : decode_status(wstatus);
    if (file_exists(files_->out)) o.out = read_file(files_->out);
    if (file_exists(files_->err)) o.err = read_file(files_->err);
    return o;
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

Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env, bool as_nobody) {
    Launch launch;
    launch.argv = argv;
    launch.env = env;
    launch.cwd = cwd;
    launch.as_nobody = as_nobody;
    return run(launch);
}

}  // namespace testsupport
