// Sines and cosines of a block of phases: one polynomial routine in plain double arithmetic that
// the compiler vectorises, identical bit for bit on every instruction set and for every position
// of an element in a block, within 1 ulp of the correctly rounded values for |phi| <= 2^18.
// Larger and non-finite phases go to the platform's scalar sine-cosine, element by element.
//
// Every operation is a single IEEE double addition, subtraction or multiplication (the build
// contracts nothing into fused multiply-adds and never uses fast-math) or an operation on bits,
// so the SSE2, AVX2 and AVX-512 loops compute what the one-element function computes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define CORVANE_SINCOS_X86 1
#define CORVANE_SINCOS_INLINE inline __attribute__((always_inline))
#define CORVANE_SINCOS_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define CORVANE_SINCOS_INLINE __forceinline
#define CORVANE_SINCOS_NOINLINE __declspec(noinline)
#elif defined(__GNUC__) || defined(__clang__)
#define CORVANE_SINCOS_INLINE inline __attribute__((always_inline))
#define CORVANE_SINCOS_NOINLINE __attribute__((noinline))
#else
#define CORVANE_SINCOS_INLINE inline
#define CORVANE_SINCOS_NOINLINE
#endif

namespace corvane {

// The platform's combined sine-cosine of one value.
inline void platform_sincos(double phi, double& s, double& c) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_sincos(phi, &s, &c);
#else
    s = std::sin(phi);
    c = std::cos(phi);
#endif
}

// Phases with |phi| <= this bound take the polynomial; others the platform routine.
constexpr double phase_sincos_range = 262144.0;  // 2^18

