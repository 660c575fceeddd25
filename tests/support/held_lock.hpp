// Test support: a lock on a file held as another run would hold it, and what
// a run that waits for it shows.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// A lock on a file held through a descriptor of the test's own, as another
// run would hold it: the context's request for the lock conflicts with it.
class HeldLock {
public:
    explicit HeldLock(const std::string& path, int how = LOCK_EX) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0 && ::flock(fd_, how) != 0) release();
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// The notice of a run that waits for the lock on `name`.
inline std::string waiting_notice(const std::string& name) {
    return "quelbrandt: waiting for another run's lock on " + name + "\n";
}

}  // namespace testsupport
