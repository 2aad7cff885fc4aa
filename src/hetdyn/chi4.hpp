// Four-point susceptibility of the mobile fraction: per lag, chi4 = N·(<Q²> − <Q>²) over the
// frame pairs whose later frame lies in a row of t1_slices.
#pragma once

#include "hetdyn/mobility.hpp"
#include "shared/arrays.hpp"
#include "shared/c_arrays.hpp"
#include "shared/lags.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace hetdyn {

using corvane::c_array_t;

template <class T>
pybind11::tuple chi4_impl(const c_array_t<T>& pos_unwrap, double a,
                          const c_array_t<std::int32_t>& lags, std::int32_t n_threads,
                          const c_array_t<std::int32_t>& t1_slices) {
    namespace py = pybind11;
    check_mobility_cutoff(a);
    if (pos_unwrap.ndim() != 3 || pos_unwrap.shape(2) != 3)
        throw std::invalid_argument("pos_unwrap must be (T,N,3)");
    if (lags.ndim() != 1) throw std::invalid_argument("lags must be (K,)");
    if (t1_slices.ndim() != 2 || t1_slices.shape(1) != 2)
        throw std::invalid_argument("t1_slices must be (S,2)");
    const std::int32_t T_frames = corvane::checked_int(pos_unwrap.shape(0));
    const std::int32_t N = corvane::checked_int(pos_unwrap.shape(1));
    const std::int32_t K = corvane::checked_int(lags.shape(0));
    const std::int32_t S = corvane::checked_int(t1_slices.shape(0));
    if (N == 0 || T_frames == 0 || K == 0) throw std::invalid_argument("empty input");
    corvane::validate_lags(lags.data(), K, T_frames);

    auto chi4_arr = corvane::make_zeroed_array<double>({K});
    auto q_mean_arr = corvane::make_zeroed_array<double>({K});
    auto n_origins_arr = corvane::make_zeroed_array<std::int64_t>({K});
    double* chi4 = chi4_arr.mutable_data();
    double* q_mean = q_mean_arr.mutable_data();
    std::int64_t* n_origins = n_origins_arr.mutable_data();
    const double a2 = a * a;
    {
        py::gil_scoped_release release;
        const fraction_sums tot = mobile_fraction_sums(pos_unwrap.data(), T_frames, N, a2,
                                                       lags.data(), K, t1_slices.data(), S,
                                                       n_threads, true);
        const double n_atoms = static_cast<double>(N);
        for (std::size_t k = 0; k < static_cast<std::size_t>(K); ++k) {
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