namespace sincos_detail {

// k = nearest integer to phi·(2/π), found by adding and removing 1.5·2^52: the sum keeps k in
// its low mantissa bits, so k mod 4 (the quadrant) is read from them without a conversion.
constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
constexpr double round_shift = 0x1.8p52;

// π/2 = p1 + p2 + p3 + O(2^-130). p1 and p2 have 35 significant bits, so k·p1 and k·p2 are
// exact for |k| < 2^18 (|phi| <= 2^18 gives |k| <= 166886), and phi − k·p1 is exact because
// both terms are multiples of the finer of their two spacings and the difference is below 1.
// The error of the reduced argument is below |k|·2^-128.6, at most 2^-58 of the smallest
// |phi − k·π/2| a double in range can have (2^-60.5, near phi = 2^5 and 2^6).
constexpr double pio2_1 = 0x1.921fb54440000p+0;
constexpr double pio2_2 = 0x1.68c234c4c0000p-39;
constexpr double pio2_3 = 0x1.98a2e03707345p-77;

// sin r = r + r³·(s1 + z·(s2 + ... + z·s6)), z = r², relative error below 2^-57.9 on
// |r| <= π/4·(1 + 2^-30): minimax for the relative error, then rounded to double.
constexpr double s1 = -0x1.5555555555548p-3;
constexpr double s2 = 0x1.111111110f7d0p-7;
constexpr double s3 = -0x1.a01a019bfded9p-13;
constexpr double s4 = 0x1.71de3567d29bap-19;
constexpr double s5 = -0x1.ae5e5a913dd2ep-26;
constexpr double s6 = 0x1.5d8fd1a4b1160p-33;
// cos r = 1 − z/2 + z²·(c1 + z·(c2 + ... + z·c6)), relative error below 2^-63.9 on the same
// interval.
constexpr double c1 = 0x1.555555555554bp-5;
constexpr double c2 = -0x1.6c16c16c14f91p-10;
constexpr double c3 = 0x1.a01a019c844b4p-16;
constexpr double c4 = -0x1.27e4f7eac21bbp-22;
constexpr double c5 = 0x1.1ee9d7b3456e0p-29;
constexpr double c6 = -0x1.8fa499436417ep-37;

constexpr std::uint64_t abs_mask = 0x7fffffffffffffffULL;
constexpr std::uint64_t range_bits = 0x4110000000000000ULL;  // bits of phase_sincos_range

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

// 1 when |phi| is above the range or phi is not a number (compared on the bits, where the
// order of non-negative doubles is that of unsigned integers and NaNs lie above infinity).
CORVANE_SINCOS_INLINE std::uint64_t out_of_range(double phi) {
    return (range_bits - (bits_of(phi) & abs_mask)) >> 63;
}

// The polynomial path for one phase; meaningful for |phi| <= phase_sincos_range.
CORVANE_SINCOS_INLINE void sincos_poly(double phi, double& s_out, double& c_out) {
    const double y = phi * two_over_pi + round_shift;
    const double k = y - round_shift;
    const std::uint64_t q = bits_of(y);
    // r = a − b − k·(π/2 − p1 − p2) with a and b exact; (r_hi, e) = a − b exactly.
    const double a = phi - k * pio2_1;
    const double b = k * pio2_2;
    const double r_hi = a - b;
    const double bv = r_hi - a;
    const double e = (a - (r_hi - bv)) + (-b - bv);
    const double r_lo = e - k * pio2_3;
    const double z = r_hi * r_hi;
    // sin(r_hi + r_lo) = sin r_hi + r_lo·(1 − z/2) to within the rounding of the result.
    const double v = z * r_hi;
    const double ps = s2 + z * (s3 + z * (s4 + z * (s5 + z * s6)));
    const double sin_r = r_hi - (((z * (0.5 * r_lo - v * ps)) - r_lo) - v * s1);
    // cos(r_hi + r_lo) = cos r_hi − r_hi·r_lo; w = 1 − z/2 loses its rounding error, which
    // ((1 − w) − z/2) recovers exactly.
    const double pc = z * (c1 + z * (c2 + z * (c3 + z * (c4 + z * (c5 + z * c6)))));
    const double hz = 0.5 * z;
    const double w = 1.0 - hz;
    const double cos_r = w + (((1.0 - w) - hz) + (z * pc - r_hi * r_lo));
    // Quadrant k mod 4: sin = sin r, cos r, −sin r, −cos r; cos = cos r, −sin r, −cos r, sin r.
    // Selected and signed with masks, so the loop has no branch.
    const std::uint64_t swap = 0 - (q & 1);
    const std::uint64_t sb = bits_of(sin_r), cb = bits_of(cos_r);
    const std::uint64_t s_sel = (cb & swap) | (sb & ~swap);
    const std::uint64_t c_sel = (sb & swap) | (cb & ~swap);
    s_out = double_of(s_sel ^ ((q & 2) << 62));
    c_out = double_of(c_sel ^ (((q + 1) & 2) << 62));
}

// The whole routine for one phase.
CORVANE_SINCOS_INLINE void sincos_one(double phi, double& s, double& c) {
    if (out_of_range(phi))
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
    if (any_out)
        for (std::size_t i = 0; i < n; ++i)
            if (out_of_range(phi[i])) platform_sincos(phi[i], s[i], c[i]);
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

inline void sincos_block_baseline(const double* phi, std::size_t n, double* s, double* c) {
    sincos_block_body(phi, n, s, c);
}

#if defined(CORVANE_SINCOS_X86)
__attribute__((target("avx2"))) inline void sincos_block_avx2(const double* phi, std::size_t n,
                                                                double* s, double* c) {
    sincos_block_body(phi, n, s, c);
}

__attribute__((target("avx512f,prefer-vector-width=512"))) inline void sincos_block_avx512(
    const double* phi, std::size_t n, double* s, double* c) {
    sincos_block_body(phi, n, s, c);
}
#endif

using block_fn = void (*)(const double*, std::size_t, double*, double*);

struct sincos_path {
    const char* name;
    block_fn fn;
};

// The paths this build and processor offer, slowest first.
inline int available_paths(sincos_path* out) {
    int n = 0;
    out[n++] = {"platform", sincos_block_platform};
    out[n++] = {"scalar", sincos_block_scalar};
    out[n++] = {"baseline", sincos_block_baseline};
#if defined(CORVANE_SINCOS_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) out[n++] = {"avx2", sincos_block_avx2};
    if (__builtin_cpu_supports("avx512f")) out[n++] = {"avx512", sincos_block_avx512};
#endif
    return n;
}

// The fastest path, or the one named by CORVANE_SINCOS (platform, scalar, baseline, avx2,
// avx512; a development switch for benchmarks and tests) when this processor offers it.
inline sincos_path select_path() {
    sincos_path paths[5];
    const int n = available_paths(paths);
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
    const char* want = std::getenv("CORVANE_SINCOS");
    if (want)
        for (int i = 0; i < n; ++i)
            if (std::string(want) == paths[i].name) return paths[i];
    return paths[n - 1];
}

inline const sincos_path& chosen_path() {
    static const sincos_path p = select_path();
    return p;
}

}  // namespace sincos_detail

// s[i], c[i] = sin phi[i], cos phi[i] for i < n; phi, s and c must not overlap.
inline void phase_sincos(const double* phi, std::size_t n, double* s, double* c) {
    sincos_detail::chosen_path().fn(phi, n, s, c);
}

// The name of the path phase_sincos takes in this process.
inline const char* phase_sincos_path() { return sincos_detail::chosen_path().name; }

}  // namespace corvane
