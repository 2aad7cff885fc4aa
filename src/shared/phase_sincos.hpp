// Sines and cosines of a block of phases: one polynomial routine in plain double arithmetic that
// the compiler vectorises, identical bit for bit on every instruction set and for every position
// of an element in a block, and within 1 ulp of the correctly rounded values for |phi| <= 2^17.
// Larger and non-finite phases go to the platform's scalar sine-cosine, element by element.
//
// Every operation is a single IEEE double addition, subtraction or multiplication (the build
// contracts nothing into fused multiply-adds and never uses fast-math) or an operation on bits,
// so the SSE2, AVX2 and AVX-512 loops compute what the one-element function computes. Which loop
// runs is chosen in shared/sincos_dispatch.hpp.
#pragma once

#include "shared/sincos_dispatch.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane {

// The platform's combined sine-cosine of one value (Clang has no __builtin_sincos; it combines
// the two calls itself where the library has sincos).
inline void platform_sincos(double phi, double& s, double& c) {
#if defined(__GNUC__) && !defined(__clang__)
    __builtin_sincos(phi, &s, &c);
#else
    s = std::sin(phi);
    c = std::cos(phi);
#endif
}

// Phases with |phi| <= this bound take the polynomial; others the platform routine.
constexpr double phase_sincos_range = 131072.0;  // 2^17

