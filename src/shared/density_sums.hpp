// Density sums of a set of atoms on one integer wave vector, on fractional coordinates.
#pragma once

#include "shared/wave_vectors.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace corvane {

// (n·s)·2π: the dot product with the integer triple first, then one multiplication by 2π.
inline double lattice_phase(const std::int32_t* n, double s0, double s1, double s2) {
    return ((static_cast<double>(n[0]) * s0 + static_cast<double>(n[1]) * s1) +
            static_cast<double>(n[2]) * s2) * two_pi;
}

// Cosine and sine sums C = Σ w_j cos φ_j, S = Σ w_j sin φ_j over the N atoms of s (N×3, in the
// basis of the frame whose wave vector is meant), atoms ascending; w = nullptr means weights 1.
template <class T>
void density_sum(const std::int32_t* n, const T* s, std::size_t N, const double* w, double& C,
                 double& S) {
    double c = 0.0, sn = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
        // A zero weight adds nothing: its phase is not evaluated, so a non-finite coordinate
        // of such an atom cannot turn the sums into NaN (a NaN weight is not skipped).
        if (w && w[j] == 0.0) continue;
        const T* p = s + 3 * j;
        const double phi = lattice_phase(n, static_cast<double>(p[0]), static_cast<double>(p[1]),
                                         static_cast<double>(p[2]));
        const double cj = std::cos(phi), sj = std::sin(phi);
        if (w) {
            c += w[j] * cj;
            sn += w[j] * sj;
        } else {
            c += cj;
            sn += sj;
        }
    }
    C = c;
    S = sn;
}

// Re[ρ_A·conj(ρ_B)]; a set with itself is C² + S².
inline double density_product(double CA, double SA, double CB, double SB) {
    return CA * CB + SA * SB;
}

}  // namespace corvane
