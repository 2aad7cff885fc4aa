// The self term of the intermediate scattering functions, the one place that evaluates its
// cosine.
#pragma once

#include "shared/density_sums.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace wavetime {

// Σ_j cos(((n_0·ds_j0 + n_1·ds_j1) + n_2·ds_j2)·2π) over the NA fractional displacements ds
// (NA×3, in the later frame's basis), atoms ascending from 0.0; n·ds·2π is q·Δr with q the
// later frame's wave vector.
inline double self_term(const std::int32_t* n, const double* ds, std::size_t NA) {
    double e = 0.0;
    for (std::size_t j = 0; j < NA; ++j) {
        const double* d = ds + 3 * j;
        e += std::cos(corvane::lattice_phase(n, d[0], d[1], d[2]));
    }
    return e;
}

}  // namespace wavetime