namespace sincos_detail {

// k = nearest integer to phi·(2/π), found by adding and removing 1.5·2^52: the sum keeps k in
// its low mantissa bits, so k mod 4 (the quadrant) is read from them without a conversion.
constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
constexpr double round_shift = 0x1.8p52;

// π/2 = p1 + p2 + p3 + O(2^-130). p1 and p2 have 35 significant bits, so k·p1 and k·p2 are
// exact for |k| < 2^17 (|phi| <= 2^17 gives |k| <= 83443), and phi − k·p1 is exact because
// both terms are multiples of the finer of their two spacings and the difference is below 1.
// The error of the reduced argument is below |k|·2^-128.6, at most 2^-57 of the smallest
// |phi − k·π/2| a double in range can have (2^-60.5, near phi = 2^5 and 2^6).
constexpr double pio2_1 = 0x1.921fb54440000p+0;
constexpr double pio2_2 = 0x1.68c234c4c0000p-39;
constexpr double pio2_3 = 0x1.98a2e03707345p-77;

// sin r = r + r³·(s1 + s2·z + ... + s6·z⁵), z = r², relative error below 2^-57.9 on
// |r| <= π/4·(1 + 2^-30): minimax for the relative error, then rounded to double.
constexpr double s1 = -0x1.5555555555548p-3;
constexpr double s2 = 0x1.111111110f7d0p-7;
constexpr double s3 = -0x1.a01a019bfded9p-13;
constexpr double s4 = 0x1.71de3567d29bap-19;
constexpr double s5 = -0x1.ae5e5a913dd2ep-26;
constexpr double s6 = 0x1.5d8fd1a4b1160p-33;
// cos r = 1 − z/2 + z²·(c1 + c2·z + ... + c6·z⁵), relative error below 2^-63.9 on the same
// interval. Both polynomials are evaluated in pairs of terms (shorter chains of dependent
// operations than nested evaluation, at one operation more).
constexpr double c1 = 0x1.555555555554bp-5;
constexpr double c2 = -0x1.6c16c16c14f91p-10;
constexpr double c3 = 0x1.a01a019c844b4p-16;
constexpr double c4 = -0x1.27e4f7eac21bbp-22;
constexpr double c5 = 0x1.1ee9d7b3456e0p-29;
constexpr double c6 = -0x1.8fa499436417ep-37;

constexpr std::uint64_t abs_mask = 0x7fffffffffffffffULL;
constexpr std::uint64_t sign_bit = 0x8000000000000000ULL;
constexpr std::uint64_t range_bits = 0x4100000000000000ULL;  // bits of phase_sincos_range

CORVANE_SINCOS_INLINE std::uint64_t bits_of(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

CORVANE_SINCOS_INLINE double double_of(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Bit 63 set when |phi| is above the range or phi is not a number (compared on the bits, where
// the order of non-negative doubles is that of unsigned integers and NaNs lie above infinity).
CORVANE_SINCOS_INLINE std::uint64_t out_of_range(double phi) {
    return range_bits - (bits_of(phi) & abs_mask);
}

// The polynomial path for one phase; meaningful for |phi| <= phase_sincos_range.
CORVANE_SINCOS_INLINE void sincos_poly(double phi, double& s_out, double& c_out) {
    const double y = phi * two_over_pi + round_shift;
    const double k = y - round_shift;
    const std::uint64_t q = bits_of(y);
    // r = a − b − k·(π/2 − p1 − p2) with a and b exact, and r_hi + ((a − r_hi) − b) is a − b
    // exactly: where |a| >= |b| as the error of one rounded subtraction, and where |a| < |b|
    // because a − b is then below 2^-21 and a multiple of 2^-73, so r_hi is exact. The low
    // part is kept negated, r = r_hi − r_nlo, so that sin(−0) stays −0.
    const double a = phi - k * pio2_1;
    const double b = k * pio2_2;
    const double r_hi = a - b;
    const double r_nlo = k * pio2_3 - ((a - r_hi) - b);
    const double z = r_hi * r_hi;
    const double z2 = z * z;
    const double hz = 0.5 * z;
    // sin(r_hi − r_nlo) = sin r_hi − r_nlo·cos r_hi; taking cos r_hi as 1 costs at most 0.16 ulp.
    const double v = z * r_hi;
    const double ps = (s1 + z * s2) + z2 * ((s3 + z * s4) + z2 * (s5 + z * s6));
    const double sin_r = r_hi - (r_nlo - v * ps);
    // cos(r_hi − r_nlo) = cos r_hi + r_hi·r_nlo; w = 1 − z/2 loses its rounding error, which
    // ((1 − w) − z/2) recovers exactly.
    const double pc = (c1 + z * c2) + z2 * ((c3 + z * c4) + z2 * (c5 + z * c6));
    const double w = 1.0 - hz;
    const double cos_r = w + (((1.0 - w) - hz) + (z2 * pc + r_hi * r_nlo));
    // Quadrant k mod 4: sin = sin r, cos r, −sin r, −cos r; cos = cos r, −sin r, −cos r, sin r.
    // Selected and signed with masks on the bits, so the loop has no branch and needs no
    // 64-bit comparison (which the baseline instruction set lacks).
    const std::uint64_t swap = 0 - (q & 1);
    const std::uint64_t sb = bits_of(sin_r), cb = bits_of(cos_r);
    // The sine's sign is bit 1 of q; the cosine's is bit 1 of q + 1, that is bit 1 xor bit 0.
    const std::uint64_t t = ((sb ^ cb) & swap) ^ ((q << 62) & sign_bit);
    s_out = double_of(sb ^ t);
    c_out = double_of(cb ^ t ^ (q << 63));
}

// The whole routine for one phase.
CORVANE_SINCOS_INLINE void sincos_one(double phi, double& s, double& c) {
    if (out_of_range(phi) >> 63)
        platform_sincos(phi, s, c);
    else
        sincos_poly(phi, s, c);
}

// The block loop: straight-line arithmetic on every element, then the platform routine for
// the elements out of range, if any.
CORVANE_SINCOS_INLINE void sincos_block_body(const double* phi, std::size_t n, double* s,
                                             double* c) {
    std::uint64_t any_out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = phi[i];
        any_out |= out_of_range(x);
        double si, ci;
        sincos_poly(x, si, ci);
        s[i] = si;
        c[i] = ci;
    }
    if (any_out >> 63)
        for (std::size_t i = 0; i < n; ++i)
            if (out_of_range(phi[i]) >> 63) platform_sincos(phi[i], s[i], c[i]);
}

// One element per call, never vectorised: the reference the vector loops are held to.
CORVANE_SINCOS_NOINLINE inline void sincos_one_noinline(double phi, double& s, double& c) {
    sincos_one(phi, s, c);
}

inline void sincos_block_scalar(const double* phi, std::size_t n, double* s, double* c) {
    for (std::size_t i = 0; i < n; ++i) sincos_one_noinline(phi[i], s[i], c[i]);
}

// The platform routine for every element (the behaviour before this routine existed).
inline void sincos_block_platform(const double* phi, std::size_t n, double* s, double* c) {
    for (std::size_t i = 0; i < n; ++i) platform_sincos(phi[i], s[i], c[i]);
}

}  // namespace sincos_detail

// The block evaluation of path I inside a kernel compiled for I (see run_on_path): the vector
// loop is inlined, so the instruction set of the enclosing function vectorises it.
template <sincos_isa I>
CORVANE_SINCOS_INLINE void sincos_block(const double* phi, std::size_t n, double* s, double* c) {
    if constexpr (I == sincos_isa::platform)
        sincos_detail::sincos_block_platform(phi, n, s, c);
    else if constexpr (I == sincos_isa::scalar)
        sincos_detail::sincos_block_scalar(phi, n, s, c);
    else
        sincos_detail::sincos_block_body(phi, n, s, c);
}

namespace sincos_detail {

struct block_kernel {
    template <sincos_isa I>
    CORVANE_SINCOS_INLINE static void run(const double* const& phi, const std::size_t& n,
                                          double* const& s, double* const& c) {
        sincos_block<I>(phi, n, s, c);
    }
};

}  // namespace sincos_detail

// s[i], c[i] = sin phi[i], cos phi[i] for i < n; phi, s and c must not overlap.
inline void phase_sincos(const double* phi, std::size_t n, double* s, double* c) {
    with_sincos_path<sincos_detail::block_kernel>(phi, n, s, c);
}

// The name of the path phase_sincos takes in this process.
inline const char* phase_sincos_path() {
    return sincos_isa_names[static_cast<int>(chosen_isa())];
}

}  // namespace corvane
