// Undivided collective displacement sums over one slice of later frames t1; the caller adds
// the slices up and divides.
#pragma once

#include "groupdisp/lag_sums.hpp"
#include "shared/arrays.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace groupdisp {

template <class T>
pybind11::array_t<double> cmsd_t1_partial_sumpos_impl(const unsigned char* sum_pos,
                                                      std::int64_t n_frames,
                                                      std::int64_t start_t1,
                                                      std::int64_t stop_t1) {
    namespace py = pybind11;
    if (start_t1 < 0 || stop_t1 < 0 || start_t1 > stop_t1 || stop_t1 > n_frames)
        throw std::invalid_argument("invalid t1 range");
    auto result = corvane::make_zeroed_array<double>({stop_t1, 3, 3});
    if (start_t1 == stop_t1) return result;

    const position_sums S = widen_sum_pos<T>(sum_pos, stop_t1);
    double* out = result.mutable_data();
    // Frame 0 has no earlier frame. Row L takes one term per later frame t1 in ascending
    // order, t1 = max(first, L) … stop_t1 − 1, that is origins t0 = t1 − L.
    const std::int64_t first = std::max<std::int64_t>(start_t1, 1);
    {
        py::gil_scoped_release release;
        lag_tensor_sums(
            S, 1, stop_t1,
            [&](std::int64_t L, std::int64_t& lo, std::int64_t& hi) {
                lo = std::max(first, L) - L;
                hi = stop_t1 - L;
            },
            [&](std::int64_t L, const tensor_sums& s) {
                corvane::store_symmetric(out + 9 * L, s, 0, 1.0);
            });
    }
    return result;
}

}  // namespace groupdisp
