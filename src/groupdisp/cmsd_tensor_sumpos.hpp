// cMSD tensor for every lag 0 … T − 1 from precomputed position sums, lag blocks on threads.
#pragma once

#include "groupdisp/lag_blocks.hpp"
#include "groupdisp/lag_sums.hpp"
#include "shared/arrays.hpp"
#include "shared/worker_pool.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace groupdisp {

// Computes the cMSD tensor for every lag 0 … T − 1 from a (T, 3) array of per-frame position sums
// widened to double; row L is scaled by 1/(n_sel·(T − L)) and row 0 stays zero. A single frame
// returns its one zero row before n_threads is checked. Otherwise n_threads below 1 is refused and
// at most T − 1 workers are used. partition_lag_blocks splits the lags into contiguous blocks of
// similar pair counts: a single block runs on the calling thread, and more go to run_worker_pool,
// each worker filling only its own rows, with the interpreter lock released.
template <class T>
pybind11::array_t<double> cmsd_tensor_sumpos_impl(const unsigned char* sum_pos,
                                                  std::int64_t n_frames,
                                                  std::int64_t n_sel, std::int64_t n_threads) {
    namespace py = pybind11;
    auto result = corvane::make_zeroed_array<double>({n_frames, 3, 3});
    if (n_frames == 1) return result;
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
    const std::int64_t nt = std::min(n_threads, n_frames - 1);
    const auto blocks = partition_lag_blocks(n_frames, nt);

    const position_sums S = widen_sum_pos<T>(sum_pos, n_frames);
    double* out = result.mutable_data();
    auto rows = [&](std::int64_t L0, std::int64_t L1) {
        lag_tensor_sums(
            S, std::max<std::int64_t>(L0, 1), L1,
            [&](std::int64_t L, std::int64_t& lo, std::int64_t& hi) { lo = 0; hi = n_frames - L; },
            [&](std::int64_t L, const tensor_sums& s) {
                const double f =
                    1.0 / (static_cast<double>(n_sel) * static_cast<double>(n_frames - L));
                corvane::store_symmetric(out + 9 * L, s, 0, f);
            });
    };
    {
        py::gil_scoped_release release;
        if (blocks.size() == 1) {
            rows(0, n_frames);
        } else {
            // Each worker writes only the rows of its own block.
            corvane::run_worker_pool(blocks.size(), [&](std::size_t w, std::exception_ptr&) {
                rows(blocks[w].first, blocks[w].second);
            });
        }
    }
    return result;
}

}  // namespace groupdisp
