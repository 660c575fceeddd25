// Test support: private working directories, whole-file helpers, record bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"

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

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

/// Little-endian bytes of a 32-bit word, as record files frame their payloads.
std::string le32(std::uint32_t word);

/// One record of a record file: length words around the payload.
std::string record(std::string_view payload);

/// The bytes of `n` floats in storage order.
std::string float_bytes(const float* values, std::size_t n);

/// Names the cases of a parametrised test after their `name` member.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace testsupport
