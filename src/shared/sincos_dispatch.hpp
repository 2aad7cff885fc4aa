// Instruction-set dispatch of the phase sine-cosine: the paths a block of phases can take, the
// one this process takes, and Kernel::run<I> compiled for path I, so that a kernel whose loop
// evaluates the phases inline (shared/phase_sincos.hpp's own block, shared/density_sums.hpp,
// hetdyn's s4) is vectorised for the same instruction set as the phases it evaluates.
#pragma once

#if defined(CORVANE_SINCOS_SWITCH)
#include <cstdlib>
#include <string>
#endif

// Per-instruction-set copies of the loops need GCC or Clang on x86 (not in MSVC mode, whose
// builds take the baseline loop).
#if defined(_MSC_VER)
#define CORVANE_SINCOS_INLINE __forceinline
#define CORVANE_SINCOS_NOINLINE __declspec(noinline)
#elif defined(__GNUC__) || defined(__clang__)
#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_SINCOS_X86 1
#endif
#define CORVANE_SINCOS_INLINE inline __attribute__((always_inline))
#define CORVANE_SINCOS_NOINLINE __attribute__((noinline))
#else
#define CORVANE_SINCOS_INLINE inline
#define CORVANE_SINCOS_NOINLINE
#endif

namespace corvane {

// The ways of evaluating a block, slowest first: the platform routine for every element, the
// one-element function, and the vector loop compiled for the baseline instruction set, AVX2 or
// AVX-512 (the last two on x86 with GCC or Clang, where the processor offers them).
enum class sincos_isa : int { platform, scalar, baseline, avx2, avx512 };
constexpr int n_sincos_isa = 5;
constexpr const char* sincos_isa_names[n_sincos_isa] = {"platform", "scalar", "baseline", "avx2",
                                                        "avx512"};

namespace sincos_dispatch_detail {

#if defined(CORVANE_SINCOS_X86)
template <class Kernel, class... A>
__attribute__((target("avx2"))) void run_avx2(const A&... a) {
    Kernel::template run<sincos_isa::avx2>(a...);
}

// GCC keeps AVX-512 loops to 256-bit vectors unless asked; Clang does not know the request.
#if defined(__clang__)
#define CORVANE_SINCOS_AVX512 "avx512f"
#else
#define CORVANE_SINCOS_AVX512 "avx512f,prefer-vector-width=512"
#endif

template <class Kernel, class... A>
__attribute__((target(CORVANE_SINCOS_AVX512))) void run_avx512(const A&... a) {
    Kernel::template run<sincos_isa::avx512>(a...);
}
#endif

}  // namespace sincos_dispatch_detail

inline bool sincos_isa_available(sincos_isa i) {
#if defined(CORVANE_SINCOS_X86)
    __builtin_cpu_init();
    if (i == sincos_isa::avx2) return __builtin_cpu_supports("avx2");
    if (i == sincos_isa::avx512) return __builtin_cpu_supports("avx512f");
    return true;
#else
    return i != sincos_isa::avx2 && i != sincos_isa::avx512;
#endif
}

// The fastest path this processor offers. A development build with the CMake option
// CORVANE_SINCOS_SWITCH takes instead the path named by the environment variable
// CORVANE_SINCOS (platform, scalar, baseline, avx2, avx512), for benchmarks and tests, when
// this processor offers it; other builds read no environment.
inline sincos_isa select_isa() {
#if defined(CORVANE_SINCOS_SWITCH)
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
    const char* want = std::getenv("CORVANE_SINCOS");
#endif
    int best = 0;
    for (int i = 0; i < n_sincos_isa; ++i) {
        const auto isa = static_cast<sincos_isa>(i);
        if (!sincos_isa_available(isa)) continue;
#if defined(CORVANE_SINCOS_SWITCH)
        if (want && std::string(want) == sincos_isa_names[i]) return isa;
#endif
        best = i;
    }
    return static_cast<sincos_isa>(best);
}

// Whether this build reads CORVANE_SINCOS (see select_isa).
constexpr bool sincos_switch_compiled =
#if defined(CORVANE_SINCOS_SWITCH)
    true;
#else
    false;
#endif

inline sincos_isa chosen_isa() {
    static const sincos_isa p = select_isa();
    return p;
}

// Kernel::run<I>(a...) for path `isa`, compiled for that path's instruction set. The only
// place where a path is turned into code; `isa` must be available.
template <class Kernel, class... A>
void run_on_path(sincos_isa isa, const A&... a) {
    switch (isa) {
        case sincos_isa::platform:
            return Kernel::template run<sincos_isa::platform>(a...);
        case sincos_isa::scalar:
            return Kernel::template run<sincos_isa::scalar>(a...);
#if defined(CORVANE_SINCOS_X86)
        case sincos_isa::avx2:
            return sincos_dispatch_detail::run_avx2<Kernel>(a...);
        case sincos_isa::avx512:
            return sincos_dispatch_detail::run_avx512<Kernel>(a...);
#endif
        default:
            return Kernel::template run<sincos_isa::baseline>(a...);
    }
}

// Kernel::run<I>(a...) on the path this process uses (see run_on_path).
template <class Kernel, class... A>
void with_sincos_path(const A&... a) {
    run_on_path<Kernel>(chosen_isa(), a...);
}

}  // namespace corvane
