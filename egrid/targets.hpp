// The targets of the field passes, the instruction sets that their objects are
// compiled for, and the choice among them at run time.
// Each pass is written once, over a lane type L (lanes.hpp), in the passes
// header of its routine (FILLV_passes.hpp, EFILL_passes.hpp,
// MINMAX_passes.hpp, clip_negative_passes.hpp), and each target's object
// instantiates all of them as one table of passes:
// - four_lanes.cpp, four lanes everywhere (SSE2, the x86-64 baseline; NEON on
//   aarch64; the compiler's generic vectors on other processors), and one
//   lane, for ranges shorter than one block;
// - eight_lanes.cpp on x86-64, eight lanes, the one object compiled for AVX2
//   (-mavx2, without FMA), reached only after the processor has said it runs
//   AVX2.
// Nothing is fused on any target, whatever the instruction set: every object
// is compiled with -ffp-contract=off.
#pragma once

#include <cstddef>
#include <cstdint>

namespace egrid::targets {

using Index = std::ptrdiff_t;

enum class Target : int {
    four_lanes = 0,
    eight_lanes = 1,
};

/// The target in use: the widest this processor runs, no wider than the ceiling.
Target current();

/// Sets the ceiling (at first eight_lanes). For the tests, which run every
/// target this processor has.
void set_ceiling_for_tests(Target ceiling);

/// The size in bytes from which FILLV writes a full field with streaming
/// stores.
Index streaming_bytes();

/// Sets it (at first 16 MiB). For the tests, which stream fields of every
/// size.
void set_streaming_bytes_for_tests(Index bytes);

/// What FILLV does to a negative V point, by its mode.
enum class NegativeValues { keep, to_zero, to_floor };

/// What EFILL did to a field.
enum class Filled {
    unchanged,
    filled,           // its special values replaced
    filled_ordinary,  // and every value is now below SPVAL in magnitude
};

/// What the expansion asks for, once, when it meets the first compact value
/// of SPVAL or more in magnitude (a NaN or infinity among them): EFILL's
/// fill, in place or into a copy. When it fills, it sets `compact` to the
/// filled field, which the expansion reads from then on.
struct Fill {
    Filled (*fill)(void* context, const float*& compact);
    void* context;
};

/// Where FILLV_over has kept the compact rows that its first rows read: the
/// rows below `first_over`, the first row written straight over the compact
/// field (jm + 1 when there is none), read copies of compact rows 1 to
/// min(first_over, jm) in `values`. The field is filled already, and
/// `ordinary` says whether the fill left none but ordinary values. No values
/// where the two fields lie apart.
struct Aside {
    float* values;
    Index first_over;
    bool ordinary;
};

/// How many special values EFILL's sum pass notes by position, so that the
/// replace pass visits only them; a field with more is scanned again in full.
inline constexpr Index kRemembered = 128;

/// What EFILL's sum pass found: the sum and count of the values that are not
/// special, and the special values met, by position while they fit. The sum
/// pass sets every member but `where`, of which it sets the first `specials`
/// (at most kRemembered).
struct Tally {
    double sum;
    Index count;
    Index specials;
    Index where[kRemembered];
};

/// MINMAX's fold of a range by value (MINMAX.cpp says what it is worth):
/// lo and hi, and whether a NaN may be among the values.
struct Folded {
    float lo;
    float hi;
    bool maybe_nan;
};

/// The passes of one target. Each takes a range of at least `width` values:
/// for expand, each of the sequences of its shortest row, imh - 2 values.
struct Passes {
    Index width;
    // FILLV: the full field from the compact one, negative V points treated,
    // the compact field filled on the way when `fill` says so; or, for
    // FILLV_over, over the compact field itself (full == compact), filled
    // before, with its first rows' compact rows kept aside.
    void (*expand)(const float* compact, float* full, const Aside& aside, Index im, Index jm, NegativeValues negative,
                   const Fill& fill);
    // EFILL: the first value that is neither special nor NaN, or -1; the sum
    // of such values, and the replacement of every special value by `mean`.
    Index (*first_counted)(const float* field, Index n);
    void (*sum)(const float* field, Index n, Tally& tally);
    void (*replace)(float* field, Index n, float mean);
    // MINMAX: the fold by value from lo0 on, and the first or last position of
    // a zero (either sign) or a NaN, or -1.
    Folded (*fold)(const float* field, Index n, float lo0);
    Index (*first_zero)(const float* field, Index n);
    Index (*last_zero)(const float* field, Index n);
    Index (*last_nan)(const float* field, Index n);
    // The clip pass.
    void (*clip)(float* field, Index n);
};

/// The passes for a range of n values: those of the widest target in use whose
/// blocks fit in n, or the one-lane passes when n is shorter than every block.
/// The one place where a short range is dealt with.
const Passes& passes_for(Index n);

// The tables, one defined in each target's object.
extern const Passes one_lane_passes;
extern const Passes four_lane_passes;
#if defined(__x86_64__)
extern const Passes eight_lane_passes;
#endif

}  // namespace egrid::targets
