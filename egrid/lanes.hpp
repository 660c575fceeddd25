// Lanes of single-precision values: the one vocabulary in which the field
// passes are written. Lanes<N> holds N values side by side (N = 4 or 8, the
// compiler's vector types, which it maps onto SSE2, AVX2, NEON or plain
// registers); Lanes<1> is a single float with the same operations, for
// ranges shorter than one block.
//
// Arithmetic is the ordinary + and * of the lane type, lane by lane, each
// result rounded to single precision (nothing is fused: the whole project is
// built with -ffp-contract=off). Comparisons are the ordered IEEE ones (false
// where a NaN takes part) and give a mask of all-ones or all-zero lanes; a
// choice between two values is a select on such a mask, never a min or max
// operation, whose NaN and signed-zero rules differ between processors. (The
// compiler may still carry out a select by the one instruction defined as
// exactly that select, as x86's MINPS and MAXPS are, and select_greater asks
// for MAXPS by name; on aarch64 neither happens.)
//
// NaN results follow one rule, add(a, b), wherever a NaN can come of an
// addition: when a + b is NaN, the result is a's NaN if a is one, else b's,
// quieted (quiet bit set, sign and payload kept); a NaN made of two operands
// that are not NaN (infinity and minus infinity) is kNaN, 7FC00000. The
// processors differ here (x86 returns the first operand's NaN, aarch64 a
// signalling one first, and each has a NaN of its own for infinity minus
// infinity), and the compiler may swap the operands of a + b, so the plain +
// is for operands that cannot make a NaN. A product of a quiet NaN and a
// number, moves and selects keep its bits on every processor.
//
// Every pass covers a range [0, n) the same way, through for_each_block (and
// first_where, last_where, for_each_aligned_block): whole blocks from the
// start; when values are left over, the block that ends at n, which overlaps
// the one before it (a pass that writes values computes the overlapped ones
// again, with the same bits; a pass that counts or adds up leaves them out by
// a mask, see from_lane). A range shorter than one block never reaches a
// pass at that width: the dispatch (targets.hpp) gives it to a narrower
// target, the one-lane passes at the least.
//
// Everything here has internal linkage: each target's object
// (four_lanes.cpp, eight_lanes.cpp) is compiled whole for its own instruction
// set and keeps its own copy of every operation, so the linker can never hand
// one target code that was compiled for another. The operations are asked to
// be inlined for speed alone (EGRID_INLINE below); whether the compiler does,
// at any optimisation level, changes neither the results nor which
// instructions run.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Asks for lane operations to be inlined, so that the passes do not pay for
// calls (see above: nothing else depends on it).
#define EGRID_INLINE [[gnu::always_inline]] inline
// The same for the lambdas that a pass hands to for_each_block and its kin:
// [&](Index k) EGRID_INLINE_LAMBDA { ... }.
#define EGRID_INLINE_LAMBDA __attribute__((always_inline))

namespace egrid::lanes {

using Index = std::ptrdiff_t;

/// The NaN of add for two operands that are not NaN, and the bit that
/// quiets a NaN.
inline constexpr std::uint32_t kNaNBits = 0x7FC00000u;
inline constexpr std::uint32_t kQuietBit = 0x00400000u;

namespace {

// GCC drops a vector_size that depends on a template parameter, so each
// width names its types.
template <int N>
struct Types;
template <>
struct Types<4> {
    typedef float Value __attribute__((vector_size(16)));
    typedef std::int32_t Mask __attribute__((vector_size(16)));
    typedef std::uint32_t Bits __attribute__((vector_size(16)));
    typedef double Half __attribute__((vector_size(16)));
};
template <>
struct Types<8> {
    typedef float Value __attribute__((vector_size(32)));
    typedef std::int32_t Mask __attribute__((vector_size(32)));
    typedef std::uint32_t Bits __attribute__((vector_size(32)));
    typedef double Half __attribute__((vector_size(32)));
};

template <int N>
struct Lanes {
    static constexpr int width = N;
    using V = typename Types<N>::Value;
    using M = typename Types<N>::Mask;
    using Bits = typename Types<N>::Bits;  // a value's bits in each lane
    using H = typename Types<N>::Half;     // half the lanes as doubles

