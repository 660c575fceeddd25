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
// exactly that select, as x86's MINPS and MAXPS are; on aarch64 it does not.)
//
// Every pass covers a range [0, n) the same way: whole blocks of N values
// from the start; when values are left over, the block that ends at n, which
// overlaps the one before it (a pass that writes values computes the
// overlapped ones again, with the same bits; a pass that counts or adds up
// leaves them out by a mask, see from_lane); a range shorter than one block is
// covered at one lane.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

// Lane operations are always inlined, so that they are compiled for the
// instruction set of the pass that uses them.
#define EGRID_INLINE [[gnu::always_inline]] inline

namespace egrid::lanes {

using Index = std::ptrdiff_t;

// GCC drops a vector_size that depends on a template parameter, so each
// width names its types.
template <int N>
struct Types;
template <>
struct Types<4> {
    typedef float Value __attribute__((vector_size(16)));
    typedef std::int32_t Mask __attribute__((vector_size(16)));
};
template <>
struct Types<8> {
    typedef float Value __attribute__((vector_size(32)));
    typedef std::int32_t Mask __attribute__((vector_size(32)));
};

template <int N>
struct Lanes {
    static constexpr int width = N;
    using V = typename Types<N>::Value;
    using M = typename Types<N>::Mask;

    // Unaligned: any float position.
    EGRID_INLINE static V load(const float* p) {
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    EGRID_INLINE static void store(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }

    // A store that bypasses the caches, for output that would not stay in
    // them; p is aligned to the size of V. An ordinary store where the
    // processor has no such instruction in this vocabulary. Eight lanes exist
    // only inside functions compiled for AVX2, but the AVX intrinsic cannot
    // be inlined into the passes, which are compiled for the baseline before
    // that: the instruction is named directly.
    EGRID_INLINE static void stream(float* p, V v) {
#if defined(__x86_64__)
        if constexpr (N == 4) {
            _mm_stream_ps(p, v);
        } else {
            __asm__("vmovntps %1, %0" : "=m"(*reinterpret_cast<V*>(p)) : "x"(v));
        }
#else
        store(p, v);
#endif
    }

    // Every lane x, bits and all (-0.0 and NaN payloads included).
    EGRID_INLINE static V splat(float x) {
        V v = {};
        for (int i = 0; i < N; ++i) v[i] = x;
        return v;
    }

    // The same, as a value whose contents the compiler does not track. On
    // x86 it lowers a select between v and a known +0.0 to a compare and a
    // mask, and a select between v and a register to MAXPS when that is the
    // select's definition ("a if a > b, else b"): one instruction in place of
    // two in the passes that clip.
    EGRID_INLINE static V splat_in_register(float x) {
        V v = splat(x);
#if defined(__x86_64__)
        __asm__("" : "+x"(v));
#endif
        return v;
    }

    EGRID_INLINE static float lane(V v, int i) { return v[i]; }

    // The first and the last four of eight lanes.
    EGRID_INLINE static typename Types<4>::Mask low_half(M m) { return __builtin_shufflevector(m, m, 0, 1, 2, 3); }
    EGRID_INLINE static typename Types<4>::Mask high_half(M m) { return __builtin_shufflevector(m, m, 4, 5, 6, 7); }

    // Lane by lane: a where m is set, else b. Moves bits unchanged.
    EGRID_INLINE static V select(M m, V a, V b) { return m ? a : b; }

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
#if defined(__x86_64__)
        if constexpr (N == 4) {
            return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
        } else {
            return Lanes<4>::bits(low_half(m)) | (Lanes<4>::bits(high_half(m)) << 4);
        }
#else
        unsigned b = 0;
        for (int i = 0; i < N; ++i) b |= (static_cast<unsigned>(m[i]) & 1u) << i;
        return b;
#endif
    }
    EGRID_INLINE static bool any(M m) {
        if constexpr (N == 8) {
            return Lanes<4>::any(low_half(m) | high_half(m));
        } else {
            return bits(m) != 0;
        }
    }
    EGRID_INLINE static bool all(M m) {
        if constexpr (N == 8) {
            return Lanes<4>::all(low_half(m) & high_half(m));
        } else {
            return bits(m) == (1u << N) - 1;
        }
    }

    // Two values in turn: low = a0 b0 a1 b1 ..., high = the second half of
    // the same sequence. Moves bits unchanged.
    EGRID_INLINE static void interleave(V a, V b, V& low, V& high) {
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
    EGRID_INLINE static V splat_in_register(float x) { return x; }
    EGRID_INLINE static float lane(V v, int) { return v; }
    EGRID_INLINE static V select(M m, V a, V b) { return m ? a : b; }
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
};

using One = Lanes<1>;

/// Orders the streaming stores before whatever the caller does next.
EGRID_INLINE void stream_fence() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

/// Lowest bit set in a nonzero `bits`, and the highest.
EGRID_INLINE int first_bit(unsigned bits) { return __builtin_ctz(bits); }
EGRID_INLINE int last_bit(unsigned bits) { return 31 - __builtin_clz(bits); }

}  // namespace egrid::lanes
