// Test support: private working directories, whole files, device nodes.
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR means /tmp. mkdtemp overwrites the X's in place, hence the
    // writable, null-terminated copy below.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quelbrandt-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // A test may have left a directory without write or search permission.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator descends, so a closed directory can be opened. Links are left
        // out because chmod follows them and could change a target outside the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

// Holds the old directory as an open descriptor, so the return does not depend on its path.
WorkingDirectory::WorkingDirectory(const std::string& path) : previous_(::open(".", O_RDONLY | O_DIRECTORY)) {
    if (previous_ < 0 || ::chdir(path.c_str()) != 0) throw std::runtime_error("cannot enter " + path);
}

WorkingDirectory::~WorkingDirectory() {
    if (::fchdir(previous_) != 0) std::abort();  // every later case would run in the wrong place
    ::close(previous_);
}

bool make_device(const std::string& path, Device device) {
    const dev_t number = ::makedev(1, device == Device::null ? 3 : 7);
    // Fails when the process may not create devices or the path exists. The umask cuts the mode
    // here (022 leaves 0644), so chmod sets it again.
    if (::mknod(path.c_str(), S_IFCHR | 0666, number) != 0) return false;
    ::chmod(path.c_str(), 0666);
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // Copies to the end of the stream without asking for a size, which /proc files report as 0.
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
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace testsupport
