// End-to-end support: input files for a run, the run itself, expected outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
#include "files.hpp"
#include "reports.hpp"

namespace e2e {

inline constexpr int IM = 201, JM = 159, IMH = 101;
inline constexpr std::size_t kCompactCount = IMH * JM;  // 16059
inline constexpr std::size_t kFullCount = IM * JM;      // 31959
inline constexpr std::size_t kOutputBytes = 127844;

// The console lines of a run: FILLV's, EFILL's (when every height is
// SPVAL) and the driver's, which gives the grid sizes.
inline const std::string kFillvLine = " dimensions in FILLV           201          159          101\n";
inline const std::string kEfillLine = " EFILL:  ALL DATA ON EGRID EQUAL SPVAL\n";
inline const std::string kGridSizesLine = "          201          159\n";

/// The path of the quelbrandt binary under test.
const std::string& binary();

/// Whether the binary under test is another than this build's tool
/// (QUELBRANDT_E2E_BINARY names it).
bool another_build();

/// Whether the binary runs under a wrapper (QUELBRANDT_E2E_WRAPPER: valgrind,
/// an emulator), which makes each run slow.
bool wrapped();

/// The command that runs the binary under test: the words of
/// QUELBRANDT_E2E_WRAPPER (e.g. valgrind and its options), then the binary.
std::vector<std::string> command();

/// The environment every run starts from: PATH and the sanitizer settings.
std::vector<std::string> base_environment();

/// A compact field whose value at H-point column k of row j (both from 1) is f(k, j).
std::vector<float> compact_field(const std::function<float(int k, int j)>& f);
/// A full field whose value at (i, j) is f(i, j).
std::vector<float> full_field(const std::function<float(int i, int j)>& f);

/// Height i + 1000 j at the k-th H point of row j: every mean of neighbours
/// is exact, so the full field is i + 1000 j at every point, and a record cut
/// short or mixed from two runs shows where.
float ramp(int k, int j);
/// vurtopo.dat holding the ramp (and a second field of k - j), and the
/// fort.92 a normal run makes of it.
const std::string& ramp_input();
const std::string& ramp_output();

/// The payload of an input record: the height field, then the second field.
std::string input_payload(const std::vector<float>& heights, const std::vector<float>& second);
/// The bytes a normal run writes to the file of unit 92 for `full`.
std::string output_file(const std::vector<float>& full);

using testsupport::named_file_line;
using testsupport::os_report;
using testsupport::place_line;
using testsupport::unit_file_line;

/// A run of quelbrandt in its own directory with a controlled environment.
class Run {
public:
    Run();
    const testsupport::ScratchDir& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_.file(name); }

    /// Environment entries beyond PATH, e.g. "FOR092=out".
    std::vector<std::string> env;
    /// Arguments after the program's name.
    std::vector<std::string> args;
    /// The program's standard descriptors: standard input from an empty file,
    /// standard output and error captured, unless a case says otherwise.
    testsupport::Descriptor in = testsupport::Descriptor::empty();
    testsupport::Descriptor out = testsupport::Descriptor::captured();
    testsupport::Descriptor err = testsupport::Descriptor::captured();
    bool ignore_sigpipe = false;
    /// Runs in the child before it drops privileges (see testsupport::Launch).
    std::function<int()> prepare;

    /// Runs the binary; `as_nobody` runs it as uid 65534, which a case must
    /// first see that it can (can_run_as_nobody).
    /// A run that goes over its time is ended and fails the test.
    testsupport::Outcome operator()(bool as_nobody = false) const;
    /// Starts the binary and leaves it running, for cases that talk to it.
    std::unique_ptr<testsupport::Child> start(bool as_nobody = false) const;

private:
    testsupport::Launch launch(bool as_nobody) const;

    testsupport::ScratchDir dir_;
    testsupport::ScratchDir bin_;  // a copy of the binary that another user may run
};

/// Fails the current test when `outcome` is that of a run that had to be ended.
void expect_finished(const testsupport::Outcome& outcome);

/// Whether runs as another user are possible: the tests run as root, and root
/// may change user. A case whose permission checks need such a run skips,
/// saying why, when it is not.
bool can_run_as_nobody();
/// Why not, for the skip: empty when it can.
const std::string& why_not_as_nobody();

}  // namespace e2e
