// E-grid field routines: compact-to-full expansion, the clip pass and stencil
// coefficients.
//
// Fields are contiguous 32-bit floats, first index fastest: element (i, j) of a
// field with nx values per row is at zero-based position (i-1) + (j-1)*nx.
// FILLV, EFILL, MINMAX, COEFI and COEFJ take every argument by reference;
// clip_negative takes its count by value.
//
// No routine allocates or keeps anything between calls, and none ends the
// process of its own accord: each reads and writes only the arrays and
// scalars it is given, and the only other thing it does is hand FILLV's and
// EFILL's console lines to the console the caller passes. So the routines may
// be called from several threads at once, each on fields of its own; what the
// calls share is what their consoles share. A console of the caller's own
// (an ItemConsole, or a function, given as a ConsoleRef) shares only what the caller makes
// it share, and what becomes of a line is the caller's choice: the process
// goes on unless the console itself ends it. The quelbrandt tool passes a
// console that writes each line's items through the process's unit 6
// (standard output), which all its callers share, and that ends the process
// with a failure report and status 127 when a line cannot be written.
#pragma once

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quelbrandt/egrid.hpp needs C++17 or later: compile with -std=c++17 (or a later standard)"
#else

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "quelbrandt/lines.hpp"

// Marks what a shared build of the library exports; everything else in it is
// hidden.
#if defined(__GNUC__)
#define QUELBRANDT_EGRID_API __attribute__((visibility("default")))
#else
#define QUELBRANDT_EGRID_API
#endif

namespace egrid {

/// The special value that marks a missing height (bits 497423F0).
inline constexpr float SPVAL = 999999.0f;

/// Where a console line comes from: a source name and a line number, fixed
/// values that the tool's failure report prints (" In source file FILLV, at
/// line number 73"), not positions in this library's code.
using Place = lines::Place;

/// Where FILLV and EFILL send their console lines, as items (a text, integers)
/// for a console that composes the line itself, as the tool's does.
class QUELBRANDT_EGRID_API ItemConsole {
public:
    virtual ~ItemConsole() = default;
    /// Receives the items of one line (the texts' bytes are valid only during
    /// the call); `from` is the line's fixed place. An exception thrown here
    /// leaves the routine at once; FILLV and EFILL write a line before they
    /// change anything, so their fields are then as the caller left them.
    virtual void write_items(lines::ItemList items, const Place& from) = 0;
};

/// A console that receives each line composed whole, as the tool prints it.
class QUELBRANDT_EGRID_API Console : public ItemConsole {
public:
    /// Composes the items (lines::compose_lines) and hands over the line.
    void write_items(lines::ItemList items, const Place& from) final {
        lines::compose_lines(items, [&](std::string_view line) { write_line(line, from); });
    }
    /// Receives one whole line as the tool prints it: its leading blank
    /// included, its line feed not, e.g.
    /// " dimensions in FILLV           201          159          101"
    /// (the bytes are valid only during the call). `from` is the line's fixed
    /// place. An exception thrown here leaves the routine at once, as one
    /// thrown by write_items does.
    virtual void write_line(std::string_view line, const Place& from) = 0;
};

/// Where FILLV and EFILL send their console lines: a console object (any
/// ItemConsole, a Console among them) or any function called with each line
/// composed whole, as `f(line, from)` or `f(line)`, e.g.
///     egrid::FILLV(compact, full, mode, im, jm, [&](std::string_view l) { kept.emplace_back(l); });
/// It refers to what it is given and owns nothing: a temporary console or
/// function lives as long as the call it is passed to.
class ConsoleRef {
public:
    template <class C, std::enable_if_t<std::is_base_of_v<ItemConsole, std::remove_reference_t<C> >, int> = 0>
    ConsoleRef(C&& console) : target_(static_cast<ItemConsole*>(&console)), write_(&to_console) {}
    template <class F, std::enable_if_t<!std::is_base_of_v<ItemConsole, std::remove_reference_t<F> > &&
                                            (std::is_invocable_v<F&, std::string_view, const Place&> ||
                                             std::is_invocable_v<F&, std::string_view>),
                                        int> = 0>
    ConsoleRef(F&& function)
        : target_(const_cast<void*>(static_cast<const void*>(&function))),
          write_(&to_function<std::remove_reference_t<F> >) {}

    /// Hands over the items of one line, from its fixed place.
    void write_items(lines::ItemList items, const Place& from) const { write_(target_, items, from); }

private:
    static void to_console(void* console, lines::ItemList items, const Place& from) {
        static_cast<ItemConsole*>(console)->write_items(items, from);
    }
    template <class F>
    static void to_function(void* function, lines::ItemList items, const Place& from) {
        F& f = *static_cast<F*>(function);
        lines::compose_lines(items, [&](std::string_view line) {
            if constexpr (std::is_invocable_v<F&, std::string_view, const Place&>) {
                f(line, from);
            } else {
                f(line);
            }
        });
    }