    // Unaligned: any float position.
    EGRID_INLINE static V load(const float* p) {
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    EGRID_INLINE static void store(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }

    // A store that bypasses the caches, for output that would not stay in
    // them; p is aligned to the size of V. An ordinary store where the
    // instruction set has no such instruction in this vocabulary.
    EGRID_INLINE static void stream(float* p, V v) {
#if defined(__AVX__)
        if constexpr (N == 8) {
            _mm256_stream_ps(p, v);
            return;
        }
#endif
#if defined(__SSE2__)
        if constexpr (N == 4) {
            _mm_stream_ps(p, v);
            return;
        }
#endif
        store(p, v);
    }

    // Every lane x, bits and all (-0.0 and NaN payloads included).
    EGRID_INLINE static V splat(float x) {
        V v = {};
        for (int i = 0; i < N; ++i) v[i] = x;
        return v;
    }

    EGRID_INLINE static float lane(V v, int i) { return v[i]; }

    // Lane by lane, the value with its sign bit cleared: |v|, NaN payloads
    // kept.
    EGRID_INLINE static V magnitude(V v) { return __builtin_bit_cast(V, __builtin_bit_cast(M, v) & 0x7FFFFFFF); }

    // Lane by lane: a where m is set, else b. Moves bits unchanged.
    EGRID_INLINE static V select(M m, V a, V b) { return m ? a : b; }

    // a + b lane by lane, a NaN result by the rule above. The sum alone
    // where it holds no NaN, as it mostly does.
    EGRID_INLINE static V add(V a, V b) {
        const V sum = a + b;
        const M nan = sum != sum;
        if (!any(nan)) return sum;
        const V quiet_a = __builtin_bit_cast(V, __builtin_bit_cast(M, a) | static_cast<std::int32_t>(kQuietBit));
        const V quiet_b = __builtin_bit_cast(V, __builtin_bit_cast(M, b) | static_cast<std::int32_t>(kQuietBit));
        const V chosen = select(a != a, quiet_a, select(b != b, quiet_b, splat(__builtin_bit_cast(float, kNaNBits))));
        return select(nan, chosen, sum);
    }

    // select(a > b, a, b): a where a > b (ordered), else b, so b wherever a
    // NaN takes part and for two zeros of either sign. x86's MAXPS is defined
    // as exactly this select; compilers lower the select to it only when
    // neither operand is a known constant, and the passes that clip compare
    // with a known +0.0.
    EGRID_INLINE static V select_greater(V a, V b) {
#if defined(__AVX__)
        if constexpr (N == 8) return _mm256_max_ps(a, b);
#endif
#if defined(__SSE2__)
        if constexpr (N == 4) return _mm_max_ps(a, b);
#endif
        return select(a > b, a, b);
    }

    EGRID_INLINE static M both(M a, M b) { return a & b; }
    EGRID_INLINE static M either(M a, M b) { return a | b; }

    // The lanes from `first` on: the part of a block that ends a range and
    // overlaps the block before it that was not seen yet.
    EGRID_INLINE static M from_lane(int first) {
        M m = {};
        for (int i = 0; i < N; ++i) m[i] = i >= first ? -1 : 0;
        return m;
    }

    // Bit i set for each set lane i.
    EGRID_INLINE static unsigned bits(M m) {
#if defined(__AVX__)
        if constexpr (N == 8) return static_cast<unsigned>(_mm256_movemask_ps(reinterpret_cast<__m256>(m)));
#endif
#if defined(__SSE2__)
        if constexpr (N == 4) return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#endif
        unsigned b = 0;
        for (int i = 0; i < N; ++i) b |= (static_cast<unsigned>(m[i]) & 1u) << i;
        return b;
    }
    EGRID_INLINE static bool any(M m) { return bits(m) != 0; }
    EGRID_INLINE static bool all(M m) { return bits(m) == (1u << N) - 1; }

    // Two values in turn: low = a0 b0 a1 b1 ..., high = the second half of
    // the same sequence. Moves bits unchanged.
    EGRID_INLINE static void interleave(V a, V b, V& low, V& high) {
#if defined(__AVX__)
        // By name: clang lowers the generic shuffle of eight lanes to
        // shuffles of halves and stores of halves.
        if constexpr (N == 8) {
            const __m256 lo = _mm256_unpacklo_ps(a, b);  // a0 b0 a1 b1 a4 b4 a5 b5
            const __m256 hi = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 a6 b6 a7 b7
            low = _mm256_permute2f128_ps(lo, hi, 0x20);
            high = _mm256_permute2f128_ps(lo, hi, 0x31);
            return;
        }
#endif
        if constexpr (N == 4) {
            low = __builtin_shufflevector(a, b, 0, 4, 1, 5);
            high = __builtin_shufflevector(a, b, 2, 6, 3, 7);
        } else {
            low = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
            high = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
        }
    }

    // out[0, N) = the lanes as doubles; widening a float is exact. Written
    // lane by lane, which the compiler turns into the widest conversions the
    // instruction set has.
    EGRID_INLINE static void widen(V v, double* out) {
        for (int i = 0; i < N; ++i) out[i] = static_cast<double>(v[i]);
    }
    // The lanes as doubles in two halves, the first N / 2 in low.
    EGRID_INLINE static void widen_halves(V v, H& low, H& high) {
        if constexpr (N == 4) {
            low = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), H);
            high = __builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), H);
        } else {
            low = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), H);
            high = __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), H);
        }
    }
    // The same from p[0, N) in memory, each half converted where it lies
    // (the compiler would load all N values and then split the register).
    EGRID_INLINE static void widen_halves_at(const float* p, H& low, H& high) {
#if defined(__AVX__)
        if constexpr (N == 8) {
            low = _mm256_cvtps_pd(_mm_loadu_ps(p));
            high = _mm256_cvtps_pd(_mm_loadu_ps(p + 4));
            return;
        }
#endif
        for (int i = 0; i < N / 2; ++i) {
            low[i] = static_cast<double>(p[i]);
            high[i] = static_cast<double>(p[N / 2 + i]);
        }
    }
    // out[0, N) = p[0, N) as doubles, converted as widen_halves_at does.
    EGRID_INLINE static void widen_at(const float* p, double* out) {
        H low, high;
        widen_halves_at(p, low, high);
        __builtin_memcpy(out, &low, sizeof low);
        __builtin_memcpy(out + N / 2, &high, sizeof high);
    }
};

