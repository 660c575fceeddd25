// The refinement driver: the whole job of one quelbrandt run.
#pragma once

#include <optional>
#include <string_view>

#include "quelbrandt/egrid.hpp"
#include "quelbrandt/unitio.hpp"

namespace driver {

/// The console that the tool hands to FILLV and EFILL: the items of each line
/// go to unit 6 of a context (the process's, by default), whose writer
/// composes the line into the standard output stream's buffer, and a line
/// that cannot be written ends the run with the failure report of the line's
/// fixed place (" In source file FILLV, at line number 73") and status 127.
/// What it shares between threads is the context's unit 6.
class ToolConsole final : public egrid::ItemConsole {
public:
    explicit ToolConsole(unitio::Context& io = unitio::process_context()) : io_(io) {}
    void write_items(lines::ItemList items, const egrid::Place& from) override;

private:
    unitio::Context& io_;
};

/// The tool's run: obtains the three fields through the process's context,
/// then the job. Any failure ends the run inside the unit I/O layer.
void quelbrandt_prog();

/// The job on `io`, with the full field's storage (31959 values): reads the
/// first record of vurtopo.dat, expands the heights onto the full 201 x 159
/// E-grid, clips negative values, writes the console lines through `console`
/// and io's unit 6, and the output record to unit 92. Any failure ends in the
/// context's stop.
void run_job(unitio::Context& io, float* full, egrid::ConsoleRef console);

/// Answers a command line of one argument, --help or --version, on standard
/// output (status 0; 127 when it cannot be written), opening no file. Empty
/// for any other command line, whose arguments are ignored: the job runs.
std::optional<int> answer_arguments(int argc, const char* const* argv);

}  // namespace driver