    void* target_;
    void (*write_)(void* target, lines::ItemList items, const Place& from);
};

/// Expands `compact` ((im+1)/2 values per row, jm rows) onto `full` (im x jm).
/// First hands `console` the items of its line, the text "dimensions in FILLV "
/// and the integers im, jm and (im+1)/2 (composed, 60 characters:
/// " dimensions in FILLV           201          159          101"), from FILLV's
/// fixed place, line 73. Then fills the
/// SPVALs of `compact` in place (EFILL, with the same console), writes every
/// element of `full`, and treats negative V points by `mode`: 1 sets them to
/// +0.0, 2 to 1.0E-5, any other value leaves them (-0.0 and NaN are not
/// negative). Works for even sizes too; points that no rule reaches are +0.0.
/// For im < 1 or jm < 1 only the line is written and neither field is touched.
/// Fails only as `console` does.
QUELBRANDT_EGRID_API void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im,
                                const std::int32_t& jm, ConsoleRef console);

/// FILLV that leaves `compact` as it is: where EFILL changes the heights, it
/// fills a copy of them in `filled` ((im+1)/2 x jm values, overlapping neither
/// compact nor full) and expands that copy; elsewhere it only reads compact
/// and never touches `filled`. The same lines, the same full field and the
/// same failures as FILLV. Returns whether `filled` now holds the filled
/// heights.
QUELBRANDT_EGRID_API bool FILLV_keeping(const float* compact, float* filled, float* full, const std::int32_t& mode,
                                        const std::int32_t& im, const std::int32_t& jm, ConsoleRef console);

/// FILLV over one array, for a caller who has no room for both fields:
/// `field` holds the compact field ((im+1)/2 values per row, jm rows) at its
/// start and has room for im x jm values, which the full field fills; `aside`
/// has room for five compact rows, 5 (im+1)/2 values, and overlaps nothing of
/// `field`: FILLV_over keeps there the compact rows that the first rows of the
/// full field read and write over (at most five, for any size). The same
/// lines, the same full field and the same failures as FILLV on the compact
/// field and a full field of its own. EFILL fills the heights before any row
/// is written; the compact field is then gone, and `aside` holds nothing of
/// use.
QUELBRANDT_EGRID_API void FILLV_over(float* field, float* aside, const std::int32_t& mode, const std::int32_t& im,
                                     const std::int32_t& jm, ConsoleRef console);

/// When the largest non-NaN value of `field` (nx x ny) equals SPVAL, replaces
/// every SPVAL by the mean of the other non-NaN values (double sum in storage
/// order, rounded once to float). A field of SPVAL only is left unchanged, and
/// then, and only then, `console` gets the one text item of the line
/// " EFILL:  ALL DATA ON EGRID EQUAL SPVAL" from EFILL's fixed place, line 91.
/// NaN values are neither counted nor replaced; nx <= 0 or ny <= 0 changes
/// nothing. Fails only as `console` does.
QUELBRANDT_EGRID_API void EFILL(float* field, const std::int32_t& nx, const std::int32_t& ny, ConsoleRef console);

/// Smallest and largest value of `field` (nx x ny) in storage order with
/// ordered comparisons: vmin starts at 1.0E30 and takes v unless vmin < v,
/// vmax starts at -1.0E30 and takes v when v > vmax. So a NaN becomes vmin
/// until the next value replaces it, and never becomes vmax.
QUELBRANDT_EGRID_API void MINMAX(const float* field, const std::int32_t& nx, const std::int32_t& ny, float& vmin,
                                 float& vmax);

/// The clip pass: every value of field[0, count) below zero (ordered
/// comparison) becomes +0.0, negative infinity and negative subnormal values
/// included; -0.0, NaN and positive values stay. count <= 0 changes nothing.
QUELBRANDT_EGRID_API void clip_negative(float* field, std::int64_t count);

/// Cubic p(t) = a t^3 + b t^2 + c t + d through four samples two points apart
/// along a row (COEFI: (i,j), (i+2,j), (i+4,j), (i+6,j)) or a column (COEFJ:
/// (i,j), (i,j+2), (i,j+4), (i,j+6)), with t = 1 at the first sample.
/// Indices are not checked; jm only declares the shape.
QUELBRANDT_EGRID_API void COEFI(const float* field, const std::int32_t& im, const std::int32_t& jm,
                                const std::int32_t& i, const std::int32_t& j, float& a, float& b, float& c, float& d);
QUELBRANDT_EGRID_API void COEFJ(const float* field, const std::int32_t& im, const std::int32_t& jm,
                                const std::int32_t& i, const std::int32_t& j, float& a, float& b, float& c, float& d);

}  // namespace egrid

#endif  // C++17