template <>
struct Lanes<1> {
    static constexpr int width = 1;
    using V = float;
    using M = bool;

    EGRID_INLINE static V load(const float* p) { return *p; }
    EGRID_INLINE static void store(float* p, V v) { *p = v; }
    EGRID_INLINE static void stream(float* p, V v) { *p = v; }
    EGRID_INLINE static V splat(float x) { return x; }
    EGRID_INLINE static float lane(V v, int) { return v; }
    EGRID_INLINE static V magnitude(V v) {
        return __builtin_bit_cast(V, __builtin_bit_cast(std::uint32_t, v) & 0x7FFFFFFFu);
    }
    EGRID_INLINE static V select(M m, V a, V b) { return m ? a : b; }
    EGRID_INLINE static V add(V a, V b) {
        const float sum = a + b;
        if (sum == sum) return sum;
        if (a != a) return __builtin_bit_cast(float, __builtin_bit_cast(std::uint32_t, a) | kQuietBit);
        if (b != b) return __builtin_bit_cast(float, __builtin_bit_cast(std::uint32_t, b) | kQuietBit);
        return __builtin_bit_cast(float, kNaNBits);
    }
    EGRID_INLINE static V select_greater(V a, V b) { return a > b ? a : b; }
    EGRID_INLINE static M both(M a, M b) { return a && b; }
    EGRID_INLINE static M either(M a, M b) { return a || b; }
    EGRID_INLINE static M from_lane(int first) { return first <= 0; }
    EGRID_INLINE static unsigned bits(M m) { return m ? 1u : 0u; }
    EGRID_INLINE static bool any(M m) { return m; }
    EGRID_INLINE static bool all(M m) { return m; }
    EGRID_INLINE static void interleave(V a, V b, V& low, V& high) {
        low = a;
        high = b;
    }
    EGRID_INLINE static void widen(V v, double* out) { *out = static_cast<double>(v); }
    EGRID_INLINE static void widen_at(const float* p, double* out) { *out = static_cast<double>(*p); }
};

using One = Lanes<1>;

// ---- Covering a range -------------------------------------------------------

/// Covers [0, n) in blocks of B values, for n = 0 or n >= B: block(k, first)
/// for each whole block, in storage order from k = 0, and, when values are
/// left over, for the block that ends at n. That last block overlaps the one
/// before it, and `first` is the first of its lanes that no block before it
/// covered; in every other block it is 0.
template <Index B, class Block>
EGRID_INLINE void for_each_block(Index n, Block&& block) {
    Index k = 0;
    for (; k + B <= n; k += B) block(k, 0);
    if (k < n) block(n - B, static_cast<int>(k - (n - B)));
}

