// Four-point pair correlation of the mobility deviation: per lag and distance bin, the sum over
// frame pairs and ordered atom pairs (i, j ≠ i) within r_max at the origin frame of dw_i·dw_j,
// with the ideal-gas reference count of ordered pairs, the pair counts, the frame pairs and the
// mean mobile fraction with its Bernoulli variance. Nothing is divided.
#pragma once

#include "hetdyn/mobility.hpp"
#include "hetdyn/origin_walk.hpp"
#include "shared/arrays.hpp"
#include "shared/c_arrays.hpp"
#include "shared/cell_grid.hpp"
#include "shared/cell_metrics.hpp"
#include "shared/distance_modes.hpp"
#include "shared/lags.hpp"
#include "shared/minimum_image.hpp"
#include "shared/radial.hpp"
#include "shared/strided_slices.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace hetdyn {

using corvane::c_array_t;

struct g4_record {
    std::vector<double> WW;                // [k][b]
    std::vector<double> NORM;              // [k][b]
    std::vector<std::int64_t> PAIRS;       // [k][b]
    std::vector<std::int64_t> n_origins;   // [k]
};

// What every row reads; shared read-only by the workers.
template <class T>
struct g4_inputs {
    const T* pos;
    const T* pos_unwrap;
    const double* cell;
    const std::int32_t* lags;  // a validated copy
    const std::int32_t* t1_slices;
    std::int32_t T_frames, N, K, nbins;
    double r_max, r_max2, inv_dr, a2;
    const double* mobility_mean;
    const double* shell;  // 3-D shell volume per bin
};

// Pair geometry of an origin frame: its metric and volume. Refusals, in this order: the metric
// ("metric3: ..."), the cutoff against half the smallest plane spacing (with a margin of 1e-12;
// a zero reciprocal spacing is an infinite height), the volume (zero, infinite or NaN).
struct g4_origin {
    corvane::metric3_t metric;
    double volume;
};

inline g4_origin g4_origin_geometry(const double* H, double r_max) {
    g4_origin g{corvane::metric3(H, 0, 1, 2), 0.0};
    const double limit = corvane::r_max_limit(corvane::mode_metric_of(g.metric));
    if (r_max > limit + 1e-12)
        throw std::runtime_error(
            "r_max exceeds half the smallest periodic cell height for at least one frame.");
    g.volume = corvane::cell_abs_det(H);
    if (!(g.volume > 0.0 && g.volume <= 1.7976931348623157e308))
        throw std::runtime_error("Encountered singular/degenerate cell in G4 kernel.");
    return g;
}

// The row fails with the refusal of the first frame pair, in the order of a walk over later
// frames and their lags, whose origin cell is refused. The cells are tested once per origin
// frame before any pair is summed (the row then walks by origin frame).
template <class T>
void g4_check_origins(const g4_inputs<T>& in, corvane::slice_bounds row) {
    const std::int32_t t_first = first_origin(in.lags, in.K, row);
    std::int64_t best_t1 = -1;
    std::int32_t best_t0 = -1, best_k = 0;
    for (std::int32_t t0 = t_first; t0 < row.hi; ++t0) {
        const lag_span span = lags_from_origin(in.lags, in.K, t0, row);
        if (span.begin == span.end) continue;
        try {
            g4_origin_geometry(in.cell + 9 * static_cast<std::size_t>(t0), in.r_max);
        } catch (const std::runtime_error&) {
            // Its first pair: the smallest lag that reaches the row.
            const std::int64_t t1 = static_cast<std::int64_t>(t0) + in.lags[span.begin];
            if (best_t0 < 0 || t1 < best_t1 || (t1 == best_t1 && span.begin < best_k)) {
                best_t1 = t1;
                best_t0 = t0;
                best_k = span.begin;
            }
        }
    }
    if (best_t0 >= 0) g4_origin_geometry(in.cell + 9 * static_cast<std::size_t>(best_t0), in.r_max);
}

