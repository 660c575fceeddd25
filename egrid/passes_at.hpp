// Every pass of the routines at one lane type, as the table of passes that a
// path's object defines (paths.hpp).
#pragma once

#include "EFILL_passes.hpp"
#include "FILLV_passes.hpp"
#include "MINMAX_passes.hpp"
#include "clip_negative_passes.hpp"
#include "paths.hpp"

namespace egrid::paths {
namespace {

template <class L>
constexpr Passes passes_at = {
    L::width,         &fillv::expand<L>,      &efill::sum<L>,        &efill::replace<L>,
    &minmax::fold<L>, &minmax::first_zero<L>, &minmax::last_zero<L>, &minmax::last_nan<L>,
    &clip::clip<L>,
};

}  // namespace
}  // namespace egrid::paths
