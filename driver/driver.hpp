// The refinement driver: the whole job of one quelbrandt run.
#pragma once

#include <optional>

namespace driver {

/// Reads the first record of vurtopo.dat, expands the heights onto the full
/// 201 x 159 E-grid, clips negative values, writes the console lines and the
/// output record to unit 92. Any failure ends the run inside the unit I/O layer.
void quelbrandt_prog();

/// Answers a command line that holds anything: --help and --version print on
/// standard output (status 0), anything else prints a one-line usage on
/// standard error (status 2); no file is opened. Empty when there are no
/// arguments and the job is to run.
std::optional<int> answer_arguments(int argc, const char* const* argv);

}  // namespace driver
