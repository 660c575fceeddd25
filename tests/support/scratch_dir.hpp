// Test support: private working directories, whole-file helpers, child runs.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

/// What a child process left behind: its exit status (128 + signal number when
/// a signal ended it) and all it wrote to standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs `body` in a forked child whose working directory is `cwd`, with
/// standard output and error captured (stdout block-buffered, as to a file).
/// When `body` returns, the child exits with status 0 without flushing.
Outcome run_in_child(const std::string& cwd, const std::function<void()>& body);

/// Runs `argv` with exactly the environment `env` ("NAME=value" strings) in
/// `cwd`, standard input from /dev/null, capturing standard output and error.
/// With `as_nobody` the child drops to uid/gid 65534 before it execs.
Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env, bool as_nobody = false);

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
