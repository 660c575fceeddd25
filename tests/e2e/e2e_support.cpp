// End-to-end support: input files for a run, the run itself, expected outputs.
#include "e2e_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace e2e {

const std::string& binary() {
    // The memory-check runs point this at the dynamically linked twin.
    static const std::string path = [] {
        const char* chosen = std::getenv("QUELBRANDT_E2E_BINARY");
        return std::string(chosen != nullptr && *chosen != '\0' ? chosen : QUELBRANDT_BINARY);
    }();
    return path;
}

namespace {

// A command that runs the binary (e.g. valgrind with its options), split at blanks.
std::vector<std::string> wrapper() {
    std::vector<std::string> words;
    const char* w = std::getenv("QUELBRANDT_E2E_WRAPPER");
    std::string word;
    for (const char* p = w != nullptr ? w : "";; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

// A program named without a folder, looked up in the test's own PATH, since
// runs start it by its path.
std::string on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;
}

}  // namespace

bool another_build() { return binary() != QUELBRANDT_BINARY; }

bool wrapped() { return !wrapper().empty(); }

std::vector<std::string> command() {
    std::vector<std::string> argv = wrapper();
    if (!argv.empty()) argv.front() = on_path(argv.front());
    argv.push_back(binary());
    return argv;
}

std::vector<std::string> base_environment() {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    // A sanitized build reads its settings (those of the test preset) from these.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

std::vector<float> compact_field(const std::function<float(int k, int j)>& f) {
    std::vector<float> v(kCompactCount);
    for (int j = 1; j <= JM; ++j)
        for (int k = 1; k <= IMH; ++k) v[static_cast<std::size_t>((k - 1) + (j - 1) * IMH)] = f(k, j);
    return v;
}

std::vector<float> full_field(const std::function<float(int i, int j)>& f) {
    std::vector<float> v(kFullCount);
    for (int j = 1; j <= JM; ++j)
        for (int i = 1; i <= IM; ++i) v[static_cast<std::size_t>((i - 1) + (j - 1) * IM)] = f(i, j);
    return v;
}

std::string input_payload(const std::vector<float>& heights, const std::vector<float>& second) {
    return testsupport::float_bytes(heights.data(), heights.size()) +
           testsupport::float_bytes(second.data(), second.size());
}

std::string output_file(const std::vector<float>& full) {
    return testsupport::record(testsupport::float_bytes(full.data(), full.size()));
}

float ramp(int k, int j) { return static_cast<float>((j % 2 == 1 ? 2 * k - 1 : 2 * k) + 1000 * j); }

const std::string& ramp_input() {
    static const std::string bytes = testsupport::record(
        input_payload(compact_field(ramp), compact_field([](int k, int j) { return static_cast<float>(k - j); })));
    return bytes;
}

const std::string& ramp_output() {
    static const std::string bytes =
        output_file(full_field([](int i, int j) { return static_cast<float>(i + 1000 * j); }));
    return bytes;
}

Run::Run() {
    // Another user must be able to enter the directory and run a copy of the binary.
    ::chmod(dir_.path().c_str(), 0777);
    ::chmod(bin_.path().c_str(), 0755);
}

bool can_run_as_nobody() { return testsupport::why_not_as_nobody().empty(); }

const std::string& why_not_as_nobody() { return testsupport::why_not_as_nobody(); }

testsupport::Launch Run::launch(bool as_nobody) const {
    testsupport::Launch l;
    l.env = base_environment();
    l.env.insert(l.env.end(), env.begin(), env.end());
    l.argv = command();
    if (as_nobody) {
        // The build tree may sit where uid 65534 cannot reach it: run a copy
        // kept apart from the run's own directory, which a case may close.
        const std::string program = bin_.file("quelbrandt");
        if (!testsupport::file_exists(program)) {
            std::filesystem::copy_file(binary(), program);
            ::chmod(program.c_str(), 0755);
        }
        l.argv.back() = program;
    }
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.cwd = dir_.path();
    l.in = in;
    l.out = out;
    l.err = err;
    l.as_nobody = as_nobody;
    l.ignore_sigpipe = ignore_sigpipe;
    l.prepare = prepare;
    return l;
}

void expect_finished(const testsupport::Outcome& outcome) {
    EXPECT_FALSE(outcome.timed_out) << "the run went over its time of " << testsupport::default_time_limit().count()
                                    << " ms and was ended";
}

testsupport::Outcome Run::operator()(bool as_nobody) const {
    const testsupport::Outcome outcome = testsupport::run(launch(as_nobody));
    expect_finished(outcome);
    return outcome;
}

std::unique_ptr<testsupport::Child> Run::start(bool as_nobody) const {
    return std::make_unique<testsupport::Child>(launch(as_nobody));
}

}  // namespace e2e
