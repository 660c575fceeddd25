// The test helpers themselves: the child launcher (time limit, descriptors,
// captured bytes), the sight of a lock waited for, and the digest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "child.hpp"
#include "files.hpp"
#include "sha256.hpp"

namespace {

using testsupport::Descriptor;
using testsupport::Launch;

Launch shell(const std::string& script, const testsupport::ScratchDir& dir) {
    Launch l;
    l.argv = {"/bin/sh", "-c", script};
    l.env = {"PATH=/usr/bin:/bin"};
    l.cwd = dir.path();
    return l;
}

// Whether the read end of a pipe sees the end within `limit`: every copy of
// the write end has gone, with the processes that held it.
bool ends_within(int read_end, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[64];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{read_end, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A child that outlives its time is ended with all it started: here a shell
// whose background sleep holds the pipe's write end as well.
TEST(Child, OverItsTimeIsKilledWithItsProcessGroup) {
    for (const bool forked : {false, true}) {
        testsupport::ScratchDir dir;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        Launch l = shell("sleep 60 & sleep 60", dir);
        l.out = Descriptor::handed(ends[1]);
        l.limit = std::chrono::milliseconds(300);
        if (forked) l.prepare = [] { return 0; };  // a preparation step needs a fork
        const auto started = std::chrono::steady_clock::now();
        testsupport::Child child(l);
        const pid_t group = child.pid();
        const auto outcome = child.wait();
        EXPECT_TRUE(outcome.timed_out) << (forked ? "forked" : "spawned");
        EXPECT_EQ(outcome.status, 128 + SIGKILL);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_TRUE(ends_within(ends[0], std::chrono::seconds(10)))
            << "a process of the child's group still holds the pipe (" << (forked ? "forked" : "spawned") << ")";
        ::kill(-group, SIGKILL);  // in case the check above failed
        ::close(ends[0]);
    }
}

TEST(Child, WithinItsTimeIsNotEnded) {
    testsupport::ScratchDir dir;
    const auto outcome = testsupport::run(shell("exit 7", dir));
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 7);
}

// Descriptors asked closed are closed in the program and in a forked body,
// the others open.
TEST(Child, ClosesTheDescriptorsAskedClosed) {
    testsupport::ScratchDir dir;
    Launch l = shell(
        "for fd in 0 1 2; do if [ -e /proc/$$/fd/$fd ]; then echo open $fd >&2; else echo closed $fd >&2; fi; done",
        dir);
    l.in = Descriptor::closed();
    l.out = Descriptor::closed();
    auto outcome = testsupport::run(l);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "closed 0\nclosed 1\nopen 2\n");

    Launch body;
    body.cwd = dir.path();
    body.out = Descriptor::closed();
    body.err = Descriptor::closed();
    body.body = [] {
        const bool closed = ::fcntl(1, F_GETFD) == -1 && ::fcntl(2, F_GETFD) == -1 && ::fcntl(0, F_GETFD) != -1;
        _exit(closed ? 0 : 1);
    };
    outcome = testsupport::run(body);
    EXPECT_EQ(outcome.status, 0);
}

// Every byte the child writes comes back as it was: zero bytes, bytes above
// 127, no line feed at the end, and many blocks of them.
TEST(Child, CapturesExactBytes) {
    std::string out;
    for (unsigned k = 0; k < 300000; ++k) out += static_cast<char>((k * 7919u) % 256u);
    const std::string err("\0\r\n\xff", 4);
    testsupport::ScratchDir dir;
    Launch l;
    l.cwd = dir.path();
    l.body = [&] {
        std::size_t at = 0;
        while (at < out.size()) {
            const ssize_t n = ::write(1, out.data() + at, out.size() - at);
            if (n <= 0) _exit(1);
            at += static_cast<std::size_t>(n);
        }
        if (::write(2, err.data(), err.size()) != static_cast<ssize_t>(err.size())) _exit(1);
    };
    const auto outcome = testsupport::run(l);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out == out) << "captured " << outcome.out.size() << " bytes of " << out.size();
    EXPECT_EQ(outcome.err, err);

    const auto program = testsupport::run(shell("printf 'a\\000b\\377'; printf 'c' >&2", dir));
    EXPECT_EQ(program.out, std::string("a\0b\xff", 4));
    EXPECT_EQ(program.err, "c");
}

// A waiter is seen only once its request is blocked, and only on its file.
TEST(LockWait, IsSeenWhileARequestIsBlocked) {
    testsupport::ScratchDir dir;
    testsupport::write_file(dir.file("held"), "");
    testsupport::write_file(dir.file("other"), "");
    struct stat held, other;
    ASSERT_EQ(::stat(dir.file("held").c_str(), &held), 0);
    ASSERT_EQ(::stat(dir.file("other").c_str(), &other), 0);
    const int holder = ::open(dir.file("held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    constexpr std::chrono::milliseconds kBrief(100);
    EXPECT_FALSE(testsupport::comes_to_wait_for_lock(::getpid(), held.st_ino, kBrief)) << "a holder is no waiter";

    std::thread waiter([&] {
        const int fd = ::open(dir.file("held").c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(fd, LOCK_SH);
        ::close(fd);
    });
    EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), held.st_ino));
    EXPECT_FALSE(testsupport::comes_to_wait_for_lock(::getpid(), other.st_ino, kBrief));
    EXPECT_FALSE(testsupport::comes_to_wait_for_lock(::getpid() + 1, held.st_ino, kBrief));
    ::close(holder);
    waiter.join();
    EXPECT_FALSE(testsupport::comes_to_wait_for_lock(::getpid(), held.st_ino, kBrief)) << "the wait is over";
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(testsupport::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(testsupport::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits in the first block.
    EXPECT_EQ(testsupport::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(testsupport::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
