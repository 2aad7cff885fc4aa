// Per-lag sums on wave-vector shells over the rows of later frames, for the kernels that average
// over frame pairs and the vectors of each shell (wavetime's isf_self and isf_distinct, hetdyn's
// s4): one record per row, the records added in row order, then every sum divided by the atoms
// times its samples.
#pragma once

#include "shared/arrays.hpp"
#include "shared/strided_slices.hpp"
#include "shared/two_time.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane {

// Partial sums of one t1_slices row, index k·nbins + b.
struct shell_record {
    std::vector<double> sum;
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> n_origins;  // K
};

// Gives a record its full, zero-filled fields.
struct shell_record_size {
    std::size_t K, nbins;
    void operator()(shell_record& rec) const {
        rec.sum.assign(K * nbins, 0.0);
        rec.counts.assign(K * nbins, 0);
        rec.n_origins.assign(K, 0);
    }
};

// A frame pair of lag row k: one more origin, and the selection's vectors per shell.
inline void count_shell_pair(shell_record& rec, std::size_t k, std::size_t nbins,
                             const std::vector<std::int64_t>& shell_counts) {
    ++rec.n_origins[k];
    std::int64_t* c = rec.counts.data() + k * nbins;
    for (std::size_t b = 0; b < nbins; ++b) c[b] += shell_counts[b];
}

// The results, zero-filled: the sums (K, nbins), their samples (K, nbins) and the frame pairs
// per lag (K,).
struct shell_results {
    pybind11::array_t<double> values;
    pybind11::array_t<std::int64_t> counts;
    pybind11::array_t<std::int64_t> n_origins;
};

inline shell_results make_shell_results(std::int32_t K, std::int32_t nbins) {
    return {make_zeroed_array<double>({K, nbins}), make_zeroed_array<std::int64_t>({K, nbins}),
            make_zeroed_array<std::int64_t>({K})};
}

// Called with the lock held; without it, each non-empty row of t1_slices over T frames is filled
// by fill(record, row) on its worker while the records are added into res in row order, then
// every value becomes value / (N·samples), NaN for a shell without samples.
template <class Fill>
void run_shell_rows(shell_results& res, std::int32_t K, std::int32_t nbins, std::int32_t N,
                    const std::int32_t* t1_slices, std::int32_t S, std::int32_t T,
                    std::int32_t n_threads, Fill&& fill) {
    double* f = res.values.mutable_data();
    std::int64_t* c = res.counts.mutable_data();
    std::int64_t* o = res.n_origins.mutable_data();
    const std::size_t nk = static_cast<std::size_t>(K);
    const std::size_t n = nk * static_cast<std::size_t>(nbins);
    const shell_record_size size{nk, static_cast<std::size_t>(nbins)};
    auto add = [&](const shell_record& rec) {
        for (std::size_t k = 0; k < nk; ++k) o[k] += rec.n_origins[k];
        for (std::size_t i = 0; i < n; ++i) c[i] += rec.counts[i];
        for (std::size_t i = 0; i < n; ++i) f[i] += rec.sum[i];
    };
    {
        pybind11::gil_scoped_release release;
        sum_slice_rows<shell_record>(t1_slices, S, T, n_threads, size, fill, add);
        const double atoms = static_cast<double>(N);
        for (std::size_t i = 0; i < n; ++i)
            f[i] = c[i] > 0 ? f[i] / (atoms * static_cast<double>(c[i]))
                            : std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace corvane
