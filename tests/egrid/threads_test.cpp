// FILLV from several threads at once, each with fields and a console of its
// own: every thread gets exactly the fields and the lines that one call alone
// gives. Run under a race detector (the helgrind twin), it shows whether the
// routines share anything behind the caller's back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "field_helpers.hpp"
#include "quelbrandt/egrid.hpp"

namespace {

using egridtest::bits_of;

// What one call gives, worked out before any thread starts.
struct Job {
    std::int32_t im, jm;
    std::vector<float> compact;
    std::vector<std::uint32_t> full_bits;
    std::vector<std::uint32_t> compact_bits;
    std::vector<std::string> lines;
};

Job job(std::int32_t im, std::int32_t jm, bool all_special, int seed) {
    Job j{im, jm, {}, {}, {}, {}};
    const std::size_t n = static_cast<std::size_t>((im + 1) / 2 * jm);
    for (std::size_t k = 0; k < n; ++k) {
        j.compact.push_back(all_special || (k * 7 + static_cast<std::size_t>(seed)) % 11 == 0
                                ? egrid::SPVAL
                                : static_cast<float>((k * 13 + static_cast<std::size_t>(seed)) % 200) - 60.0f);
    }
    std::vector<float> c = j.compact;
    std::vector<float> full(static_cast<std::size_t>(im * jm));
    egridtest::KeptLines console;
    egrid::FILLV(c.data(), full.data(), 1, im, jm, console);
    j.full_bits = bits_of(full);
    j.compact_bits = bits_of(c);
    j.lines = console.lines;
    return j;
}

TEST(FILLV, ThreadsWithConsolesOfTheirOwnShareNothing) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 20;
    std::vector<Job> jobs;
    for (int t = 0; t < kThreads; ++t) {
        // Sizes that take the vector targets and their ends differently; one
        // thread's field is all special, so that EFILL writes its line too.
        jobs.push_back(job(201 - 2 * t, 159 - 4 * t, t == 3, t));
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&jobs, &wrong, t] {
            const Job& j = jobs[static_cast<std::size_t>(t)];
            for (int call = 0; call < kCalls; ++call) {
                std::vector<float> c = j.compact;
                std::vector<float> full(j.full_bits.size());
                egridtest::KeptLines console;
                egrid::FILLV(c.data(), full.data(), 1, j.im, j.jm, console);
                if (bits_of(full) != j.full_bits || bits_of(c) != j.compact_bits || console.lines != j.lines)
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0)) << "calls per thread that gave other results than one call alone";
    EXPECT_EQ(jobs[3].lines.size(), 2u);
}

}  // namespace
