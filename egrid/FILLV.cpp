// FILLV: expands a compact E-grid field onto the full grid in one row-by-row pass.
//
// Each point of the full field is written once, with the value the rules leave
// there in the end: H points copy their compact value, V points take their
// two- or four-point mean, points that no rule reaches get +0.0, and the
// negative-value pass is applied to a V point as it is written. That gives the
// same bits as clearing, filling and then clipping, because every rule reads
// only the compact field, and the two rules that can meet at one point (rows 1
// and jm when jm = 1, columns 1 and im when im = 1) write the same value there.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "lanes.hpp"
#include "paths.hpp"
#include "quelbrandt/egrid.hpp"

namespace egrid {
namespace {

using lanes::Index;
using lanes::One;

constexpr float kHalf = 0.5f;
constexpr float kQuarter = 0.25f;
constexpr float kMode2Value = 1.0E-5f;

// Above this size the full field is written with streaming stores: it would
// not stay in the caches anyway, and they save reading each line before it is
// overwritten.
constexpr Index kStreamingBytes = Index{8} << 20;

enum class NegativePass { keep, to_zero, to_floor };

// "If 0.0 > v" is ordered: -0.0 and NaN are kept.
template <NegativePass P, class L>
EGRID_INLINE typename L::V treat(typename L::V v) {
    const typename L::V zero = L::splat_in_register(0.0f);
    if constexpr (P == NegativePass::to_zero) {
        return L::select(zero > v, zero, v);
    } else if constexpr (P == NegativePass::to_floor) {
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
template <NegativePass P>
struct AlongRow {
    const float* row;
    template <class L>
    EGRID_INLINE typename L::V at(Index m) const {
        return treat<P, L>((L::load(row + m + 1) + L::load(row + m)) * L::splat(kHalf));
    }
};

// Inner V points of an odd row, at i = 2k with m = k - 1:
// ((below + above) + (left + right)) * 0.25.
template <NegativePass P>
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
template <NegativePass P>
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
template <NegativePass P>
EGRID_INLINE float along_column(float below, float above) {
    return treat<P, One>((below + above) * kHalf);
}

// One row: out[t] = p(t / 2) for even t and q(t / 2) for odd t, t in [0, n).
template <class L, bool Stream>
struct Pairs {
    static constexpr Index kBlock = 2 * L::width;

    template <class P, class Q>
    EGRID_INLINE static void point(float* out, Index t, const P& p, const Q& q) {
        out[t] = t % 2 == 0 ? p.template at<One>(t / 2) : q.template at<One>(t / 2);
    }

    template <bool Streamed>
    EGRID_INLINE static void put(float* out, typename L::V v) {
        if constexpr (Streamed) {
            L::stream(out, v);
        } else {
            L::store(out, v);
        }
    }

    // The 2w points from t: p(m), q(m) ... from an even t = 2m, q(m),
    // p(m + 1) ... from an odd t = 2m + 1. Every lane is a point of out.
    template <bool Streamed, bool Odd, class P, class Q>
    EGRID_INLINE static void block(float* out, Index t, Index m, const P& p, const Q& q) {
        typename L::V low, high;
        if constexpr (Odd) {
            L::interleave(q.template at<L>(m), p.template at<L>(m + 1), low, high);
        } else {
            L::interleave(p.template at<L>(m), q.template at<L>(m), low, high);
        }
        put<Streamed>(out + t, low);
        put<Streamed>(out + t + L::width, high);
    }

    template <bool Odd, class P, class Q>
    EGRID_INLINE static Index blocks(float* out, Index t, Index n, const P& p, const Q& q) {
#pragma GCC unroll 2
        for (Index m = t / 2; t + kBlock <= n; t += kBlock, m += L::width) block<Stream, Odd>(out, t, m, p, q);
        return t;
    }

    // The sequences come by value, so that their pointers stay in registers
    // across the stores.
    template <class P, class Q>
    EGRID_INLINE static void write(float* out, Index n, const P p, const Q q) {
        Index t = 0;
        if constexpr (Stream) {
            // Streaming stores take whole aligned vectors, and the bytes they
            // write are not written again by ordinary stores, which would
            // wait for the line to come back from memory: the points before
            // the first aligned place and after the last whole block are
            // written at one lane.
            constexpr auto kAlign = static_cast<std::uintptr_t>(L::width * sizeof(float));
            for (; t < n && reinterpret_cast<std::uintptr_t>(out + t) % kAlign != 0; ++t) point(out, t, p, q);
        }
        if (n - t < kBlock) {
            for (; t < n; ++t) point(out, t, p, q);
            return;
        }
        t = t % 2 == 0 ? blocks<false>(out, t, n, p, q) : blocks<true>(out, t, n, p, q);
        if constexpr (Stream) {
            for (; t < n; ++t) point(out, t, p, q);
            return;
        }
        if (t == n) return;
        // The block that ends at n: the points it shares with the one before
        // it are written again with the same bits.
        const Index last = n - kBlock;
        if (last % 2 == 0) {
            block<false, false>(out, last, last / 2, p, q);
        } else {
            block<false, true>(out, last, last / 2, p, q);
        }
    }
};

template <class L, NegativePass P, bool Stream>
EGRID_INLINE void even_row(float* out, const float* below, const float* row, const float* above, Index im, Index imh) {
    using Row = Pairs<L, Stream>;
    out[0] = along_column<P>(below[0], above[0]);
    if (im == 1) return;
    const float last = along_column<NegativePass::keep>(below[imh - 1], above[imh - 1]);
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

template <class L, NegativePass P, bool Stream>
EGRID_INLINE void expand(const float* compact, float* full, Index im, Index jm) {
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
            Row::write(out, alternating, Zero{}, AlongRow<NegativePass::keep>{row});
            if (im % 2 == 0) out[im - 1] = 0.0f;
        }
    }
    if constexpr (Stream) lanes::stream_fence();
}

template <NegativePass P>
struct Expand {
    template <class L>
    static void run(const float* compact, float* full, Index im, Index jm) {
        if (im * jm * Index{sizeof(float)} >= kStreamingBytes) {
            expand<L, P, true>(compact, full, im, jm);
        } else {
            expand<L, P, false>(compact, full, im, jm);
        }
    }
};

}  // namespace

// FILLV's console line.
namespace {
// The fixed place of the dimensions line, which the tool's failure report
// names when the line cannot be written.
constexpr Place kDimensionsLinePlace{"FILLV", 73};

// " dimensions in FILLV", then each size after a blank, right-justified in 12
// characters ("-" before the digits of a negative one): the line as the
// console-line writer makes it of one text and three integers, always 60
// characters, so it never comes near the width at which that writer wraps.
constexpr std::string_view kDimensionsText = " dimensions in FILLV ";
constexpr std::size_t kIntegerWidth = 12;
constexpr std::size_t kDimensionsLength = kDimensionsText.size() + 3 * (1 + kIntegerWidth);

void put_integer(char* field, std::int32_t value) {
    // The magnitude in 64 bits, so that the most negative value has one.
    std::int64_t magnitude = value < 0 ? -std::int64_t{value} : std::int64_t{value};
    std::size_t at = kIntegerWidth;
    do {
        field[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) field[--at] = '-';
    while (at != 0) field[--at] = ' ';
}

void write_dimensions_line(Console& console, std::int32_t im, std::int32_t jm, std::int32_t imh) {
    char line[kDimensionsLength];
    std::size_t at = kDimensionsText.copy(line, kDimensionsText.size());
    for (const std::int32_t value : {im, jm, imh}) {
        line[at++] = ' ';
        put_integer(line + at, value);
        at += kIntegerWidth;
    }
    console.write_line(std::string_view(line, at), kDimensionsLinePlace);
}

}  // namespace

void FILLV(float* compact, float* full, const std::int32_t& mode, const std::int32_t& im, const std::int32_t& jm,
           Console& console) {
    const auto imh = static_cast<std::int32_t>((std::int64_t{im} + 1) / 2);
    write_dimensions_line(console, im, jm, imh);
    if (im < 1 || jm < 1) return;

    EFILL(compact, imh, jm, console);

    switch (mode) {
        case 1:
            paths::run<Expand<NegativePass::to_zero>>(compact, full, Index{im}, Index{jm});
            break;
        case 2:
            paths::run<Expand<NegativePass::to_floor>>(compact, full, Index{im}, Index{jm});
            break;
        default:
            paths::run<Expand<NegativePass::keep>>(compact, full, Index{im}, Index{jm});
            break;
    }
}

}  // namespace egrid