// One row: for each origin frame, the geometry, the wrapped positions and the grid are formed
// once and every pair (t0, t0 + lag) of the row is served from one pass over the atom pairs.
template <class T>
void g4_row(const g4_inputs<T>& in, g4_record& rec, corvane::slice_bounds row) {
    const std::size_t n_atoms = static_cast<std::size_t>(in.N);
    const std::size_t nb = static_cast<std::size_t>(in.nbins);
    const std::int32_t G = pair_group_size(in.N, in.K);
    std::vector<double> dw(n_atoms * static_cast<std::size_t>(G));
    std::vector<double> dw_cells(dw.size());
    std::vector<double> x(n_atoms), y(n_atoms), z(n_atoms);
    std::vector<double> cx(n_atoms), cy(n_atoms), cz(n_atoms);
    corvane::cell_grid3 grid;
    corvane::cell_order order;
    const bool periodic[3] = {true, true, true};
    g4_check_origins(in, row);

    for (std::int32_t t0 = first_origin(in.lags, in.K, row); t0 < row.hi; ++t0) {
        const lag_span span = lags_from_origin(in.lags, in.K, t0, row);
        if (span.begin == span.end) continue;
        const g4_origin geo = g4_origin_geometry(in.cell + 9 * static_cast<std::size_t>(t0), in.r_max);
        const double f = (static_cast<double>(std::max(in.N - 1, 0)) * static_cast<double>(in.N)) /
                         geo.volume;
        const T* p0 = in.pos + static_cast<std::size_t>(t0) * 3 * n_atoms;
        for (std::size_t i = 0; i < n_atoms; ++i) {
            x[i] = corvane::wrap_fractional(static_cast<double>(p0[3 * i]));
            y[i] = corvane::wrap_fractional(static_cast<double>(p0[3 * i + 1]));
            z[i] = corvane::wrap_fractional(static_cast<double>(p0[3 * i + 2]));
        }
        const double* s[3] = {x.data(), y.data(), z.data()};
        corvane::build_cell_grid(grid, s, in.N, geo.metric, in.r_max);
        corvane::order_cell_grid(grid, order);
        // Coordinates in list order, so that a cell's atoms are read as one contiguous run.
        for (std::size_t p = 0; p < n_atoms; ++p) {
            const std::size_t j = static_cast<std::size_t>(order.atom[p]);
            cx[p] = x[j];
            cy[p] = y[j];
            cz[p] = z[j];
        }
        const corvane::image_search<3> search =
            corvane::make_image_search(corvane::mode_metric_of(geo.metric), periodic, in.r_max);

        for (std::int32_t k0 = span.begin; k0 < span.end; k0 += G) {
            const std::size_t P = static_cast<std::size_t>(std::min(G, span.end - k0));
            for (std::size_t p = 0; p < P; ++p) {
                const std::int32_t k = k0 + static_cast<std::int32_t>(p);
                mobility_deviations(in.pos_unwrap, n_atoms, t0, t0 + in.lags[k], in.a2,
                                    in.mobility_mean[k], dw.data() + p, P);
                ++rec.n_origins[static_cast<std::size_t>(k)];
                double* norm = rec.NORM.data() + static_cast<std::size_t>(k) * nb;
                // Every bin, those beyond r_max included.
                for (std::size_t b = 0; b < nb; ++b) norm[b] += in.shell[b] * f;
            }
            for (std::size_t q = 0; q < n_atoms; ++q)
                std::copy_n(dw.data() + static_cast<std::size_t>(order.atom[q]) * P, P,
                            dw_cells.data() + q * P);
            double* WW = rec.WW.data() + static_cast<std::size_t>(k0) * nb;
            std::int64_t* PAIRS = rec.PAIRS.data() + static_cast<std::size_t>(k0) * nb;
            for (std::size_t i = 0; i < n_atoms; ++i) {
                const double xi = x[i], yi = y[i], zi = z[i];
                const double* dwi = dw.data() + i * P;
                const std::int32_t c[3] = {corvane::grid_cell(xi, grid.n[0]),
                                           corvane::grid_cell(yi, grid.n[1]),
                                           corvane::grid_cell(zi, grid.n[2])};
                corvane::for_each_window_cell(grid, c, periodic, [&](std::int64_t cellno) {
                    const std::size_t e = static_cast<std::size_t>(order.start[static_cast<std::size_t>(cellno) + 1]);
                    for (std::size_t q = static_cast<std::size_t>(order.start[static_cast<std::size_t>(cellno)]); q < e; ++q) {
                        const double ds[3] = {cx[q] - xi, cy[q] - yi, cz[q] - zi};
                        const double d2 = corvane::MIC(search, ds);
                        if (!(d2 < in.r_max2)) continue;
                        if (static_cast<std::size_t>(order.atom[q]) == i) continue;
                        const std::int32_t b = corvane::radial_bin(d2, in.r_max2, in.inv_dr, in.nbins);
                        if (b < 0) continue;
                        const double* dwj = dw_cells.data() + q * P;
                        for (std::size_t p = 0; p < P; ++p) {
                            WW[p * nb + static_cast<std::size_t>(b)] += dwi[p] * dwj[p];
                            ++PAIRS[p * nb + static_cast<std::size_t>(b)];
                        }
                    }
                });
            }
        }
    }
}

