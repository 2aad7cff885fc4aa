// Density sums of one frame of one atom set at one integer wave vector, and the per-sample
// value of the partial structure factor built from them.
#pragma once

#include "shared/unaligned.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace wavestat {

constexpr double two_pi = 6.283185307179586;

// One combined evaluation of the platform's sine-cosine.
inline void sin_cos(double phi, double& s, double& c) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_sincos(phi, &s, &c);
#else
    s = std::sin(phi);
    c = std::cos(phi);
#endif
}

struct density_pair {
    double c;
    double s;
};

// (C, S) = sum over atoms j in index order of (cos phi_j, sin phi_j), with
// phi_j = (x_j * kappa0 + y_j * kappa1) + z_j * kappa2 on the fractional coordinates of one
// frame. The phases of a block of atoms are formed first (a loop the compiler can vectorise)
// and then evaluated and added one by one, so the sums keep the atom order exactly.
template <class T>
inline density_pair density_sums(const unsigned char* frame, std::int64_t n_atoms,
                                 const double kappa[3]) {
    constexpr std::int64_t block = 256;
    double phase[block];
    const double k0 = kappa[0], k1 = kappa[1], k2 = kappa[2];
    double C = 0.0, S = 0.0;
    for (std::int64_t j0 = 0; j0 < n_atoms; j0 += block) {
        const std::int64_t m = std::min(block, n_atoms - j0);
        const std::size_t first = static_cast<std::size_t>(j0) * 3;
        for (std::int64_t i = 0; i < m; ++i) {
            const std::size_t e = first + static_cast<std::size_t>(i) * 3;
            const double x = corvane::load_widened<T>(frame, e);
            const double y = corvane::load_widened<T>(frame, e + 1);
            const double z = corvane::load_widened<T>(frame, e + 2);
            phase[i] = (x * k0 + y * k1) + z * k2;
        }
        for (std::int64_t i = 0; i < m; ++i) {
            double s, c;
            sin_cos(phase[i], s, c);
            C = C + c;
            S = S + s;
        }
    }
    return {C, S};
}

// Normalisation and frame layout shared by the two range kernels.
struct sample_setup {
    const unsigned char* posA;
    const unsigned char* posB;
    std::int64_t NA;
    std::int64_t NB;
    bool same;
    double inv_NA;  // 1 / NA
    double inv_AB;  // 1 / sqrt(NB * NA), one product so that same == (posB = posA) bit for bit
};

inline sample_setup make_sample_setup(const void* posA, const void* posB, std::int64_t NA,
                                      std::int64_t NB, bool same) {
    sample_setup s;
    s.posA = static_cast<const unsigned char*>(posA);
    s.posB = static_cast<const unsigned char*>(posB);
    s.NA = NA;
    s.NB = NB;
    s.same = same;
    s.inv_NA = 1.0 / static_cast<double>(NA);
    s.inv_AB = 1.0 / std::sqrt(static_cast<double>(NB) * static_cast<double>(NA));
    return s;
}

// Re(rho_A conj(rho_B)) / sqrt(NA NB) at frame t, or |rho_A|^2 / NA when the sets are the same
// (posB is then not read).
template <class T>
inline double sample_value(const sample_setup& su, std::int64_t t, const double kappa[3]) {
    const std::size_t offA = static_cast<std::size_t>(t) * static_cast<std::size_t>(su.NA) * 3;
    const density_pair a = density_sums<T>(su.posA + offA * sizeof(T), su.NA, kappa);
    if (su.same) return (a.c * a.c + a.s * a.s) * su.inv_NA;
    const std::size_t offB = static_cast<std::size_t>(t) * static_cast<std::size_t>(su.NB) * 3;
    const density_pair b = density_sums<T>(su.posB + offB * sizeof(T), su.NB, kappa);
    return (a.c * b.c + a.s * b.s) * su.inv_AB;
}

}  // namespace wavestat
