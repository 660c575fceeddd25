// Test support for the unit I/O layer: a context of a test's own, whose
// reports are collected, whose stop throws, whose environment is a table,
// whose console lines stay in memory, and whose notices and interrupted waits
// go to the test where it asks for them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quelbrandt/unitio.hpp"

namespace unitio_test {

/// What the stop of a TestContext throws: what it was told, its texts copied.
struct Stopped {
    int code;
    std::string operation;
    std::int32_t unit;
    std::string source;
    std::int32_t line = 0;
    std::optional<std::int64_t> record;
    std::string file;
    std::string text;
    int system_error = 0;

    static Stopped of(const unitio::Failure& f) {
        return Stopped{f.code,
                       std::string(f.operation),
                       f.unit,
                       std::string(f.place.source),
                       f.place.line,
                       f.record,
                       std::string(f.file),
                       std::string(f.text),
                       f.system_error};
    }
};

/// A stream held in memory.
class MemoryStream {
public:
    MemoryStream() : stream_(::open_memstream(&bytes_, &size_)) {
        if (stream_ == nullptr) throw std::runtime_error("open_memstream failed");
    }
    ~MemoryStream() {
        std::fclose(stream_);
        std::free(bytes_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* get() const { return stream_; }
    /// All that has been written so far.
    std::string text() const {
        std::fflush(stream_);
        return std::string(bytes_, size_);
    }

private:
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

/// What a test does with the notices and the interrupted waits of its context;
/// where a member is empty, the context has no such hook.
struct Hooks {
    std::function<void(std::string_view line)> notice;
    std::function<bool()> interrupted;
};

/// A context for one test. FORnnn and LANG come from `environment` only;
/// the process's environment is never looked at.
class TestContext {
public:
    std::map<std::string, std::string> environment;
    std::string reports;  // every byte of every failure report
    MemoryStream output;  // console lines

    /// `settings` gives the streams and the subrecord limit; the report, the
    /// stop and the environment are the test's, and so are the notice and
    /// interrupted hooks that `hooks` asks for. A null output stream is
    /// `output`.
    explicit TestContext(unitio::Context::Settings settings = {}, Hooks hooks = {})
        : hooks_(std::move(hooks)), context_(with_hooks(settings)) {}

    unitio::Context& operator*() { return context_; }
    unitio::Context* operator->() { return &context_; }

private:
    unitio::Context::Settings with_hooks(unitio::Context::Settings settings) {
        if (settings.output == nullptr) settings.output = output.get();
        settings.data = this;
        settings.report = [](void* data, std::string_view bytes) { static_cast<TestContext*>(data)->reports += bytes; };
        settings.stop = [](void*, const unitio::Failure& failure) { throw Stopped::of(failure); };
        settings.environment = [](void* data, const char* name) -> const char* {
            const auto& table = static_cast<TestContext*>(data)->environment;
            const auto found = table.find(name);
            return found == table.end() ? nullptr : found->second.c_str();
        };
        if (hooks_.notice) {
            settings.notice = [](void* data, std::string_view line) {
                static_cast<TestContext*>(data)->hooks_.notice(line);
            };
        }
        if (hooks_.interrupted) {
            settings.interrupted = [](void* data) { return static_cast<TestContext*>(data)->hooks_.interrupted(); };
        }
        return settings;
    }

    Hooks hooks_;
    unitio::Context context_;
};

/// Runs `body`; what the stop was told when it stopped, nothing when it ran through.
template <class Body>
std::optional<Stopped> stop_of(Body&& body) {
    try {
        body();
    } catch (const Stopped& stopped) {
        return stopped;
    }
    return std::nullopt;
}

}  // namespace unitio_test
