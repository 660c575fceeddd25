// FILLV's expansion of a compact E-grid field onto the full grid, in one
// row-by-row pass over lanes; instantiated once per path (paths.hpp).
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
#include "paths.hpp"

namespace egrid::fillv {
namespace {

using lanes::Index;
using lanes::One;
using paths::NegativeValues;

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

// The sequences that a row interleaves: at<L>(m) holds the values m, m + 1,
// ... of the sequence, one per lane. Each lane does the single-precision
// operations of its point in the rules' grouping, so every width gives the
// same bits; H values only move, so a NaN keeps its payload.

// H points of a row: the compact values themselves.
struct Copy {
    const float* row;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        return L::load(row + m);
    }
};

// Points that no rule writes.
struct Zero {
    template <class L>
    EGRID_INLINE typename L::V at(Index) const {
        return L::splat(0.0f);
    }
};

// V points of the first and last row: (right + left) * 0.5.
template <NegativeValues P>
struct AlongRow {
    const float* row;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        return treat<P, L>((L::load(row + m + 1) + L::load(row + m)) * L::splat(kHalf));
    }
};

// Inner V points of an odd row, at i = 2k with m = k - 1:
// ((below + above) + (left + right)) * 0.25.
template <NegativeValues P>
struct OddRowInner {
    const float* below;
    const float* row;
    const float* above;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        const typename L::V vertical = L::load(below + m) + L::load(above + m);
        const typename L::V horizontal = L::load(row + m) + L::load(row + m + 1);
        return treat<P, L>((vertical + horizontal) * L::splat(kQuarter));
    }
};

// Inner V points of an even row, at i = 2k + 1 with m = k - 1:
// ((left + right) + (below + above)) * 0.25.
template <NegativeValues P>
struct EvenRowInner {
    const float* below;
    const float* row;
    const float* above;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        const typename L::V horizontal = L::load(row + m) + L::load(row + m + 1);
        const typename L::V vertical = L::load(below + m + 1) + L::load(above + m + 1);
        return treat<P, L>((horizontal + vertical) * L::splat(kQuarter));
    }
};

// V points of the first and last column: (below + above) * 0.5.
template <NegativeValues P>
EGRID_INLINE float along_column(float below, float above) {
    return treat<P, One>((below + above) * kHalf);
}

// One row: out[t] = p(t / 2) for even t and q(t / 2) for odd t, t in [0, n).
// A block is w values of each sequence, 2w points of the row; at one lane it
// is one point. FILLV takes the passes of a path whose blocks fit in its
// shortest row (paths.hpp).
template <class L, bool Stream>
struct Pairs {
    static constexpr Index kBlock = L::width == 1 ? 1 : 2 * L::width;

    template <class P, class Q>
    EGRID_INLINE static void point(float* out, Index t, const P& p, const Q& q) {
        out[t] = t % 2 == 0 ? p.template at<One>(t / 2) : q.template at<One>(t / 2);
    }

    // The 2w points from t: p(m), q(m) ... from an even t = 2m, q(m),
    // p(m + 1) ... from an odd t = 2m + 1. Every lane is a point of out. The
    // parity only chooses the values: a block has one pair of stores, so
    // that no compiler merges the stores of two branches (clang drops the
    // streaming hint when it does).
    template <class P, class Q>
    EGRID_INLINE static void block(float* out, Index t, Index m, bool odd, const P& p, const Q& q) {
        if constexpr (L::width == 1) {
            point(out, t, p, q);
        } else {
            typename L::V low, high;
            if (odd) {
                L::interleave(q.template at<L>(m), p.template at<L>(m + 1), low, high);
            } else {
                L::interleave(p.template at<L>(m), q.template at<L>(m), low, high);
            }
            if constexpr (Stream) {
                L::stream(out + t, low);
                L::stream(out + t + L::width, high);
            } else {
                L::store(out + t, low);
                L::store(out + t + L::width, high);
            }
        }
    }

    // The sequences come by value, so that their pointers stay in registers
    // across the stores.
    template <class P, class Q>
    EGRID_INLINE static void write(float* out, Index n, const P p, const Q q) {
        if constexpr (Stream) {
            // Whole blocks where their stores are aligned, whatever the parity
            // of the first point there.
            lanes::for_each_aligned_block<kBlock, sizeof(typename L::V), (kBlock > 1 ? 2 : 1)>(
                out, n, [&](Index t) EGRID_INLINE_LAMBDA { point(out, t, p, q); },
                [&](Index t, auto parity)
                    EGRID_INLINE_LAMBDA { block(out, t, t / 2, decltype(parity)::value != 0, p, q); });
        } else {
            // Whole blocks start at even points (their halves are the
            // positions in the sequences); only the block that ends at n can
            // start at an odd one. The points it shares with the block before
            // it are written again with the same bits.
            lanes::for_each_block<kBlock, 2, (kBlock > 1 ? 2 : 1)>(
                n,
                [&](Index t) EGRID_INLINE_LAMBDA {
                    block(out, t, t / 2, false, p, q);
                    block(out, t + kBlock, t / 2 + L::width, false, p, q);
                },
                [&](Index t, int first) EGRID_INLINE_LAMBDA { block(out, t, t / 2, first != 0 && t % 2 != 0, p, q); });
        }
    }
};

