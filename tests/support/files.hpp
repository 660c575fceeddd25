// Test support: private working directories, whole files, device nodes.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

/// A fresh directory under the system's temporary folder, removed with all it
/// holds when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

/// Makes `path` the working directory of this process while the object
/// lives, for cases that name their files as the tool does, relative.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    int previous_;
};

/// A character device node of the machine's null device (writes vanish) or
/// full device (writes fail with ENOSPC) at `path`, made with mknod so that a
/// test never writes through a link to the machine's own devices. False, with
/// errno, where nodes cannot be made.
enum class Device { null, full };
bool make_device(const std::string& path, Device device);

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

}  // namespace testsupport
