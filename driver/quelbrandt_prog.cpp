// The refinement driver (source quelbrandt_prog): one run from vurtopo.dat to
// the full E-grid record of unit 92.
#include "driver.hpp"

#include <array>
#include <cstdint>

#include "quelbrandt/egrid.hpp"
#include "quelbrandt/unitio.hpp"

namespace driver {

namespace {

constexpr std::int32_t IM = 201;                  // points per row of the full field
constexpr std::int32_t JM = 159;                  // rows of every field
constexpr std::int32_t IMH = (IM + 1) / 2;        // H points per row of a compact field
constexpr std::int32_t kFullCount = IM * JM;      // 31959
constexpr std::int32_t kCompactCount = IMH * JM;  // 16059
constexpr std::int32_t kFloatBytes = 4;
constexpr std::int32_t kInputUnit = 1;
constexpr std::int32_t kOutputUnit = 92;
constexpr std::int32_t kMode = 1;  // V points below zero become +0.0

// The source places that failure reports print for each statement.
constexpr std::string_view kSource = "quelbrandt_prog";
constexpr unitio::Place kOpen{kSource, 17};
constexpr unitio::Place kRewind{kSource, 18};
constexpr unitio::Place kRead{kSource, 19};
constexpr unitio::Place kClose{kSource, 20};
constexpr unitio::Place kConsole{kSource, 24};
constexpr unitio::Place kWrite{kSource, 25};

float* obtain_field(unitio::Context& io, std::int32_t count) {
    return static_cast<float*>(io.obtain_storage(static_cast<std::size_t>(count), kFloatBytes));
}

}  // namespace

// The fields live until the process ends, here where a leak checker sees them.
float* g_fields[3];

void quelbrandt_prog() {
    unitio::Context& io = unitio::process_context();
    float* const full = g_fields[0] = obtain_field(io, kFullCount);
    // The compact fields are obtained for a run short of memory to fail where
    // the job does; the heights are read into the full field, which the
    // expansion then writes over them.
    g_fields[1] = obtain_field(io, kCompactCount);
    g_fields[2] = obtain_field(io, kCompactCount);

    io.open_old(kInputUnit, "vurtopo.dat", "unformatted", kOpen);
    io.rewind(kInputUnit, kRewind);
    io.begin_read(kInputUnit, kRead);
    io.read_items({{full, kCompactCount, kFloatBytes}, {nullptr, kCompactCount, kFloatBytes}});
    io.end_read();
    io.close(kInputUnit, kClose);

    std::array<float, egrid::FILLV_over_aside(IM, JM)> aside;
    egrid::FILLV_over(full, aside.data(), kMode, IM, JM, ToolConsole{});
    egrid::clip_negative(full, kFullCount);
    io.write_console_line({lines::integer(IM), lines::integer(JM)}, kConsole);
    io.write(kOutputUnit, {{full, kFullCount, kFloatBytes}}, kWrite);
}

}  // namespace driver
