// Mobility of an atom over a frame pair, the mobile fraction Q of a pair, and its sums per lag
// over the later frames of the t1_slices rows (the mean of chi4, g4 and s4).
#pragma once

#include "shared/strided_slices.hpp"
#include "shared/two_time.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace hetdyn {

// The mobility cutoff of every function: positive and finite (NaN fails the first test).
inline void check_mobility_cutoff(double a) {
    if (!(a > 0.0 && a <= 1.7976931348623157e308))
        throw std::invalid_argument("a must be a finite positive float");
}

// 1 when a² <= |u1 - u0|² (inclusive), else 0. Components are widened before subtracting;
// a NaN displacement fails the comparison, so such an atom counts as still.
template <class T>
inline double mobility_weight(const T* u1, const T* u0, double a2) {
    const double dx = static_cast<double>(u1[0]) - static_cast<double>(u0[0]);
    const double dy = static_cast<double>(u1[1]) - static_cast<double>(u0[1]);
    const double dz = static_cast<double>(u1[2]) - static_cast<double>(u0[2]);
    return a2 <= (dx * dx + dy * dy) + dz * dz ? 1.0 : 0.0;
}

// Number of mobile atoms between two frames of N atoms (atoms in index order).
template <class T>
std::int64_t mobile_count(const T* u1, const T* u0, std::size_t N, double a2) {
    std::int64_t c = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (mobility_weight(u1 + 3 * i, u0 + 3 * i, a2) != 0.0) ++c;
    return c;
}

// dw_i = w_i − mean of every atom over the pair (t0, t1), written at stride `stride` in dw
// (several pairs of one origin frame interleaved atom by atom).
template <class T>
void mobility_deviations(const T* pos_unwrap, std::size_t N, std::int32_t t0, std::int32_t t1,
                         double a2, double mean, double* dw, std::size_t stride) {
    const T* u0 = pos_unwrap + static_cast<std::size_t>(t0) * 3 * N;
    const T* u1 = pos_unwrap + static_cast<std::size_t>(t1) * 3 * N;
    for (std::size_t i = 0; i < N; ++i)
        dw[i * stride] = mobility_weight(u1 + 3 * i, u0 + 3 * i, a2) - mean;
}

// Per-lag sums of Q (and of Q² when asked) and the number of frame pairs behind them.
struct fraction_sums {
    std::vector<double> sum_Q;
    std::vector<double> sum_Q2;  // empty unless the squares are asked for
    std::vector<std::int64_t> n_origins;
};

// Sums of the mobile fraction over every frame pair that the rows visit: one record per row,
// filled in frame order by the row's worker, added in row order, so the totals do not depend
// on n_threads. Runs worker threads: call with the interpreter lock released.
template <class T>
fraction_sums mobile_fraction_sums(const T* pos_unwrap, std::int32_t T_frames, std::int32_t N,
                                   double a2, const std::int32_t* lags, std::int32_t K,
                                   const std::int32_t* t1_slices, std::int32_t S,
                                   std::int32_t n_threads, bool with_squares) {
    const std::size_t nk = static_cast<std::size_t>(K);
    const std::size_t n_atoms = static_cast<std::size_t>(N);
    const std::size_t frame = 3 * n_atoms;
    const double n_double = static_cast<double>(N);
    fraction_sums tot;
    tot.sum_Q.assign(nk, 0.0);
    if (with_squares) tot.sum_Q2.assign(nk, 0.0);
    tot.n_origins.assign(nk, 0);
    auto size = [&](fraction_sums& rec) {
        rec.sum_Q.assign(nk, 0.0);
        if (with_squares) rec.sum_Q2.assign(nk, 0.0);
        rec.n_origins.assign(nk, 0);
    };
    auto pairs = [&](fraction_sums& rec, std::int32_t t1, std::int32_t m) {
        const T* u1 = pos_unwrap + static_cast<std::size_t>(t1) * frame;
        for (std::int32_t k = 0; k < m; ++k) {
            const T* u0 = pos_unwrap + static_cast<std::size_t>(t1 - lags[k]) * frame;
            const double Q = static_cast<double>(mobile_count(u1, u0, n_atoms, a2)) / n_double;
            rec.sum_Q[static_cast<std::size_t>(k)] += Q;
            if (with_squares) rec.sum_Q2[static_cast<std::size_t>(k)] += Q * Q;
            ++rec.n_origins[static_cast<std::size_t>(k)];
        }
    };
    auto add = [&](const fraction_sums& rec) {
        for (std::size_t k = 0; k < nk; ++k) {
            tot.sum_Q[k] += rec.sum_Q[k];
            if (with_squares) tot.sum_Q2[k] += rec.sum_Q2[k];
            tot.n_origins[k] += rec.n_origins[k];
        }
    };
    corvane::sum_slice_rows<fraction_sums>(
        t1_slices, S, T_frames, n_threads, size,
        [&](fraction_sums& rec, corvane::slice_bounds row) {
            corvane::walk_later_frames(rec, row, lags, K, pairs);
        },
        add);
    return tot;
}

// Mean mobile fraction per lag over the frame pairs of the rows, and the number of pairs. A lag
// without pairs keeps a mean of 0, which no caller reads (they test the count first).
struct lag_mobility {
    std::vector<double> mean;
    std::vector<std::int64_t> count;
};

// Runs worker threads: call with the interpreter lock released.
template <class T>
lag_mobility mobility_mean_by_lag(const T* pos_unwrap, std::int32_t T_frames, std::int32_t N,
                                  double a2, const std::int32_t* lags, std::int32_t K,
                                  const std::int32_t* t1_slices, std::int32_t S,
                                  std::int32_t n_threads) {
    fraction_sums tot = mobile_fraction_sums(pos_unwrap, T_frames, N, a2, lags, K, t1_slices, S,
                                             n_threads, false);
    for (std::size_t k = 0; k < tot.sum_Q.size(); ++k)
        if (tot.n_origins[k] > 0) tot.sum_Q[k] /= static_cast<double>(tot.n_origins[k]);
    return {std::move(tot.sum_Q), std::move(tot.n_origins)};
}

}  // namespace hetdyn
