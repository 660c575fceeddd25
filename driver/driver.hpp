// The refinement driver: the whole job of one quelbrandt run.
#pragma once

#include <cstdint>

namespace driver {

/// Reads the first record of vurtopo.dat, expands the heights onto the full
/// 201 x 159 E-grid, clips negative values, writes the console lines and the
/// output record to unit 92. Any failure ends the run inside the unit I/O layer.
void quelbrandt_prog();

/// The clip pass: every value below zero (ordered comparison) becomes +0.0;
/// -0.0 and NaN stay. `count` values in storage order.
void clip_negative(float* field, std::int64_t count);

}  // namespace driver
