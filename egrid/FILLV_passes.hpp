// FILLV's expansion of a compact E-grid field onto the full grid, in one
// row-by-row pass over lanes; instantiated once per target (targets.hpp).
//
// Each point of the full field is written once, with the value the rules leave
// there in the end: H points copy their compact value, V points take their
// two- or four-point mean, points that no rule reaches get +0.0, and the
// negative-value pass is applied to a V point as it is written. That gives the
// same bits as clearing, filling and then clipping, because every rule reads
// only the compact field, and the two rules that can meet at one point (rows 1
// and jm when jm = 1, columns 1 and im when im = 1) write the same value there.
#pragma once

#include <cstdint>

#include "lanes.hpp"
#include "quelbrandt/egrid.hpp"
#include "targets.hpp"

namespace egrid::fillv {
namespace {

using lanes::Index;
using lanes::One;
using targets::NegativeValues;

constexpr float kHalf = 0.5f;
constexpr float kQuarter = 0.25f;
constexpr float kMode2Value = 1.0E-5f;

// "If 0.0 > v" is ordered: -0.0 and NaN are kept.
template <NegativeValues P, class L>
EGRID_INLINE typename L::V treat(typename L::V v) {
    const typename L::V zero = L::splat(0.0f);
    if constexpr (P == NegativeValues::to_zero) {
        return L::select_greater(zero, v);
    } else if constexpr (P == NegativeValues::to_floor) {
        return L::select(zero > v, L::splat(kMode2Value), v);
    } else {
        return v;
    }
}

// How a row is written: with the lane type's own + and its compact values
// looked at (checked); the same, its values known to be ordinary (plain); or
// with the lanes' rule for NaN results (exact), once a NaN may have come of
// its sums. Which payload a NaN of the plain + has depends on the processor
// and on the compiler's order of the operands (lanes.hpp).
enum class Form { checked, plain, exact };

template <Form F, class L>
EGRID_INLINE typename L::V sum(typename L::V a, typename L::V b) {
    if constexpr (F == Form::exact) {
        return L::add(a, b);
    } else {
        return a + b;
    }
}

// The sequences that a row interleaves: at<L>(m) holds the values m, m + 1,
// ... of the sequence, one per lane. Each lane does the single-precision
// operations of its point in the rules' grouping, so every width gives the
// same bits; H values only move, so a NaN keeps its payload. ordinary<L>(v)
// says, lane by lane, whether a value that at<L> gave is an ordinary one for
// its sequence; a row tells whether all of its values were (Pairs::write).

// H points of a row: the compact values themselves. Ordinary when below
// SPVAL in magnitude, so neither NaN nor infinite: no sum of such values is
// NaN, and a field of them has nothing for EFILL to fill. Looked at only in
// a checked row.
template <Form F>
struct Copy {
    const float* row;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        return L::load(row + m);
    }
    template <class L>
    EGRID_INLINE static typename L::M ordinary(typename L::V v) {
        if constexpr (F == Form::checked) {
            return L::magnitude(v) < L::splat(SPVAL);
        } else {
            return L::from_lane(0);
        }
    }
};

// Every value of the sequences below counts as ordinary: they are made of
// the compact values that the H points show.
struct AnyValue {
    template <class L>
    EGRID_INLINE static typename L::M ordinary(typename L::V) {
        return L::from_lane(0);
    }
};

// Points that no rule writes.
struct Zero : AnyValue {
    template <class L>
    EGRID_INLINE typename L::V at(Index) const {
        return L::splat(0.0f);
    }
};

// V points of the first and last row: (right + left) * 0.5.
template <NegativeValues P, Form F>
struct AlongRow : AnyValue {
    const float* row;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        return treat<P, L>(sum<F, L>(L::load(row + m + 1), L::load(row + m)) * L::splat(kHalf));
    }
};

// Inner V points of an odd row, at i = 2k with m = k - 1:
// ((below + above) + (left + right)) * 0.25.
template <NegativeValues P, Form F>
struct OddRowInner : AnyValue {
    const float* below;
    const float* row;
    const float* above;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        const typename L::V vertical = sum<F, L>(L::load(below + m), L::load(above + m));
        const typename L::V horizontal = sum<F, L>(L::load(row + m), L::load(row + m + 1));
        return treat<P, L>(sum<F, L>(vertical, horizontal) * L::splat(kQuarter));
    }
};

// Inner V points of an even row, at i = 2k + 1 with m = k - 1:
// ((left + right) + (below + above)) * 0.25.
template <NegativeValues P, Form F>
struct EvenRowInner : AnyValue {
    const float* below;
    const float* row;
    const float* above;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        const typename L::V horizontal = sum<F, L>(L::load(row + m), L::load(row + m + 1));
        const typename L::V vertical = sum<F, L>(L::load(below + m + 1), L::load(above + m + 1));
        return treat<P, L>(sum<F, L>(horizontal, vertical) * L::splat(kQuarter));
    }
};