template <class T>
pybind11::tuple g4_impl(const c_array_t<T>& pos, const c_array_t<T>& pos_unwrap,
                        const c_array_t<double>& cell, double a, double r_max, double dr,
                        std::int32_t nbins, const c_array_t<std::int32_t>& lags,
                        std::int32_t n_threads, const c_array_t<std::int32_t>& t1_slices) {
    namespace py = pybind11;
    check_mobility_cutoff(a);
    if (nbins < 1 || dr <= 0.0 || r_max <= 0.0)
        throw std::invalid_argument("nbins, dr and r_max must be positive");
    if (pos.ndim() != 3 || pos.shape(2) != 3) throw std::invalid_argument("pos must be (T,N,3)");
    if (pos_unwrap.ndim() != 3 || pos_unwrap.shape(2) != 3)
        throw std::invalid_argument("pos_unwrap must be (T,N,3)");
    if (cell.ndim() != 3 || cell.shape(1) != 3 || cell.shape(2) != 3)
        throw std::invalid_argument("cell must be (T,3,3)");
    if (lags.ndim() != 1) throw std::invalid_argument("lags must be (K,)");
    if (t1_slices.ndim() != 2 || t1_slices.shape(1) != 2)
        throw std::invalid_argument("t1_slices must be (S,2)");
    if (pos.shape(0) != pos_unwrap.shape(0) || pos.shape(0) != cell.shape(0))
        throw std::invalid_argument("frame length mismatch");
    if (pos.shape(1) != pos_unwrap.shape(1))
        throw std::invalid_argument("pos and pos_unwrap must select the same atoms");
    const std::int32_t T_frames = corvane::checked_int(pos.shape(0));
    const std::int32_t N = corvane::checked_int(pos.shape(1));
    const std::int32_t K = corvane::checked_int(lags.shape(0));
    const std::int32_t S = corvane::checked_int(t1_slices.shape(0));
    if (N == 0 || T_frames == 0 || K == 0) throw std::invalid_argument("empty input");
    corvane::validate_lags(lags.data(), K, T_frames);
    // The workers index frames with the lags: they read a copy of the validated values.
    const std::vector<std::int32_t> lag_copy(lags.data(), lags.data() + K);

    auto WW_arr = corvane::make_zeroed_array<double>({K, nbins});
    auto NORM_arr = corvane::make_zeroed_array<double>({K, nbins});
    auto PAIRS_arr = corvane::make_zeroed_array<std::int64_t>({K, nbins});
    auto n_origins_arr = corvane::make_zeroed_array<std::int64_t>({K});
    auto w_mean_arr = corvane::make_zeroed_array<double>({K});
    auto w_var_arr = corvane::make_zeroed_array<double>({K});
    const std::vector<double> shell = corvane::shell_volume(3, dr, nbins);
    const double a2 = a * a;
    std::vector<double> mobility_mean;
    std::vector<std::int64_t> mobility_count;
    mobility_mean_by_lag(pos_unwrap.data(), T_frames, N, a2, lag_copy.data(), K, t1_slices.data(),
                         S, n_threads, mobility_mean, mobility_count);
    corvane::slice_accumulator<g4_record> acc(static_cast<std::size_t>(S));
    const g4_inputs<T> in{pos.data(), pos_unwrap.data(), cell.data(), lag_copy.data(),
                          t1_slices.data(), T_frames, N, K, nbins, r_max, r_max * r_max,
                          1.0 / dr, a2, mobility_mean.data(), shell.data()};
    {
        py::gil_scoped_release release;
        const std::size_t nk = static_cast<std::size_t>(K);
        const std::size_t cells = nk * static_cast<std::size_t>(nbins);
        corvane::strided_slices(S, n_threads, [&](std::int32_t r, std::exception_ptr&) {
            const corvane::slice_bounds row = corvane::clip_slice(in.t1_slices, r, T_frames);
            if (row.empty()) return;
            g4_record& rec = acc.open(static_cast<std::size_t>(r), [&](g4_record& x) {
                x.WW.assign(cells, 0.0);
                x.NORM.assign(cells, 0.0);
                x.PAIRS.assign(cells, 0);
                x.n_origins.assign(nk, 0);
            });
            g4_row(in, rec, row);
        });
        double* WW = WW_arr.mutable_data();
        double* NORM = NORM_arr.mutable_data();
        std::int64_t* PAIRS = PAIRS_arr.mutable_data();
        std::int64_t* n_origins = n_origins_arr.mutable_data();
        acc.reduce([&](const g4_record& rec) {
            for (std::size_t k = 0; k < nk; ++k) n_origins[k] += rec.n_origins[k];
            for (std::size_t e = 0; e < cells; ++e) {
                WW[e] += rec.WW[e];
                NORM[e] += rec.NORM[e];
                PAIRS[e] += rec.PAIRS[e];
            }
        });
        double* w_mean = w_mean_arr.mutable_data();
        double* w_var = w_var_arr.mutable_data();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 0; k < nk; ++k) {
            const double m = mobility_mean[k];
            w_mean[k] = mobility_count[k] > 0 ? m : nan;
            w_var[k] = mobility_count[k] > 0 ? (1.0 - m) * m : nan;
        }
    }
    return py::make_tuple(WW_arr, NORM_arr, PAIRS_arr, n_origins_arr, w_mean_arr, w_var_arr);
}

}  // namespace hetdyn
