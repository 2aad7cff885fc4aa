// cMSD tensor from positions: per-frame position sums S(t), then one row per requested lag.
#pragma once

#include "groupdisp/lag_sums.hpp"
#include "shared/arrays.hpp"
#include "shared/unaligned.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>

namespace groupdisp {

// Computes the collective MSD tensor for lags start_lag … min(stop_lag, T) − 1. With the
// interpreter lock released, the N atom positions of each frame are summed in double into S(t).
// lag_tensor_sums then forms, for each lag L ≥ 1, the six sums of d·dᵀ over origins 0 … T − L − 1
// and writes them to row L − start_lag, scaled by 1/(N·(T − L)). A start at or beyond the clipped
// stop returns a (0, 3, 3) array, and a lag-0 row stays zero. Example: T = 5, N = 2, L = 2 uses
// origins 0, 1, 2 and the factor 1/6.
template <class T>
pybind11::array_t<double> cmsd_tensor_impl(const unsigned char* pos, std::int64_t n_frames,
                                           std::int64_t n_atoms, std::int64_t start_lag,
                                           std::int64_t stop_lag) {
    namespace py = pybind11;
    const std::int64_t stop = std::min(stop_lag, n_frames);
    if (start_lag >= stop) return corvane::make_zeroed_array<double>({0, 3, 3});

    auto result = corvane::make_zeroed_array<double>({stop - start_lag, 3, 3});
    double* out = result.mutable_data();
    position_sums S(static_cast<std::size_t>(n_frames));
    {
        py::gil_scoped_release release;
        const std::size_t N = static_cast<std::size_t>(n_atoms);
        for (std::int64_t t = 0; t < n_frames; ++t) {
            const std::size_t p = static_cast<std::size_t>(t) * N * 3;
            double sx = 0.0, sy = 0.0, sz = 0.0;
            for (std::size_t i = 0; i < N; ++i) {
                sx += corvane::load_widened<T>(pos, p + 3 * i);
                sy += corvane::load_widened<T>(pos, p + 3 * i + 1);
                sz += corvane::load_widened<T>(pos, p + 3 * i + 2);
            }
            S.x[t] = sx;
            S.y[t] = sy;
            S.z[t] = sz;
        }
        // Lag 0 has no displacement and its row stays zero.
        const std::int64_t first = std::max<std::int64_t>(start_lag, 1);
        lag_tensor_sums(
            S, first, stop,
            [&](std::int64_t L, std::int64_t& lo, std::int64_t& hi) { lo = 0; hi = n_frames - L; },
            [&](std::int64_t L, const tensor_sums& s) {
                const double f =
                    1.0 / (static_cast<double>(n_atoms) * static_cast<double>(n_frames - L));
                corvane::store_symmetric(out + 9 * (L - start_lag), s, 0, f);
            });
    }
    return result;
}

}  // namespace groupdisp
