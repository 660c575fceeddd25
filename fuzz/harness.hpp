// What the fuzz targets of the unit layer share: a context of their own whose
// reports are kept and whose stop throws, a file held in memory, the bytes of
// items as a record file holds them, whatever the host, and the reports of a
// read statement.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "input.hpp"
#include "quelbrandt/unitio.hpp"
#include "reports.hpp"

namespace fuzzing {

/// What the stop was told, copied: a failure's texts end with the stop.
struct Stopped {
    int code;
    std::int32_t unit;
    std::string operation;
};

/// The settings of a context of a target's own: every report appended to
/// `reports`, a stop that throws Stopped, an environment that holds FOR092
/// only where `for092` is given.
struct Hooks {
    std::string reports;
    const char* for092 = nullptr;

    unitio::Context::Settings settings() {
        unitio::Context::Settings s;
        s.data = this;
        s.report = [](void* d, std::string_view bytes) { static_cast<Hooks*>(d)->reports.append(bytes); };
        s.stop = [](void*, const unitio::Failure& f) { throw Stopped{f.code, f.unit, std::string(f.operation)}; };
        s.environment = [](void* d, const char* name) -> const char* {
            return std::string_view(name) == "FOR092" ? static_cast<Hooks*>(d)->for092 : nullptr;
        };
        return s;
    }
};

[[noreturn]] inline void broken(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s: %s\n", target, what, std::strerror(errno));
    std::abort();
}

/// A file in memory: one descriptor for the life of the process, which the
/// layer opens under its /proc name.
class MemoryFile {
public:
    explicit MemoryFile(const char* target) : target_(target), fd_(::memfd_create(target, MFD_CLOEXEC)) {
        if (fd_ < 0) broken(target_, "memfd_create");
        name_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    /// The file holds `bytes` and nothing else; answers its name.
    const std::string& hold(std::string_view bytes) {
        if (::ftruncate(fd_, 0) != 0 ||
            ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            broken(target_, "cannot fill the file in memory");
        return name_;
    }
    /// Every byte the file holds.
    std::string bytes() const {
        std::string all;
        char chunk[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
            if (n < 0) broken(target_, "cannot read the file in memory");
            if (n == 0) return all;
            all.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }
    const std::string& name() const { return name_; }

private:
    const char* target_;
    int fd_;
    std::string name_;
};

/// The bytes of an item's storage as the file holds them, or the file's
/// bytes as the storage holds them: each `size`-byte element turned round on
/// a big-endian host.
inline std::string turned(std::string bytes, std::int32_t size) {
    if constexpr (std::endian::native == std::endian::big) {
        const auto n = static_cast<std::size_t>(size);
        for (std::size_t e = 0; e + n <= bytes.size(); e += n)
            std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(e),
                         bytes.begin() + static_cast<std::ptrdiff_t>(e + n));
    }
    return bytes;
}

/// The first 64 bytes of `bytes` in hexadecimal, for a message.
inline std::string shown(std::string_view bytes) {
    std::string s;
    char b[4];
    for (std::size_t k = 0; k < bytes.size() && k < 64; ++k) {
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(bytes[k]));
        s += b;
    }
    if (bytes.size() > 64) s += "...";
    return s;
}

/// The report of a read statement on `unit` that meets the end of its file
/// (217) or of its record (219).
inline std::string read_report(int code, std::int32_t unit, std::string_view file, std::int64_t record,
                               const unitio::Place& place) {
    const std::string heading =
        "PGFIO-F-" + std::to_string(code) + "/unformatted read/unit=" + std::to_string(unit) +
        (code == 217 ? "/attempt to read past end of file.\n" : "/attempt to read/write past end of record.\n");
    return heading + testsupport::unit_file_line(file, static_cast<int>(record)) +
           testsupport::place_line(place.line, place.source);
}

}  // namespace fuzzing
