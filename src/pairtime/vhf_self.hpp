// Self van Hove function: per lag, the histogram of single-atom displacements over all time
// origins, divided by the shell volumes, the origins and the atoms.
#pragma once

#include "pairtime/radial_checks.hpp"
#include "shared/arrays.hpp"
#include "shared/c_arrays.hpp"
#include "shared/cell_metrics.hpp"
#include "shared/cell_transfer.hpp"
#include "shared/distance_modes.hpp"
#include "shared/lags.hpp"
#include "shared/radial.hpp"
#include "shared/strided_slices.hpp"
#include "shared/two_time.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pairtime {

using corvane::c_array_t;

// Overlapping rows would let two workers write one result row; they are refused up front.
inline void check_disjoint_rows(const std::int32_t* rows, std::int32_t S, std::int32_t limit,
                                const char* msg) {
    // Only non-empty rows are kept, clipped to [0, limit), as half-open [lo, hi) spans, so empty
    // or out-of-range rows can never cause a refusal.
    std::vector<std::pair<std::int32_t, std::int32_t>> spans;
    for (std::int32_t r = 0; r < S; ++r) {
        const corvane::slice_bounds b = corvane::clip_slice(rows, r, limit);
        if (!b.empty()) spans.emplace_back(b.lo, b.hi);
    }
    // Sorting by start lets each span be compared only with the one before it. For example, [0,3)
    // then [2,5) throws because 2 < 3, while [0,3) then [3,5) passes because touching ends do not
    // overlap.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) throw std::invalid_argument(msg);
}

// Cell data of the projected modes, per geometry frame (one entry with a static cell).
struct projected_cells {
    std::vector<double> inv;        // 9 per frame, zero for a frame that is not usable
    std::vector<unsigned char> ok;  // finite and invertible
    std::vector<double> g00, g01, g11;  // Gram entries of the mode rows (2-D)
    std::vector<double> len2;           // squared length of the mode row (1-D)
};

// Returns one entry per frame of `cell`. The caller passes 1 frame for a static cell and T frames
// otherwise.
inline projected_cells prepare_projected_cells(const double* cell, std::int32_t n_frames,
                                               const corvane::mode_axes& mode) {
    const std::size_t n = static_cast<std::size_t>(n_frames);
    projected_cells pc;
    // The inverses start at zero, so a frame that fails inversion keeps an all-zero slot, and `ok`
    // then stays 0 for it.
    pc.inv.assign(9 * n, 0.0);
    pc.ok.assign(n, 0);
    if (mode.ndim == 2) {
        pc.g00.resize(n);
        pc.g01.resize(n);
        pc.g11.resize(n);
    } else {
        pc.len2.resize(n);
    }
    for (std::size_t t = 0; t < n; ++t) {
        const double* H = cell + 9 * t;
        // `ok` decides later whether an origin whose geometry frame is this one is counted at all.
        pc.ok[t] = corvane::invert_usable_cell(H, pc.inv.data() + 9 * t) ? 1 : 0;
        // The metric is formed whatever the invertibility: degenerate mode rows fail the call.
        if (mode.ndim == 2) {
            const corvane::metric2_t m = corvane::metric2(H, mode.axis[0], mode.axis[1]);
            pc.g00[t] = m.gram[0][0];
            pc.g01[t] = m.gram[0][1];
            pc.g11[t] = m.gram[1][1];
        } else {
            pc.len2[t] = corvane::metric1(H, mode.axis[0]).len2;
        }
    }
    return pc;
}