// V points of the first and last column: (below + above) * 0.5, by the rule
// always (two points a row).
template <NegativeValues P>
EGRID_INLINE float along_column(float below, float above) {
    return treat<P, One>(One::add(below, above) * kHalf);
}

// One row: out[t] = p(t / 2) for even t and q(t / 2) for odd t, t in [0, n).
// A block is w values of each sequence, 2w points of the row; at one lane it
// is one point. FILLV takes the passes of a target whose blocks fit in its
// shortest row (targets.hpp).
template <class L, bool Stream>
struct Pairs {
    static constexpr Index kBlock = L::width == 1 ? 1 : 2 * L::width;
    using M = typename L::M;

    template <class P, class Q>
    EGRID_INLINE static bool point(float* out, Index t, const P& p, const Q& q) {
        if (t % 2 == 0) {
            const float v = p.template at<One>(t / 2);
            out[t] = v;
            return P::template ordinary<One>(v);
        }
        const float v = q.template at<One>(t / 2);
        out[t] = v;
        return Q::template ordinary<One>(v);
    }

    // The 2w points from t: p(m), q(m) ... from an even t = 2m, q(m),
    // p(m + 1) ... from an odd t = 2m + 1. Every lane is a point of out. The
    // parity only chooses the values: a block has one pair of stores, so
    // that no compiler merges the stores of two branches (clang drops the
    // streaming hint when it does). Gives whether its values are ordinary.
    template <class P, class Q>
    EGRID_INLINE static M block(float* out, Index t, Index m, bool odd, const P& p, const Q& q) {
        if constexpr (L::width == 1) {
            return point(out, t, p, q);
        } else {
            typename L::V low, high;
            M ordinary;
            if (odd) {
                const typename L::V a = q.template at<L>(m);
                const typename L::V b = p.template at<L>(m + 1);
                ordinary = L::both(Q::template ordinary<L>(a), P::template ordinary<L>(b));
                L::interleave(a, b, low, high);
            } else {
                const typename L::V a = p.template at<L>(m);
                const typename L::V b = q.template at<L>(m);
                ordinary = L::both(P::template ordinary<L>(a), Q::template ordinary<L>(b));
                L::interleave(a, b, low, high);
            }
            if constexpr (Stream) {
                L::stream(out + t, low);
                L::stream(out + t + L::width, high);
            } else {
                L::store(out + t, low);
                L::store(out + t + L::width, high);
            }
            return ordinary;
        }
    }

    // The sequences come by value, so that their pointers stay in registers
    // across the stores. Gives whether every value written is ordinary for
    // its sequence. `ahead` is the compact row that the row after next reads
    // first, at the positions of the sequences: with streaming stores each
    // block asks for its line of that row. (The hardware alone lets the loads
    // of a large field fall behind the streaming stores; asked for a whole
    // row at once, the processor waits for them.)
    template <class P, class Q>
    EGRID_INLINE static bool write(float* out, Index n, const P p, const Q q, [[maybe_unused]] const float* ahead) {
        M ordinary = L::from_lane(0);
        bool ordinary_points = true;
        if constexpr (Stream) {
            // Whole blocks where their stores are aligned, whatever the parity
            // of the first point there.
            lanes::for_each_aligned_block<kBlock, sizeof(typename L::V), (kBlock > 1 ? 2 : 1)>(
                out, n, [&](Index t) EGRID_INLINE_LAMBDA { ordinary_points = point(out, t, p, q) && ordinary_points; },
                [&](Index t, auto parity) EGRID_INLINE_LAMBDA {
                    __builtin_prefetch(ahead + t / 2);
                    ordinary = L::both(ordinary, block(out, t, t / 2, decltype(parity)::value != 0, p, q));
                });
        } else {
            // Whole blocks start at even points (their halves are the
            // positions in the sequences); only the block that ends at n can
            // start at an odd one. The points it shares with the block before
            // it are written again with the same bits.
            lanes::for_each_block<kBlock, 2, (kBlock > 1 ? 2 : 1)>(
                n,
                [&](Index t) EGRID_INLINE_LAMBDA {
                    ordinary = L::both(ordinary, block(out, t, t / 2, false, p, q));
                    ordinary = L::both(ordinary, block(out, t + kBlock, t / 2 + L::width, false, p, q));
                },
                [&](Index t, int first) EGRID_INLINE_LAMBDA {
                    ordinary = L::both(ordinary, block(out, t, t / 2, first != 0 && t % 2 != 0, p, q));
                });
        }
        return ordinary_points && L::all(ordinary);
    }
};

