// Test support: child processes with their standard descriptors set up as a
// case needs (captured, closed, a file, a descriptor handed over), ended when
// they run over their time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

/// Collects what a descriptor receives, in a file of its own: in this process
/// while the object lives (`CapturedOutput quiet(1);`), or in a child that
/// opens path() in place of its descriptor.
class CapturedOutput {
public:
    CapturedOutput();
    /// Redirects descriptor fd of this process until the object goes.
    explicit CapturedOutput(int fd);
    /// Collects into the file `path` (made empty), in a folder the caller owns.
    explicit CapturedOutput(std::string path);
    /// Redirects descriptor fd of this process into `path` until the object goes.
    CapturedOutput(int fd, std::string path);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    const std::string& path() const;
    /// What the descriptor has received so far (the C streams flushed first).
    std::string text() const;

private:
    void redirect(int fd);

    struct Impl;
    Impl* impl_;
};

/// Where one standard descriptor of a child goes.
struct Descriptor {
    enum class Kind { captured, empty, closed, file, handed };
    Kind kind = Kind::captured;
    std::string path;  // file: opened in the child with `flags`
    int flags = 0;
    int fd = -1;  // handed: becomes the child's descriptor; the parent's copy is closed at the start

    /// What the child writes there is collected (a regular file, as a script's redirection gives).
    static Descriptor captured() { return {}; }
    /// An empty regular file, for standard input.
    static Descriptor empty() { return {Kind::empty, {}, 0, -1}; }
    static Descriptor closed() { return {Kind::closed, {}, 0, -1}; }
    static Descriptor file(std::string path, int flags) { return {Kind::file, std::move(path), flags, -1}; }
    static Descriptor handed(int fd) { return {Kind::handed, {}, 0, fd}; }
};

/// What a child process left behind: its exit status (128 + signal number when
/// a signal ended it), all it wrote to captured descriptors, and whether it had
/// to be ended for running over its time.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

/// How long a child may run before it is killed: 20 s, or the seconds that
/// QUELBRANDT_TEST_TIME_LIMIT names (runs under valgrind or an emulator).
std::chrono::milliseconds default_time_limit();

struct Launch {
    /// The program and its arguments; empty runs `body` in the forked child instead.
    std::vector<std::string> argv;
    /// Exactly the environment of the program ("NAME=value"); `body` keeps the parent's.
    std::vector<std::string> env;
    std::function<void()> body;
    std::string cwd;
    Descriptor in = Descriptor::empty();
    Descriptor out = Descriptor::captured();
    Descriptor err = Descriptor::captured();
    /// Drop to uid and gid 65534 after the directory is entered; a child that
    /// cannot (see why_not_as_nobody) ends with a status of its own, 122.
    bool as_nobody = false;
    /// Start with SIGPIPE ignored, as a shell with `trap '' PIPE` leaves it.
    bool ignore_sigpipe = false;
    /// Runs in the child after its descriptors and directory are set, before
    /// privileges are dropped; a non-zero value ends the child with that status.
    std::function<int()> prepare;
    std::chrono::milliseconds limit = default_time_limit();
    /// A folder for the capture files, for a caller that starts many children
    /// one after another; by default each child gets a fresh one.
    std::string capture_dir;
};

/// A running child. Waiting collects its outcome; a child still running when
/// the object goes is killed. A plain program is spawned without copying this
/// process (a sanitized test process is costly to fork); a body, a `prepare`
/// step or a change of user needs a fork.
class Child {
public:
    explicit Child(const Launch& launch);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Outcome wait();

private:
    struct Files;
    Files* files_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    bool waited_ = false;
};

/// Why this process cannot start children as uid and gid 65534: it does not
/// run as root, or root here has no right to change user (no CAP_SETUID, or no
/// such user in its namespace). Empty when it can. Asked once, of a child.
const std::string& why_not_as_nobody();

/// Starts a child and waits for it.
Outcome run(const Launch& launch);

/// Runs `body` in a forked child whose working directory is `cwd`, with
/// standard output and error captured (stdout block-buffered, as to a file).
/// When `body` returns, the child exits with status 0 without flushing.
Outcome run_in_child(const std::string& cwd, const std::function<void()>& body);

/// Runs `argv` with exactly the environment `env` in `cwd`, standard input
/// from an empty file, capturing standard output and error. With `as_nobody`
/// the child drops to uid/gid 65534 before it execs (see Launch::as_nobody).
Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                    bool as_nobody = false);

/// Whether process `pid` comes to wait for a lock (flock) on the file with
/// inode `inode`, as /proc/locks shows a blocked request, within `patience`
/// (by default the time a run may take); false if it does not.
bool comes_to_wait_for_lock(pid_t pid, ino_t inode, std::chrono::milliseconds patience = default_time_limit());

}  // namespace testsupport