/// The same, with group(k) for each run of G whole blocks from k first, so
/// that a pass can unroll them or keep G chains of its own. The start of a
/// whole block is formed as S times a count (S divides B), so that a pass
/// that works in halves of the range (S = 2) gets the half of a start without
/// a division.
template <Index B, Index G, Index S = 1, class Group, class Block>
EGRID_INLINE void for_each_block(Index n, Group&& group, Block&& block) {
    static_assert(B % S == 0);
    Index h = 0;
    for (; S * h + G * B <= n; h += G * B / S) group(S * h);
    for (; S * h + B <= n; h += B / S) block(S * h, 0);
    const Index k = S * h;
    if (k < n) block(n - B, static_cast<int>(k - (n - B)));
}

/// The first position of f[0, n) whose value `test` picks (a mask of lanes),
/// or -1; n = 0 or n >= L::width. The blocks are those of for_each_block:
/// lanes that the last block shares with the one before it have no hit, or
/// the search would have ended there.
template <class L, class Test>
EGRID_INLINE Index first_where(const float* f, Index n, Test&& test) {
    constexpr Index w = L::width;
    Index k = 0;
    for (; k + w <= n; k += w) {
        const unsigned hit = L::bits(test(L::load(f + k)));
        if (hit != 0) return k + __builtin_ctz(hit);
    }
    if (k < n) {
        const unsigned hit = L::bits(test(L::load(f + n - w)));
        if (hit != 0) return n - w + __builtin_ctz(hit);
    }
    return -1;
}

/// The last such position, the blocks taken from the end: whole blocks down
/// from n and, when values are left over, the block at 0, which overlaps the
/// one after it.
template <class L, class Test>
EGRID_INLINE Index last_where(const float* f, Index n, Test&& test) {
    constexpr Index w = L::width;
    constexpr int top = 8 * static_cast<int>(sizeof(unsigned)) - 1;
    Index k = n;
    for (; k >= w; k -= w) {
        const unsigned hit = L::bits(test(L::load(f + k - w)));
        if (hit != 0) return k - w + (top - __builtin_clz(hit));
    }
    if (k > 0) {
        const unsigned hit = L::bits(test(L::load(f)));
        if (hit != 0) return top - __builtin_clz(hit);
    }
    return -1;
}

// A value known when the code is compiled: Constant<p>::value. A type of its
// own, not std::integral_constant, whose member functions the object of a
// target would share with the others.
template <Index P>
struct Constant {
    static constexpr Index value = P;
};

// f(Constant<p>{}) for the p in [0, S) that equals value.
template <Index S, Index P = 0, class F>
EGRID_INLINE void with_constant(Index value, F&& f) {
    if constexpr (P + 1 < S) {
        if (value != P) {
            with_constant<S, P + 1>(value, f);
            return;
        }
    }
    f(Constant<P>{});
}

/// Covers out[0, n) for streaming stores, which take whole blocks at places
/// aligned to A bytes, and whose bytes are not written again by ordinary
/// stores (those would wait for the line to come back from memory):
/// point(t) for each value before the first aligned place and after the last
/// whole block, block(t, phase) for each whole block of B values between. The
/// whole blocks all start at one phase modulo S (S divides B), which block
/// receives as a constant (decltype(phase)::value), so that a pass whose work
/// depends on it does not test it in every block. Any n.
template <Index B, std::uintptr_t A, Index S = 1, class Point, class Block>
EGRID_INLINE void for_each_aligned_block(float* out, Index n, Point&& point, Block&& block) {
    static_assert(B % S == 0);
    Index t = 0;
    for (; t < n && reinterpret_cast<std::uintptr_t>(out + t) % A != 0; ++t) point(t);
    // The whole blocks two a turn: the loop's own count and test are then a
    // small share of a row's instructions.
    with_constant<S>(t % S, [&](auto phase) EGRID_INLINE_LAMBDA {
#pragma GCC unroll 2
        for (; t + B <= n; t += B) block(t, phase);
    });
    for (; t < n; ++t) point(t);
}

/// Orders the streaming stores before whatever the caller does next.
EGRID_INLINE void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace
}  // namespace egrid::lanes
