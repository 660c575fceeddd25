// Whole runs in which a file, the disk or the memory fails on purpose: the
// input they read, the output a normal run writes, and what a run leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "e2e_support.hpp"

namespace faultruns {

// The ramp, whose every output point differs, so a partly written file shows
// how far it got.
inline const std::string& input() { return e2e::ramp_input(); }
inline const std::string& output() { return e2e::ramp_output(); }

inline const std::string kNormalOut = e2e::kFillvLine + e2e::kGridSizesLine;
inline const std::string kEarlierOutput = std::string(1000000, 'x');

using testsupport::os_report;
inline std::string unit_line(std::string_view name, int record) { return testsupport::unit_file_line(name, record); }

enum class Left {
    nothing,          // fort.92 neither created nor changed
    cut_and_partial,  // fort.92 cut and holding the first bytes of the record only
    complete,         // every byte of the record, and nothing else
};

/// Puts the input (and, with `earlier`, an earlier output of 1000000 bytes)
/// into the run's directory.
inline void prepare(const e2e::Run& run, bool earlier) {
    testsupport::write_file(run.path("vurtopo.dat"), input());
    if (earlier) testsupport::write_file(run.path("fort.92"), kEarlierOutput);
}

/// Checks what a run prepared with `earlier` left of fort.92, and that it
/// left vurtopo.dat as it was.
inline void expect_files_left(const e2e::Run& run, Left left, bool earlier) {
    EXPECT_TRUE(testsupport::read_file(run.path("vurtopo.dat")) == input()) << "the input is never changed";
    switch (left) {
        case Left::nothing:
            if (earlier)
                EXPECT_TRUE(testsupport::read_file(run.path("fort.92")) == kEarlierOutput);
            else
                EXPECT_FALSE(testsupport::file_exists(run.path("fort.92")));
            break;
        case Left::cut_and_partial: {
            const std::string got = testsupport::read_file(run.path("fort.92"));
            EXPECT_LT(got.size(), output().size());
            EXPECT_TRUE(got == output().substr(0, got.size())) << "fort.92 is not a beginning of the record";
            break;
        }
        case Left::complete:
            EXPECT_TRUE(testsupport::read_file(run.path("fort.92")) == output());
            break;
    }
}

}  // namespace faultruns