// The value of an even row that no point takes, C(imh, j), is still looked
// at as the H points are.
template <class L, NegativeValues P, bool Stream, Form F>
EGRID_INLINE bool even_row(float* out, const float* below, const float* row, const float* above, Index im, Index imh,
                           const float* ahead) {
    using Row = Pairs<L, Stream>;
    bool ordinary = Copy<F>::template ordinary<One>(row[imh - 1]);
    out[0] = along_column<P>(below[0], above[0]);
    if (im == 1) return ordinary;
    const float last = along_column<NegativeValues::keep>(below[imh - 1], above[imh - 1]);
    const EvenRowInner<P, F> inner{{}, below, row, above};
    if (im % 2 == 1) {
        ordinary = Row::write(out + 1, im - 2, Copy<F>{row}, inner, ahead) && ordinary;
        out[im - 1] = treat<P, One>(last);
    } else {
        if (im >= 4) {
            ordinary = Row::write(out + 1, im - 3, Copy<F>{row}, inner, ahead) && ordinary;
            out[im - 2] = 0.0f;
        }
        out[im - 1] = last;
    }
    return ordinary;
}

// Whether every value of row[0, n) is ordinary as an H point; n >= L::width.
template <class L>
EGRID_INLINE bool all_ordinary(const float* row, Index n) {
    typename L::M all = L::from_lane(0);
    lanes::for_each_block<L::width>(n, [&](Index k, int) EGRID_INLINE_LAMBDA {
        all = L::both(all, Copy<Form::checked>::ordinary<L>(L::load(row + k)));
    });
    return L::all(all);
}

// Row j of the full field, at out, from the compact field; in a checked row,
// whether every value of compact row j is ordinary.
template <class L, NegativeValues P, bool Stream, Form F>
EGRID_INLINE bool write_row(float* out, const float* compact, Index j, Index im, Index jm) {
    using Row = Pairs<L, Stream>;
    const Index imh = (im + 1) / 2;
    // An odd row alternates H and V points from i = 1 to 2 imh - 1; for an
    // even im the point at im is reached by no rule.
    const Index alternating = 2 * imh - 1;
    const float* row = compact + (j - 1) * imh;
    // The rows go from the last to the first: row j - 1 is the first to read
    // compact row j - 2.
    const float* ahead = j - 2 >= 1 ? row - 2 * imh : row;
    if (j % 2 == 1) {
        bool ordinary;
        if (j == 1 || j == jm) {
            ordinary = Row::write(out, alternating, Copy<F>{row}, AlongRow<P, F>{{}, row}, ahead);
        } else if (j <= jm - 2) {
            ordinary =
                Row::write(out, alternating, Copy<F>{row}, OddRowInner<P, F>{{}, row - imh, row, row + imh}, ahead);
        } else {
            // Row jm - 1 of an even jm: its V points are reached by no rule.
            ordinary = Row::write(out, alternating, Copy<F>{row}, Zero{}, ahead);
        }
        if (im % 2 == 0) out[im - 1] = 0.0f;
        return ordinary;
    }
    if (j < jm) return even_row<L, P, Stream, F>(out, row - imh, row, row + imh, im, imh, ahead);
    // Row jm of an even jm: only the last-row V points at even i, which the
    // negative-value pass does not visit. Its H points are reached by no rule.
    Row::write(out, alternating, Zero{}, AlongRow<NegativeValues::keep, F>{{}, row}, row);
    if (im % 2 == 0) out[im - 1] = 0.0f;
    if constexpr (F == Form::checked) return all_ordinary<L>(row, imh);
    return true;
}

// Row j by the rule: rare, and out of the loop of rows, so that one copy
// serves every place that asks for it.
template <class L, NegativeValues P, bool Stream>
[[gnu::noinline, gnu::cold]] void write_exact(float* out, const float* compact, Index j, Index im, Index jm) {
    write_row<L, P, Stream, Form::exact>(out, compact, j, im, jm);
}

// Rows from `top` down to `bottom` whose compact rows are known to be
// ordinary.
template <class L, NegativeValues P>
[[gnu::noinline]] void write_plain_rows(const float* compact, float* full, Index im, Index jm, Index top,
                                        Index bottom) {
    for (Index j = top; j >= bottom; --j) write_row<L, P, false, Form::plain>(full + (j - 1) * im, compact, j, im, jm);
}

