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

// The three fields, held for the whole run and never released. They live in a
// variable of the program (not only in the driver's frame) so that they stay
// reachable until the process ends, as a leak checker sees it.
struct Fields {
    float* full = nullptr;
    float* heights = nullptr;
    float* second = nullptr;
};
extern Fields g_fields;
Fields g_fields;

void quelbrandt_prog() {
    unitio::Context& io = unitio::process_context();
    float* const full = g_fields.full = obtain_field(io, kFullCount);
    g_fields.heights = obtain_field(io, kCompactCount);
    g_fields.second = obtain_field(io, kCompactCount);

    io.open_old(kInputUnit, "vurtopo.dat", "unformatted", kOpen);
    io.rewind(kInputUnit, kRewind);
    io.begin_read(kInputUnit, kRead);
    // The heights are read into the full field's storage, which FILLV_over
    // then fills over them, so that a run touches the memory of one field,
    // not two. The second item's values are never used: they land after the
    // heights, and the few that the full field has no room for on the stack
    // (one item in two pieces, so that a short record fails as before).
    // The height and second fields are still obtained, so that a run short of
    // memory fails at the same allocation with the same report.
    constexpr std::int32_t kSecondInFull = kFullCount - kCompactCount;
    constexpr std::int32_t kSecondRest = kCompactCount - kSecondInFull;
    std::array<float, kSecondRest> second_rest;
    io.read_items({{full, kCompactCount, kFloatBytes},
                   {full + kCompactCount, kSecondInFull, kFloatBytes, true},
                   {second_rest.data(), kSecondRest, kFloatBytes}});
    io.end_read();
    io.close(kInputUnit, kClose);

    ToolConsole console;
    std::array<float, egrid::FILLV_over_aside(IM, JM)> aside;
    egrid::FILLV_over(full, aside.data(), kMode, IM, JM, console);
    egrid::clip_negative(full, kFullCount);

    io.write_console_line({lines::integer(IM), lines::integer(JM)}, kConsole);

    io.begin_write(kOutputUnit, kWrite);
    io.write_item(full, kFullCount, kFloatBytes);
    io.end_write();
}

}  // namespace driver
