// Four-point susceptibility of the mobile fraction: per lag, chi4 = N·(<Q²> − <Q>²) over the
// frame pairs whose later frame lies in a row of t1_slices.
#pragma once

#include "hetdyn/mobility.hpp"
#include "shared/arrays.hpp"
#include "shared/c_arrays.hpp"
#include "shared/lags.hpp"
#include "shared/two_time.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace hetdyn {

using corvane::c_array_t;

template <class T>
pybind11::tuple chi4_impl(const c_array_t<T>& pos_unwrap, double a,
                          const c_array_t<std::int32_t>& lags, std::int32_t n_threads,
                          const c_array_t<std::int32_t>& t1_slices) {
    namespace py = pybind11;
    check_mobility_cutoff(a);
    corvane::check_positions_shape(pos_unwrap, "pos_unwrap must be (T,N,3)");
    corvane::check_index_shapes(lags, t1_slices, "lags must be (K,)", "t1_slices must be (S,2)");
    const std::int32_t T_frames = corvane::checked_int(pos_unwrap.shape(0));
    const std::int32_t N = corvane::checked_int(pos_unwrap.shape(1));
    const corvane::index_extents ix = corvane::checked_index_extents(lags, t1_slices);
    corvane::check_not_empty({N, T_frames, ix.K}, "empty input");
    const std::vector<std::int32_t> lag = corvane::validated_lags(lags.data(), ix.K, T_frames);

    auto chi4_arr = corvane::make_zeroed_array<double>({ix.K});
    auto q_mean_arr = corvane::make_zeroed_array<double>({ix.K});
    auto n_origins_arr = corvane::make_zeroed_array<std::int64_t>({ix.K});
    double* chi4 = chi4_arr.mutable_data();
    double* q_mean = q_mean_arr.mutable_data();
    std::int64_t* n_origins = n_origins_arr.mutable_data();
    const T* unwrap = pos_unwrap.data();
    const std::int32_t* rows = t1_slices.data();
    const double a2 = a * a;
    {
        py::gil_scoped_release release;
        const fraction_sums tot = mobile_fraction_sums(unwrap, T_frames, N, a2, lag.data(), ix.K,
                                                       rows, ix.S, n_threads, true);
        const double n_atoms = static_cast<double>(N);
        for (std::size_t k = 0; k < static_cast<std::size_t>(ix.K); ++k) {
            n_origins[k] = tot.n_origins[k];
            if (tot.n_origins[k] == 0) {
                q_mean[k] = chi4[k] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            const double n = static_cast<double>(tot.n_origins[k]);
            const double mean = tot.sum_Q[k] / n;
            q_mean[k] = mean;
            // The moment formula as it stands: not clamped, so a constant Q may leave a value
            // a few units of the last place below zero.
            chi4[k] = (tot.sum_Q2[k] / n - mean * mean) * n_atoms;
        }
    }
    return py::make_tuple(chi4_arr, q_mean_arr, n_origins_arr);
}

}  // namespace hetdyn