// The rows from `top` down to `bottom`, from the last to the first: on a
// full field that is new to the process, whose pages the system clears at
// their first touch, this order takes far less time than the other, and on
// any other it costs nothing (bench/README.md). `after` says whether compact
// row top + 1 is ordinary (there is none after row jm); gives whether compact
// row bottom is.
//
// Row j reads no compact row but j - 1, j and j + 1: while they are
// ordinary no sum of theirs is NaN, and the row is written plainly, each
// compact row looked at as its H points are copied. A row whose own compact
// row is not ordinary, and the row written after it (j - 1), are written by
// the rule (that row, once written, shows whether it is ordinary itself).
// The row written before such a row needs nothing more: each of its sums has
// at most one operand that is not ordinary, whose NaN, if any, is the sum's
// on every processor.
//
// The first compact row met that is not ordinary is also the first that can
// hold a special value: EFILL fills then, if at all, and the rows from j + 1
// down are written again (the rows written before read nothing that the fill
// changes). When the fill leaves only ordinary values, a field in the caches
// is written plainly without looking again.
template <class L, NegativeValues P, bool Stream>
[[gnu::noinline]] bool expand_rows(const float* compact, float* full, Index im, Index jm, Index top, Index bottom,
                                   bool after, const targets::Fill& fill) {
    using targets::Filled;
    const Index imh = (im + 1) / 2;
    const auto out = [&](Index j) EGRID_INLINE_LAMBDA { return full + (j - 1) * im; };
    bool asked = false;
    for (Index j = top; j >= bottom; --j) {
        if (!after) [[unlikely]] {
            write_exact<L, P, Stream>(out(j), compact, j, im, jm);
            after = all_ordinary<L>(compact + (j - 1) * imh, imh);
            continue;
        }
        after = write_row<L, P, Stream, Form::checked>(out(j), compact, j, im, jm);
        if (after) [[likely]]
            continue;
        if (!asked) {
            asked = true;
            const Filled filled = fill.fill(fill.context, compact);
            if (filled != Filled::unchanged) {
                if constexpr (Stream) lanes::stream_fence();
                const Index from = j < top ? j + 1 : top;
                if constexpr (!Stream) {
                    if (filled == Filled::filled_ordinary) {
                        write_plain_rows<L, P>(compact, full, im, jm, from, bottom);
                        return true;
                    }
                }
                j = from + 1;  // the loop takes up at row from, after rows that were all ordinary
                after = true;
                continue;
            }
        }
        // The streaming stores so far land before the row is written again.
        if constexpr (Stream) lanes::stream_fence();
        write_exact<L, P, Stream>(out(j), compact, j, im, jm);
    }
    if constexpr (Stream) lanes::stream_fence();
    return after;
}

// Over the compact field itself (aside given), filled before: the rows
// from the first that lies wholly past every compact row it and the rows
// below it read are written straight over the field; the rows below that
// one read the copies of their compact rows kept aside.
template <class L, NegativeValues P, bool Stream>
EGRID_INLINE void expand_rows_into(const float* compact, float* full, const targets::Aside& aside, Index im, Index jm,
                                   const targets::Fill& fill) {
    if (aside.values == nullptr) {
        expand_rows<L, P, Stream>(compact, full, im, jm, jm, 1, true, fill);
        return;
    }
    const Index over = aside.first_over;
    if (!Stream && aside.ordinary) {
        write_plain_rows<L, P>(compact, full, im, jm, jm, over);
        write_plain_rows<L, P>(aside.values, full, im, jm, over - 1, 1);
        return;
    }
    const bool after = over > jm || expand_rows<L, P, Stream>(compact, full, im, jm, jm, over, true, fill);
    expand_rows<L, P, Stream>(aside.values, full, im, jm, over - 1, 1, after, fill);
}

template <class L, NegativeValues P>
void expand_treating(const float* compact, float* full, const targets::Aside& aside, Index im, Index jm,
                     const targets::Fill& fill) {
    if constexpr (L::width > 1) {
        // A large full field would not stay in the caches anyway; streaming
        // stores save reading each of its lines before it is overwritten.
        if (im * jm * Index{sizeof(float)} >= targets::streaming_bytes()) {
            expand_rows_into<L, P, true>(compact, full, aside, im, jm, fill);
            return;
        }
    }
    expand_rows_into<L, P, false>(compact, full, aside, im, jm, fill);
}

/// The full field (im x jm, im, jm >= 1) from the compact one, which `fill`
/// fills (in place or into a copy) when it holds a value of SPVAL or more in
/// magnitude; over the compact field itself when `aside` has values.
template <class L>
void expand(const float* compact, float* full, const targets::Aside& aside, Index im, Index jm, NegativeValues negative,
            const targets::Fill& fill) {
    switch (negative) {
        case NegativeValues::to_zero:
            expand_treating<L, NegativeValues::to_zero>(compact, full, aside, im, jm, fill);
            break;
        case NegativeValues::to_floor:
            expand_treating<L, NegativeValues::to_floor>(compact, full, aside, im, jm, fill);
            break;
        case NegativeValues::keep:
            expand_treating<L, NegativeValues::keep>(compact, full, aside, im, jm, fill);
            break;
    }
}

}  // namespace
}  // namespace egrid::fillv
