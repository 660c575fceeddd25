// The job of one quelbrandt run as the tool fixes it: the grid's sizes, the
// units, the statements' places, and the read of the input record. The tool
// runs it (quelbrandt_prog.cpp), and the Python package's look inside an
// input runs its read the same way, so that its verdict is the tool's.
#pragma once

#include <cstdint>
#include <string_view>

#include "quelbrandt/lines.hpp"
#include "quelbrandt/unitio.hpp"

namespace driver::job {

inline constexpr std::int32_t IM = 201;                  // points per row of the full field
inline constexpr std::int32_t JM = 159;                  // rows of every field
inline constexpr std::int32_t IMH = (IM + 1) / 2;        // H points per row of a compact field
inline constexpr std::int32_t kFullCount = IM * JM;      // 31959
inline constexpr std::int32_t kCompactCount = IMH * JM;  // 16059
inline constexpr std::int32_t kFloatBytes = 4;
inline constexpr std::int32_t kInputUnit = 1;
inline constexpr std::int32_t kOutputUnit = 92;
inline constexpr std::int32_t kMode = 1;  // V points below zero become +0.0
// The console line that the run prints after FILLV's: the full grid's size.
inline constexpr lines::Item kSizeLine[] = {lines::integer(IM), lines::integer(JM)};

// The source places that failure reports print for each statement.
inline constexpr std::string_view kSource = "quelbrandt_prog";
inline constexpr unitio::Place kOpen{kSource, 17};
inline constexpr unitio::Place kRewind{kSource, 18};
inline constexpr unitio::Place kRead{kSource, 19};
inline constexpr unitio::Place kClose{kSource, 20};
inline constexpr unitio::Place kConsole{kSource, 24};
inline constexpr unitio::Place kWrite{kSource, 25};

/// The input's statements on unit 1: open `name`, rewind, read the first
/// record's heights into `heights` (kCompactCount values) and pass over the
/// second field, which nothing uses, close. Any failure ends in the
/// context's stop.
inline void read_input(unitio::Context& io, std::string_view name, float* heights) {
    io.open_old(kInputUnit, name, "unformatted", kOpen);
    io.rewind(kInputUnit, kRewind);
    io.begin_read(kInputUnit, kRead);
    io.read_items({{heights, kCompactCount, kFloatBytes}, {nullptr, kCompactCount, kFloatBytes}});
    io.end_read();
    io.close(kInputUnit, kClose);
}

}  // namespace driver::job