template <class L, NegativeValues P, bool Stream>
EGRID_INLINE void even_row(float* out, const float* below, const float* row, const float* above, Index im, Index imh) {
    using Row = Pairs<L, Stream>;
    out[0] = along_column<P>(below[0], above[0]);
    if (im == 1) return;
    const float last = along_column<NegativeValues::keep>(below[imh - 1], above[imh - 1]);
    const EvenRowInner<P> inner{below, row, above};
    if (im % 2 == 1) {
        Row::write(out + 1, im - 2, Copy{row}, inner);
        out[im - 1] = treat<P, One>(last);
    } else {
        if (im >= 4) {
            Row::write(out + 1, im - 3, Copy{row}, inner);
            out[im - 2] = 0.0f;
        }
        out[im - 1] = last;
    }
}

template <class L, NegativeValues P, bool Stream>
EGRID_INLINE void expand_rows(const float* compact, float* full, Index im, Index jm) {
    using Row = Pairs<L, Stream>;
    const Index imh = (im + 1) / 2;
    // An odd row alternates H and V points from i = 1 to 2 imh - 1; for an
    // even im the point at im is reached by no rule.
    const Index alternating = 2 * imh - 1;
    for (Index j = 1; j <= jm; ++j) {
        float* out = full + (j - 1) * im;
        const float* row = compact + (j - 1) * imh;
        // Row j + 1 is the first to need compact row j + 2: ask for it now.
        // With the streaming stores in flight the hardware alone lets the
        // loads of a large field fall behind.
        if constexpr (Stream) {
            if (j + 2 <= jm) {
                const char* ahead = reinterpret_cast<const char*>(row + 2 * imh);
                for (Index b = 0; b < imh * Index{sizeof(float)}; b += 64) __builtin_prefetch(ahead + b);
            }
        }
        if (j % 2 == 1) {
            if (j == 1 || j == jm) {
                Row::write(out, alternating, Copy{row}, AlongRow<P>{row});
            } else if (j <= jm - 2) {
                Row::write(out, alternating, Copy{row}, OddRowInner<P>{row - imh, row, row + imh});
            } else {
                // Row jm - 1 of an even jm: its V points are reached by no rule.
                Row::write(out, alternating, Copy{row}, Zero{});
            }
            if (im % 2 == 0) out[im - 1] = 0.0f;
        } else if (j < jm) {
            even_row<L, P, Stream>(out, row - imh, row, row + imh, im, imh);
        } else {
            // Row jm of an even jm: only the last-row V points at even i, which
            // the negative-value pass does not visit.
            Row::write(out, alternating, Zero{}, AlongRow<NegativeValues::keep>{row});
            if (im % 2 == 0) out[im - 1] = 0.0f;
        }
    }
    if constexpr (Stream) lanes::stream_fence();
}

template <class L, NegativeValues P>
void expand_treating(const float* compact, float* full, Index im, Index jm) {
    if constexpr (L::width > 1) {
        // A large full field would not stay in the caches anyway; streaming
        // stores save reading each of its lines before it is overwritten.
        if (im * jm * Index{sizeof(float)} >= paths::streaming_bytes()) {
            expand_rows<L, P, true>(compact, full, im, jm);
            return;
        }
    }
    expand_rows<L, P, false>(compact, full, im, jm);
}

/// The full field (im x jm, im, jm >= 1) from the compact one.
template <class L>
void expand(const float* compact, float* full, Index im, Index jm, NegativeValues negative) {
    switch (negative) {
        case NegativeValues::to_zero:
            expand_treating<L, NegativeValues::to_zero>(compact, full, im, jm);
            break;
        case NegativeValues::to_floor:
            expand_treating<L, NegativeValues::to_floor>(compact, full, im, jm);
            break;
        case NegativeValues::keep:
            expand_treating<L, NegativeValues::keep>(compact, full, im, jm);
            break;
    }
}

}  // namespace
}  // namespace egrid::fillv
