// Every pass of the routines at one lane type, as the table of passes that a
// target's object defines (targets.hpp).
#pragma once

#include "EFILL_passes.hpp"
#include "FILLV_passes.hpp"
#include "MINMAX_passes.hpp"
#include "clip_negative_passes.hpp"
#include "targets.hpp"

namespace egrid::targets {
namespace {

template <class L>
constexpr Passes passes_at = {
    .width = L::width,
    .expand = &fillv::expand<L>,
    .first_counted = &efill::first_counted<L>,
    .sum = &efill::sum<L>,
    .replace = &efill::replace<L>,
    .fold = &minmax::fold<L>,
    .first_zero = &minmax::first_zero<L>,
    .last_zero = &minmax::last_zero<L>,
    .last_nan = &minmax::last_nan<L>,
    .clip = &clip::clip<L>,
};

}  // namespace
}  // namespace egrid::targets