template <class T>
pybind11::tuple vhf_self_impl(const c_array_t<T>& posA_unwrap, const c_array_t<double>& cell,
                              double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
                              std::int32_t n_threads, const c_array_t<std::int32_t>& lags,
                              const c_array_t<std::int32_t>& lag_idx_slices, bool cell_static) {
    // The mode and bin arguments are validated before any array is looked at.
    const corvane::mode_axes mode = checked_mode_and_bins(mode_int, nbins, dr, r_max);
    corvane::check_positions_shape(posA_unwrap, "posA_unwrap must be (T,NA,3)");
    corvane::check_cells_shape(cell, "cell must be (T,3,3)");
    corvane::check_same_frames(posA_unwrap, {cell}, "cell length mismatch");
    corvane::check_not_empty({posA_unwrap.shape(0), posA_unwrap.shape(1)}, "empty input");
    const std::int32_t T_frames = corvane::checked_int(posA_unwrap.shape(0));
    const std::int32_t NA = corvane::checked_int(posA_unwrap.shape(1));
    corvane::check_list_shape(lags, "lags must be (K,)");
    const std::int32_t K = corvane::checked_int(lags.shape(0));
    const std::vector<std::int32_t> lag = corvane::validated_lags(lags.data(), K, T_frames);
    corvane::check_table_shape(lag_idx_slices, 2, "lag_idx_slices must be (S,2)");
    const std::int32_t S = corvane::checked_int(lag_idx_slices.shape(0));
    const std::int32_t* rows = lag_idx_slices.data();
    // Disjointness is checked before the lock is released, so the workers below never share a
    // result row.
    check_disjoint_rows(rows, S, K, "lag_idx_slices rows must not overlap");

    const std::size_t nb = static_cast<std::size_t>(nbins);
    auto G_arr = corvane::make_zeroed_array<double>({K, nbins});
    auto n_origins_arr = corvane::make_zeroed_array<double>({K});
    double* G = G_arr.mutable_data();
    double* n_origins = n_origins_arr.mutable_data();
    // In 3-D every origin counts, so the count is fixed at T - L. For example, T = 10 and L = 3
    // give origins t0 = 0..6, which is 7. The projected modes start at zero and count only usable
    // frames inside the loop.
    if (mode.ndim == 3)
        for (std::int32_t k = 0; k < K; ++k) n_origins[k] = static_cast<double>(T_frames - lag[k]);
    const std::vector<double> shell = corvane::shell_volume(mode.ndim, dr, nbins);
    const double r_max2 = r_max * r_max;
    const double inv_dr = 1.0 / dr;
    const double* cells = cell.data();
    projected_cells pc;
    // Cell data is needed only for the projected modes. The 3-D path works on plain Cartesian
    // differences and never reads `pc`.
    if (mode.ndim != 3) pc = prepare_projected_cells(cells, cell_static ? 1 : T_frames, mode);

    const T* pos = posA_unwrap.data();
    const std::size_t frame_stride = 3 * static_cast<std::size_t>(NA);
    const std::size_t n_atoms = static_cast<std::size_t>(NA);
    const int ax0 = mode.axis[0], ax1 = mode.axis[1];

    // One lag row: origins ascending, atoms ascending, whole-number increments, so the row's
    // content is the same whichever worker computes it.
    auto lag_row = [&](std::int32_t e) {
        const std::int32_t L = lag[e];
        double* hist = G + static_cast<std::size_t>(e) * nb;
        // The bound t0 + L < T keeps t1 inside the trajectory, so a lag equal to T would give no
        // origins.
        for (std::int32_t t0 = 0; t0 + L < T_frames; ++t0) {
            const std::int32_t t1 = t0 + L;
            const T* p0 = pos + static_cast<std::size_t>(t0) * frame_stride;
            const T* p1 = pos + static_cast<std::size_t>(t1) * frame_stride;
            if (mode.ndim == 3) {
                for (std::size_t i = 0; i < n_atoms; ++i) {
                    const double dx =
                        static_cast<double>(p1[3 * i]) - static_cast<double>(p0[3 * i]);
                    const double dy =
                        static_cast<double>(p1[3 * i + 1]) - static_cast<double>(p0[3 * i + 1]);
                    const double dz =
                        static_cast<double>(p1[3 * i + 2]) - static_cast<double>(p0[3 * i + 2]);
                    // Each atom whose squared displacement gets a non-negative bin adds exactly
                    // one count.
                    const double d2 = (dx * dx + dy * dy) + dz * dz;
                    const std::int32_t b = corvane::radial_bin(d2, r_max2, inv_dr, nbins);
                    if (b >= 0) hist[b] += 1.0;
                }
                continue;
            }
            // The geometry is taken at the later frame t1 of the pair, or at the single entry when
            // the cell is static.
            const std::size_t g = cell_static ? 0 : static_cast<std::size_t>(t1);
            // An unusable frame skips the whole origin, so neither its atoms nor its origin count
            // enter the row.
            if (!pc.ok[g]) continue;
            n_origins[e] += 1.0;
            const double* Hinv = pc.inv.data() + 9 * g;
            if (mode.ndim == 2) {
                const double g00 = pc.g00[g], g01 = pc.g01[g], g11 = pc.g11[g];
                for (std::size_t i = 0; i < n_atoms; ++i) {
                    double ds[3];
                    corvane::fractional_displacement(p1 + 3 * i, p0 + 3 * i, Hinv, ds);
                    const double h = ds[ax0], f = ds[ax1];
                    // This is the quadratic form [h f]·Gram·[h f]ᵀ = g00·h² + 2·g01·h·f + g11·f².
                    // For example, h = 0.5, f = 0 and g00 = 4 give d2 = 1.
                    const double d2 = (h * g00 + f * g01) * h + f * (h * g01 + f * g11);
                    const std::int32_t b = corvane::radial_bin(d2, r_max2, inv_dr, nbins);
                    if (b >= 0) hist[b] += 1.0;
                }
            } else {
                const double len2 = pc.len2[g];
                for (std::size_t i = 0; i < n_atoms; ++i) {
                    double ds[3];
                    corvane::fractional_displacement(p1 + 3 * i, p0 + 3 * i, Hinv, ds);
                    const double h = ds[ax0];
                    // Along one mode row the squared length scales as h². For example, len2 = 9
                    // and h = 0.2 give d2 = 0.36.
                    const double d2 = (len2 * h) * h;
                    const std::int32_t b = corvane::radial_bin(d2, r_max2, inv_dr, nbins);
                    if (b >= 0) hist[b] += 1.0;
                }
            }
        }
    };

    {
        // After this point the workers use only raw pointers and the precomputed vectors, not
        // Python objects.
        pybind11::gil_scoped_release release;
        // Rows are disjoint, so every result row and origin count has one writer.
        corvane::strided_slices(S, n_threads, [&](std::int32_t r, std::exception_ptr&) {
            // Each slice is clipped to [0, K) again here, the same way it was during the
            // disjointness check.
            const corvane::slice_bounds b = corvane::clip_slice(rows, r, K);
            for (std::int32_t e = b.lo; e < b.hi; ++e) lag_row(e);
        });
        const double na = static_cast<double>(NA);
        // Row k is divided by the shell volumes and by origins × atoms. In the projected modes
        // that origin count is the one gathered during the loop, and this step runs only after
        // every worker has finished.
        corvane::divide_by_shells(G, static_cast<std::size_t>(K), shell,
                                  [&](std::size_t k) { return n_origins[k] * na; });
    }
    // The origin counts are returned alongside the histogram, so a caller can see how many origins
    // each lag really used.
    return pybind11::make_tuple(G_arr, n_origins_arr);
}

}  // namespace pairtime
