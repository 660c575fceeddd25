// Threads that expand a 5 x 3 field through FILLV with the tool's console at
// the same moment, each writing its dimensions line through the process's
// unit 6 while the unit list may still be in the making.
//   console_threads THREADS
// Prints THREADS dimensions lines and ends as the tool does (status 0), or
// status 1 when a thread got other values than the rules give.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "quelbrandt/egrid.hpp"
#include "quelbrandt/unitio.hpp"

namespace {

// Compact rows (1, 3, 5), (7, 9, unused), (11, 13, 15): every mean exact.
constexpr float kCompact[9] = {1, 3, 5, 7, 9, 99, 11, 13, 15};
constexpr float kFull[15] = {1,  2,  3,  4,  5,   //
                             6,  7,  8,  9,  10,  //
                             11, 12, 13, 14, 15};

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
    std::latch start(threads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            float compact[9];
            float full[15];
            std::memcpy(compact, kCompact, sizeof compact);
            driver::ToolConsole console;
            start.arrive_and_wait();
            egrid::FILLV(compact, full, 1, 5, 3, console);
            if (std::memcmp(full, kFull, sizeof full) != 0) ++wrong;
        });
    }
    for (std::thread& t : pool) t.join();
    if (wrong != 0) {
        std::fprintf(stderr, "console_threads: %d threads got other values\n", wrong.load());
        return 1;
    }
    unitio::normal_end();
}
