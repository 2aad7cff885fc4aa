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
#include "shared/two_time.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#include <stdexcept>
#include <vector>

namespace hetdyn {

using corvane::c_array_t;

// Index of the lowest set bit of a non-zero word.
inline int count_trailing_zeros(std::uint64_t v) {
#if defined(_MSC_VER)
    unsigned long i;
    _BitScanForward64(&i, v);
    return static_cast<int>(i);
#else
    return __builtin_ctzll(v);
#endif
}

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
    std::int32_t N, K, nbins;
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

// Per-row storage of the pair search, kept across the origin frames of the row.
struct g4_scratch {
    std::vector<double> x, y, z;        // wrapped fractional coordinates at t0
    corvane::cell_grid3 grid;           // the walk's grid
    corvane::cell_order order;
    std::vector<std::int32_t> cell_of;  // grid cell of each atom
    std::vector<std::int32_t> rank_of;  // position of each atom in its cell's list
    // The finder: a finer grid over the same coordinates, its atoms in cell order.
    corvane::cell_grid3 fine;
    corvane::cell_order fine_order;
    std::vector<double> fx, fy, fz;
    std::vector<double> forms;          // minimum-image forms of a run of candidates
    // Per query: the walk's cells (stamp) with the walking position of their first atom.
    std::vector<std::int32_t> stamp, first_key;
    std::vector<std::uint64_t> found;   // bit per walking position
    std::vector<std::int32_t> found_atom, found_bin;
};

// The pairs of one origin frame in the walking order of the grid: for each atom i ascending,
// every atom j != i of the window cells (first axis outermost, a cell's list in order) whose
// minimum-image squared distance is below r_max², with its bin: emit(i, j, bin).
//
// When the minimum-image filter is in force (a pair below r_max is closer than gcut along
// every axis), the candidates are found on a finer grid over a box of ±gcut around i instead,
// and each pair found is put back at its place in the walk (the window cells are numbered in
// walking order for the query, and a pair whose cell is not in the window is not the walk's).
// The pairs, their distances and their order are those of the walk; only fewer atoms are
// tested. Without the filter (an extremely ill-conditioned cell) the walk itself runs.
template <class Emit>
void g4_origin_pairs(g4_scratch& sc, const corvane::image_search<3>& search, std::int32_t N,
                     double r_max, double r_max2, double inv_dr, std::int32_t nbins,
                     const corvane::metric3_t& metric, Emit&& emit) {
    const std::size_t n_atoms = static_cast<std::size_t>(N);
    const bool periodic[3] = {true, true, true};
    const double* s[3] = {sc.x.data(), sc.y.data(), sc.z.data()};
    corvane::build_cell_grid(sc.grid, s, N, metric, r_max);
    corvane::order_cell_grid(sc.grid, sc.order);
    const corvane::cell_grid3& grid = sc.grid;
    auto bin_of = [&](const double* ds) {
        return corvane::radial_bin(corvane::MIC(search, ds), r_max2, inv_dr, nbins);
    };
    bool finder = search.filter;
    double cut[3];
    for (int a = 0; a < 3; ++a) {
        cut[a] = search.gcut[a] + 1e-9;  // wider than the filter: the rounding of n·s
        if (!std::isfinite(cut[a])) finder = false;
    }
    if (!finder) {
        for (std::size_t i = 0; i < n_atoms; ++i) {
            const std::int32_t c[3] = {corvane::grid_cell(sc.x[i], grid.n[0]),
                                       corvane::grid_cell(sc.y[i], grid.n[1]),
                                       corvane::grid_cell(sc.z[i], grid.n[2])};
            corvane::for_each_window_atom(grid, c, periodic, [&](std::int32_t j) {
                if (static_cast<std::size_t>(j) == i) return;
                const double ds[3] = {sc.x[j] - sc.x[i], sc.y[j] - sc.y[i], sc.z[j] - sc.z[i]};
                const std::int32_t b = bin_of(ds);
                if (b >= 0) emit(i, static_cast<std::size_t>(j), b);
            });
        }
        return;
    }

    const std::size_t cells = grid.head.size();
    sc.cell_of.resize(n_atoms);
    sc.rank_of.resize(n_atoms);
    for (std::size_t k = 0; k < cells; ++k)
        for (std::int32_t p = sc.order.start[k]; p < sc.order.start[k + 1]; ++p) {
            const std::size_t j =
                static_cast<std::size_t>(sc.order.atom[static_cast<std::size_t>(p)]);
            sc.cell_of[j] = static_cast<std::int32_t>(k);
            sc.rank_of[j] = p - sc.order.start[k];
        }
    sc.stamp.assign(cells, -1);
    sc.first_key.resize(cells);
    sc.found.assign((n_atoms + 63) / 64, 0);
    sc.found_atom.resize(n_atoms);
    sc.found_bin.resize(n_atoms);
    // The finder's cells: about a quarter of the cutoff's share of each axis.
    corvane::size_cell_grid(sc.fine, metric.inv_height, 0.25 * r_max);
    corvane::fill_cell_grid(sc.fine, s, N);
    corvane::order_cell_grid(sc.fine, sc.fine_order);
    sc.fx.resize(n_atoms);
    sc.fy.resize(n_atoms);
    sc.fz.resize(n_atoms);
    for (std::size_t q = 0; q < n_atoms; ++q) {
        const std::size_t j = static_cast<std::size_t>(sc.fine_order.atom[q]);
        sc.fx[q] = sc.x[j];
        sc.fy[q] = sc.y[j];
        sc.fz[q] = sc.z[j];
    }
    const std::int32_t* nf = sc.fine.n;
    sc.forms.resize(n_atoms);

    for (std::size_t i = 0; i < n_atoms; ++i) {
        const double u[3] = {sc.x[i], sc.y[i], sc.z[i]};
        // The finder's cells along each axis: [lo, hi] taken mod n, or the whole axis.
        std::int64_t lo[3], hi[3];
        bool skip = false;
        for (int a = 0; a < 3; ++a) {
            const double l = std::floor((u[a] - cut[a]) * nf[a]);
            const double h = std::floor((u[a] + cut[a]) * nf[a]);
            if (!(l <= h)) skip = true;  // a coordinate that is not a number pairs with none
            else if (h - l + 1.0 >= nf[a]) lo[a] = 0, hi[a] = nf[a] - 1;
            else lo[a] = static_cast<std::int64_t>(l), hi[a] = static_cast<std::int64_t>(h);
        }
        if (skip) continue;
        // Number the walk's window: its cells in walking order, their atoms in list order.
        const std::int32_t c[3] = {corvane::grid_cell(u[0], grid.n[0]),
                                   corvane::grid_cell(u[1], grid.n[1]),
                                   corvane::grid_cell(u[2], grid.n[2])};
        std::int32_t key = 0;
        const std::int32_t query = static_cast<std::int32_t>(i);
        corvane::for_each_window_cell(grid, c, periodic, [&](std::int64_t k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            sc.stamp[kk] = query;
            sc.first_key[kk] = key;
            key += sc.order.start[kk + 1] - sc.order.start[kk];
        });
        std::int32_t key_lo = key, key_hi = -1;
        // Candidate q of the finder's order at squared distance d2 (the minimum image's).
        auto consider = [&](std::size_t q, double d2) {
            const std::size_t j = static_cast<std::size_t>(sc.fine_order.atom[q]);
            const std::size_t cj = static_cast<std::size_t>(sc.cell_of[j]);
            if (j == i || sc.stamp[cj] != query) return;
            const std::int32_t b = corvane::radial_bin(d2, r_max2, inv_dr, nbins);
            if (b < 0) return;
            const std::int32_t k = sc.first_key[cj] + sc.rank_of[j];
            sc.found[static_cast<std::size_t>(k) >> 6] |= std::uint64_t(1) << (k & 63);
            sc.found_atom[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(j);
            sc.found_bin[static_cast<std::size_t>(k)] = b;
            key_lo = std::min(key_lo, k);
            key_hi = std::max(key_hi, k);
        };
        for (std::int64_t a0 = lo[0]; a0 <= hi[0]; ++a0) {
            const std::int64_t f0 = a0 < 0 ? a0 + nf[0] : (a0 >= nf[0] ? a0 - nf[0] : a0);
            for (std::int64_t a1 = lo[1]; a1 <= hi[1]; ++a1) {
                const std::int64_t f1 = a1 < 0 ? a1 + nf[1] : (a1 >= nf[1] ? a1 - nf[1] : a1);
                const std::int64_t base = (f0 * nf[1] + f1) * nf[2];
                // Along the last axis the cells are consecutive in cell order: one run, or
                // two where the box wraps.
                std::int64_t runs[2][2] = {{lo[2], hi[2]}, {0, -1}};
                if (lo[2] < 0) runs[0][0] = 0, runs[1][0] = lo[2] + nf[2], runs[1][1] = nf[2] - 1;
                if (hi[2] >= nf[2])
                    runs[0][1] = nf[2] - 1, runs[1][0] = 0, runs[1][1] = hi[2] - nf[2];
                for (const auto& run : runs) {
                    if (run[0] > run[1]) continue;
                    const std::size_t q0 = static_cast<std::size_t>(
                        sc.fine_order.start[static_cast<std::size_t>(base + run[0])]);
                    const std::size_t q1 = static_cast<std::size_t>(
                        sc.fine_order.start[static_cast<std::size_t>(base + run[1]) + 1]);
                    if (search.single) {
                        // One branch-free pass over the run; only pairs below r_max² go on.
                        const double* coords[3] = {sc.fx.data() + q0, sc.fy.data() + q0,
                                                   sc.fz.data() + q0};
                        const std::int32_t n = static_cast<std::int32_t>(q1 - q0);
                        corvane::MIC_wrapped_single(search, coords, u, n, sc.forms.data());
                        for (std::size_t t = 0; t < q1 - q0; ++t)
                            if (sc.forms[t] < r_max2) consider(q0 + t, sc.forms[t]);
                    } else {
                        for (std::size_t q = q0; q < q1; ++q) {
                            const double ds[3] = {sc.fx[q] - u[0], sc.fy[q] - u[1],
                                                  sc.fz[q] - u[2]};
                            consider(q, corvane::MIC(search, ds));
                        }
                    }
                }
            }
        }
        // The pairs found, in walking order.
        if (key_hi < 0) continue;
        for (std::size_t w = static_cast<std::size_t>(key_lo) >> 6;
             w <= static_cast<std::size_t>(key_hi) >> 6; ++w) {
            std::uint64_t bits = sc.found[w];
            sc.found[w] = 0;
            while (bits) {
                const std::size_t k = w * 64 + static_cast<std::size_t>(count_trailing_zeros(bits));
                bits &= bits - 1;
                emit(i, static_cast<std::size_t>(sc.found_atom[k]), sc.found_bin[k]);
            }
        }
    }
}

// One row: for each origin frame the geometry, the wrapped positions and the pairs are formed
// once, and every pair (t0, t0 + lag) of the row is served from them.
template <class T>
void g4_row(const g4_inputs<T>& in, g4_record& rec, corvane::slice_bounds row) {
    const std::size_t n_atoms = static_cast<std::size_t>(in.N);
    const std::size_t nb = static_cast<std::size_t>(in.nbins);
    const std::int32_t G = pair_group_size(in.N, in.K);
    std::vector<double> dw(n_atoms * static_cast<std::size_t>(G));
    g4_scratch sc;
    sc.x.resize(n_atoms);
    sc.y.resize(n_atoms);
    sc.z.resize(n_atoms);
    const bool periodic[3] = {true, true, true};
    g4_check_origins(in, row);

    for (std::int32_t t0 = first_origin(in.lags, in.K, row); t0 < row.hi; ++t0) {
        const lag_span span = lags_from_origin(in.lags, in.K, t0, row);
        if (span.begin == span.end) continue;
        const g4_origin geo =
            g4_origin_geometry(in.cell + 9 * static_cast<std::size_t>(t0), in.r_max);
        const double f = (static_cast<double>(std::max(in.N - 1, 0)) * static_cast<double>(in.N)) /
                         geo.volume;
        const T* p0 = in.pos + static_cast<std::size_t>(t0) * 3 * n_atoms;
        for (std::size_t i = 0; i < n_atoms; ++i) {
            sc.x[i] = corvane::wrap_fractional(static_cast<double>(p0[3 * i]));
            sc.y[i] = corvane::wrap_fractional(static_cast<double>(p0[3 * i + 1]));
            sc.z[i] = corvane::wrap_fractional(static_cast<double>(p0[3 * i + 2]));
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
            double* WW = rec.WW.data() + static_cast<std::size_t>(k0) * nb;
            std::int64_t* PAIRS = rec.PAIRS.data() + static_cast<std::size_t>(k0) * nb;
            g4_origin_pairs(sc, search, in.N, in.r_max, in.r_max2, in.inv_dr, in.nbins, geo.metric,
                            [&](std::size_t i, std::size_t j, std::int32_t b) {
                                const double* dwi = dw.data() + i * P;
                                const double* dwj = dw.data() + j * P;
                                for (std::size_t p = 0; p < P; ++p) {
                                    WW[p * nb + static_cast<std::size_t>(b)] += dwi[p] * dwj[p];
                                    ++PAIRS[p * nb + static_cast<std::size_t>(b)];
                                }
                            });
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
    corvane::check_bin_parameters(nbins, dr, r_max, "nbins, dr and r_max must be positive");
    corvane::check_positions_shape(pos, "pos must be (T,N,3)");
    corvane::check_positions_shape(pos_unwrap, "pos_unwrap must be (T,N,3)");
    corvane::check_cells_shape(cell, "cell must be (T,3,3)");
    corvane::check_index_shapes(lags, t1_slices, "lags must be (K,)", "t1_slices must be (S,2)");
    corvane::check_same_frames(pos, {pos_unwrap, cell}, "frame length mismatch");
    corvane::check_same_atoms(pos, pos_unwrap, "pos and pos_unwrap must select the same atoms");
    const std::int32_t T_frames = corvane::checked_int(pos.shape(0));
    const std::int32_t N = corvane::checked_int(pos.shape(1));
    const corvane::index_extents ix = corvane::checked_index_extents(lags, t1_slices);
    corvane::check_not_empty({N, T_frames, ix.K}, "empty input");
    const std::vector<std::int32_t> lag = corvane::validated_lags(lags.data(), ix.K, T_frames);

    auto WW_arr = corvane::make_zeroed_array<double>({ix.K, nbins});
    auto NORM_arr = corvane::make_zeroed_array<double>({ix.K, nbins});
    auto PAIRS_arr = corvane::make_zeroed_array<std::int64_t>({ix.K, nbins});
    auto n_origins_arr = corvane::make_zeroed_array<std::int64_t>({ix.K});
    auto w_mean_arr = corvane::make_zeroed_array<double>({ix.K});
    auto w_var_arr = corvane::make_zeroed_array<double>({ix.K});
    double* WW = WW_arr.mutable_data();
    double* NORM = NORM_arr.mutable_data();
    std::int64_t* PAIRS = PAIRS_arr.mutable_data();
    std::int64_t* n_origins = n_origins_arr.mutable_data();
    double* w_mean = w_mean_arr.mutable_data();
    double* w_var = w_var_arr.mutable_data();
    const T* unwrap = pos_unwrap.data();
    const std::int32_t* rows = t1_slices.data();
    const std::vector<double> shell = corvane::shell_volume(3, dr, nbins);
    const double a2 = a * a;
    const std::size_t nk = static_cast<std::size_t>(ix.K);
    lag_mobility mobility;
    {
        py::gil_scoped_release release;
        mobility = mobility_mean_by_lag(unwrap, T_frames, N, a2, lag.data(), ix.K, rows, ix.S,
                                        n_threads);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 0; k < nk; ++k) {
            const double m = mobility.mean[k];
            w_mean[k] = mobility.count[k] > 0 ? m : nan;
            w_var[k] = mobility.count[k] > 0 ? (1.0 - m) * m : nan;
        }
    }
    const g4_inputs<T> in{pos.data(), unwrap, cell.data(), lag.data(), N, ix.K, nbins, r_max,
                          r_max * r_max, 1.0 / dr, a2, mobility.mean.data(), shell.data()};
    const std::size_t cells = nk * static_cast<std::size_t>(nbins);
    auto size = [&](g4_record& rec) {
        rec.WW.assign(cells, 0.0);
        rec.NORM.assign(cells, 0.0);
        rec.PAIRS.assign(cells, 0);
        rec.n_origins.assign(nk, 0);
    };
    auto add = [&](const g4_record& rec) {
        for (std::size_t k = 0; k < nk; ++k) n_origins[k] += rec.n_origins[k];
        for (std::size_t e = 0; e < cells; ++e) {
            WW[e] += rec.WW[e];
            NORM[e] += rec.NORM[e];
            PAIRS[e] += rec.PAIRS[e];
        }
    };
    {
        py::gil_scoped_release release;
        corvane::sum_slice_rows<g4_record>(
            rows, ix.S, T_frames, n_threads, size,
            [&](g4_record& rec, corvane::slice_bounds row) { g4_row(in, rec, row); }, add);
    }
    return py::make_tuple(WW_arr, NORM_arr, PAIRS_arr, n_origins_arr, w_mean_arr, w_var_arr);
}

}  // namespace hetdyn
