// E-grid field routines: compact-to-full expansion, the clip pass and stencil
// coefficients.
//
// Fields are contiguous 32-bit floats, first index fastest: element (i, j) of a
// field with nx values per row is at zero-based position (i-1) + (j-1)*nx.
// FILLV, EFILL, MINMAX, COEFI and COEFJ take every argument by reference;
// clip_negative takes its count by value. No routine allocates or keeps state.
#pragma once

#include <cstdint>

namespace egrid {

/// The special value that marks a missing height (bits 497423F0).
inline constexpr float SPVAL = 999999.0f;

/// Expands `compact` ((im+1)/2 values per row, jm rows) onto `full` (im x jm).
/// Writes the console line " dimensions in FILLV <im> <jm> <(im+1)/2>", fills
/// SPVALs of `compact` in place (EFILL), writes every element of `full`, then
/// treats negative V points by `mode`: 1 sets them to +0.0, 2 to 1.0E-5, any
/// other value leaves them (-0.0 and NaN are not negative). Works for even
/// sizes too; points that no rule reaches are +0.0. For im < 1 or jm < 1 only
/// the console line is written and neither field is touched.
void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im, const std::int32_t& jm);

/// When the largest non-NaN value of `field` (nx x ny) equals SPVAL, replaces
/// every SPVAL by the mean of the other non-NaN values (double sum in storage
/// order, rounded once to float). A field of SPVAL only is left unchanged and
/// gets the console line " EFILL:  ALL DATA ON EGRID EQUAL SPVAL"; NaN values
/// are neither counted nor replaced; nx <= 0 or ny <= 0 changes nothing.
void EFILL(float* field, const std::int32_t& nx, const std::int32_t& ny);

/// Smallest and largest value of `field` (nx x ny) in storage order with
/// ordered comparisons: vmin starts at 1.0E30 and takes v unless vmin < v,
/// vmax starts at -1.0E30 and takes v when v > vmax. So a NaN becomes vmin
/// until the next value replaces it, and never becomes vmax.
void MINMAX(const float* field, const std::int32_t& nx, const std::int32_t& ny, float& vmin, float& vmax);

/// The clip pass: every value of field[0, count) below zero (ordered
/// comparison) becomes +0.0, negative infinity and negative subnormal values
/// included; -0.0, NaN and positive values stay. count <= 0 changes nothing.
void clip_negative(float* field, std::int64_t count);

/// Cubic p(t) = a t^3 + b t^2 + c t + d through four samples two points apart
/// along a row (COEFI: (i,j), (i+2,j), (i+4,j), (i+6,j)) or a column (COEFJ:
/// (i,j), (i,j+2), (i,j+4), (i,j+6)), with t = 1 at the first sample.
/// Indices are not checked; jm only declares the shape.
void COEFI(const float* field, const std::int32_t& im, const std::int32_t& jm, const std::int32_t& i,
           const std::int32_t& j, float& a, float& b, float& c, float& d);
void COEFJ(const float* field, const std::int32_t& im, const std::int32_t& jm, const std::int32_t& i,
           const std::int32_t& j, float& a, float& b, float& c, float& d);

}  // namespace egrid
