// The refinement driver: the whole job of one quelbrandt run.
#pragma once

namespace driver {

/// Reads the first record of vurtopo.dat, expands the heights onto the full
/// 201 x 159 E-grid, clips negative values, writes the console lines and the
/// output record to unit 92. Any failure ends the run inside the unit I/O layer.
void quelbrandt_prog();

}  // namespace driver
