// The first two checks of both van Hove kernels, in their order: the distance mode, then the bins
// (nbins, dr and r_max).
#pragma once

#include "shared/distance_modes.hpp"
#include "shared/two_time.hpp"

#include <cstdint>

namespace pairtime {

inline corvane::mode_axes checked_mode_and_bins(std::int32_t mode_int, std::int32_t nbins,
                                                double dr, double r_max) {
    const corvane::mode_axes mode = corvane::decode_mode(mode_int);
    corvane::check_bin_parameters(nbins, dr, r_max, "nbins, dr, r_max must be positive");
    return mode;
}

}  // namespace pairtime
