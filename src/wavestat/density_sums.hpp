// Density sums of one frame of one atom set at integer wave vectors, and the per-sample
// value of the partial structure factor built from them.
#pragma once

#include "shared/density_sums.hpp"
#include "shared/unaligned.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wavestat {

using corvane::two_pi;

// Atom j of one frame read in place (the buffer need not be aligned), widened to double.
template <class T>
struct frame_coords {
    const unsigned char* frame;
    void operator()(std::size_t j, double& x, double& y, double& z) const {
        x = corvane::load_widened<T>(frame, 3 * j);
        y = corvane::load_widened<T>(frame, 3 * j + 1);
        z = corvane::load_widened<T>(frame, 3 * j + 2);
    }
};

// (C[i], S[i]) = sum over atoms j in index order of (cos phi_j, sin phi_j), with
// phi_j = (x_j * kappa0 + y_j * kappa1) + z_j * kappa2 on the fractional coordinates of one
// frame, kappa the scaled triple of row rows[i] (row i when rows is null). Unlike the shared
// density_sum, 2 pi is folded into kappa before the dot product. Several rows run side by side,
// each in its own chain of additions, so every sum keeps the atom order exactly.
template <class T>
inline void density_sums(const unsigned char* frame, std::int64_t n_atoms,
                         const std::vector<std::array<double, 3>>& kappa,
                         const std::size_t* rows, std::size_t nv, double* C, double* S) {
    const auto row = [&](std::size_t i, double* a) {
        const auto& k = kappa[rows ? rows[i] : i];
        a[0] = k[0];
        a[1] = k[1];
        a[2] = k[2];
    };
    corvane::phase_sums<corvane::sines>(nv, row, static_cast<std::size_t>(n_atoms),
                                        frame_coords<T>{frame}, nullptr, C, S);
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

// Per-frame density sums of the rows a frame uses.
struct frame_scratch {
    std::vector<double> CA, SA, CB, SB;
    explicit frame_scratch(std::size_t nk) : CA(nk), SA(nk), CB(nk), SB(nk) {}
};

// value[i] = Re(rho_A conj(rho_B)) / sqrt(NA NB) at frame t for row rows[i] (row i when rows is
// null), or |rho_A|^2 / NA when the sets are the same (posB is then not read).
template <class T>
inline void sample_values(const sample_setup& su, std::int64_t t,
                          const std::vector<std::array<double, 3>>& kappa,
                          const std::size_t* rows, std::size_t nv, frame_scratch& f,
                          double* value) {
    const std::size_t offA = static_cast<std::size_t>(t) * static_cast<std::size_t>(su.NA) * 3;
    density_sums<T>(su.posA + offA * sizeof(T), su.NA, kappa, rows, nv, f.CA.data(),
                    f.SA.data());
    if (su.same) {
        for (std::size_t i = 0; i < nv; ++i)
            value[i] = (f.CA[i] * f.CA[i] + f.SA[i] * f.SA[i]) * su.inv_NA;
        return;
    }
    const std::size_t offB = static_cast<std::size_t>(t) * static_cast<std::size_t>(su.NB) * 3;
    density_sums<T>(su.posB + offB * sizeof(T), su.NB, kappa, rows, nv, f.CB.data(),
                    f.SB.data());
    for (std::size_t i = 0; i < nv; ++i)
        value[i] = (f.CA[i] * f.CB[i] + f.SA[i] * f.SB[i]) * su.inv_AB;
}

}  // namespace wavestat
