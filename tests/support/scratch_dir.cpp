// Test support: private working directories, whole-file helpers, child runs.
#include "scratch_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

ScratchDir::ScratchDir() {
    // An empty TMPDIR counts as unset, so the directory then goes under /tmp rather than the root.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quelbrandt-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated buffer;
    // path_ is taken from it only afterwards.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // A test may have left a directory without write or search permission.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links and so does chmod, so without the link test a link to a
        // directory would change permissions outside the tree. The chmod comes before the
        // increment that descends into the directory.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("short write to " + path);
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Folds both ways of ending into one number, as a shell does: exit 7 gives 7, a kill by signal 9
// gives 137.
int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Capture goes through files rather than pipes: nothing can block on a full
// pipe, and the child sees a regular file, as a script's redirection gives.
struct Capture {
    // Must stay declared before the two paths, whose initialisers call it.
    ScratchDir dir;
    std::string out_path = dir.file("stdout");
    std::string err_path = dir.file("stderr");

    void redirect_in_child() const {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Statuses 120 to 123 mark a setup step that failed in the child; a body or program that
        // exits with the same number looks alike.
        if (out < 0 || err < 0) _exit(120);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(out);
        ::close(err);
    }

    Outcome collect(pid_t pid) const {
        Outcome o;
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0) {
            // A signal handled by the parent may interrupt the wait, which is then simply
            // repeated.
            if (errno != EINTR) throw std::runtime_error("waitpid failed");
        }
        o.status = decode_status(wstatus);
        o.out = read_file(out_path);
        o.err = read_file(err_path);
        return o;
    }
};

}  // namespace

Outcome run_in_child(const std::string& cwd, const std::function<void()>& body) {
    Capture cap;
    // Unflushed output would be copied into the child by fork and could come out twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        cap.redirect_in_child();
        if (::chdir(cwd.c_str()) != 0) _exit(121);
        // A fresh stdout stream state: fully buffered, as on a file.
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        body();
        // _exit runs no destructors, so the child does not remove the capture directory that the
        // parent has yet to read. It flushes nothing either: the body must flush whatever it wants
        // captured.
        _exit(0);
    }
    return cap.collect(pid);
}

// The program gets exactly `env`, nothing inherited. execve searches no PATH, and a relative
// argv[0] is resolved after the change to `cwd`.
Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env, bool as_nobody) {
    Capture cap;
    if (as_nobody) {
        // The unprivileged child must be able to write its capture files.
        ::chmod(cap.dir.path().c_str(), 0777);
    }
    std::vector<char*> args;
    // The pointers borrow from argv, which must hold at least the program's path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (as_nobody) {
            // Groups go first, because after setuid the process could no longer change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(122);
        }
        cap.redirect_in_child();
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) {
            ::dup2(in, 0);
            ::close(in);
        }
        if (::chdir(cwd.c_str()) != 0) _exit(121);
        ::execve(args[0], args.data(), envp.data());
        _exit(123);
    }
    return cap.collect(pid);
}

// Shifts make the result independent of the host's byte order: 0x01020304 gives 04 03 02 01.
std::string le32(std::uint32_t word) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[static_cast<std::size_t>(k)] = static_cast<char>((word >> (8 * k)) & 0xFFu);
    return s;
}

// "abcd" becomes 12 bytes, 4 in each length word; an empty payload gives two zero words.
std::string record(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    return le32(n) + std::string(payload) + le32(n);
}

// Copies the host's own byte order, unlike le32.
std::string float_bytes(const float* values, std::size_t n) {
    std::string s(n * 4, '\0');
    std::memcpy(s.data(), values, n * 4);
    return s;
}

}  // namespace testsupport
