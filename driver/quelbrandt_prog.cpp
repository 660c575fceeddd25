// The refinement driver (source quelbrandt_prog): one run from vurtopo.dat to
// the full E-grid record of unit 92.
#include <array>

#include "driver.hpp"
#include "job.hpp"
#include "quelbrandt/egrid.hpp"
#include "quelbrandt/unitio.hpp"

namespace driver {

using namespace job;

// The fields live until the process ends, here where a leak checker sees them.
float* g_fields[3];

void quelbrandt_prog() {
    unitio::Context& io = unitio::process_context();
    const auto obtain = [&](std::int32_t count) {
        return static_cast<float*>(io.obtain_storage(static_cast<std::size_t>(count), kFloatBytes));
    };
    float* const full = g_fields[0] = obtain(kFullCount);  // the heights are read into it and expanded over
    // Never used: obtained so that a run short of memory fails at the job's own allocation.
    g_fields[1] = obtain(kCompactCount);
    g_fields[2] = obtain(kCompactCount);
    run_job(io, full, ToolConsole{io});
}

void run_job(unitio::Context& io, float* full, egrid::ConsoleRef console) {
    read_input(io, "vurtopo.dat", full);
    std::array<float, 5 * IMH> aside;  // the compact rows that FILLV_over keeps aside
    egrid::FILLV_over(full, aside.data(), kMode, IM, JM, console);
    egrid::clip_negative(full, kFullCount);
    io.write_console_line(kSizeLine, kConsole);
    io.write(kOutputUnit, {{full, kFullCount, kFloatBytes}}, kWrite);
}

}  // namespace driver
