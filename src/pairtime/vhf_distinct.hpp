// Distinct van Hove function: per lag, the histogram of minimum-image distances between atom i
// of set A at the origin frame and atom j of set B at the later frame (j != i when the sets are
// the same), measured in the later frame's cell, divided by the ideal count of each shell.
#pragma once

#include "pairtime/radial_checks.hpp"
#include "shared/arrays.hpp"
#include "shared/c_arrays.hpp"
#include "shared/cell_grid.hpp"
#include "shared/cell_metrics.hpp"
#include "shared/cell_transfer.hpp"
#include "shared/distance_modes.hpp"
#include "shared/format.hpp"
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
#include <stdexcept>
#include <string>
#include <vector>

namespace pairtime {

using corvane::c_array_t;

// Partial sums of one t1_slices row.
struct distinct_record {
    std::vector<double> hist;  // K x nbins, row-major
    std::vector<double> norm_sum;
    std::vector<double> n_origins;
};

// Everything the slice body reads; shared read-only by the workers.
template <class T>
struct distinct_inputs {
    const T* posA;
    const T* posB;
    const double* cell;
    const unsigned char* pbc;  // NumPy bools read as bytes: any nonzero byte is periodic
    const double* vol;
    const std::int32_t* lags;  // a validated copy
    std::int32_t K, nbins, NA, NB;
    corvane::mode_axes mode;
    bool periodic_all, cell_static, same, normalize;
    double r_max, r2, inv_dr;
};

// Row-local storage, reused for every later frame of a row.
template <int D>
struct distinct_scratch {
    std::vector<double> b[D];  // wrapped B coordinates of the later frame, per mode axis
    corvane::cell_grid<D> grid;
    corvane::cell_order order;  // each cell's atoms sorted along the last axis
    std::vector<double> sb[D];  // the B coordinates in that order
    std::vector<double> key;    // the last-axis coordinate in that order, NaN as -inf
    std::vector<double> d2;     // squared distances of one range of candidates
    std::vector<double> near_d2;      // those within the cutoff
    std::vector<std::int32_t> near_j;  // and their atoms
    std::vector<std::int32_t> cells[D];  // window cells of one query that its cutoff reaches
    std::vector<double> span_lo[D], span_hi[D];  // their offset hulls
    std::vector<std::int32_t> run_first, run_last;  // runs of adjacent cells on the last axis
};

// The pair test: a candidate within the cutoff is binned (never an atom with itself when the
// sets are the same).
struct pair_binner {
    double r2, inv_dr;
    std::int32_t nbins;
    bool same;
    void operator()(double d2, std::int32_t i, std::int32_t j, double* hist) const {
        if (!(d2 < r2) || (same && j == i)) return;
        const std::int32_t bin = corvane::radial_bin(d2, r2, inv_dr, nbins);
        if (bin >= 0) hist[bin] += 1.0;
    }
};

// Candidates [p0, p1) of the cell-ordered B atoms in a single search: their squared distances
// in one branch-free pass, then those within the cutoff are gathered without branches (about
// one in three; a branch on each would be mispredicted) and binned.
template <int D>
void count_range_single(distinct_scratch<D>& sc, const corvane::image_search<D>& search,
                        const double* u, std::int32_t i, std::int32_t p0, std::int32_t p1,
                        const pair_binner& bin, double* hist) {
    if (p1 <= p0) return;
    const std::int32_t n = p1 - p0;
    const double* run[D];
    for (int a = 0; a < D; ++a) run[a] = sc.sb[a].data() + p0;
    double* d2 = sc.d2.data();
    corvane::MIC_wrapped_single(search, run, u, n, d2);
    const std::int32_t* atom = sc.order.atom.data() + p0;
    double* near_d2 = sc.near_d2.data();
    std::int32_t* near_j = sc.near_j.data();
    const double r2 = bin.r2;
    std::int32_t m = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        near_d2[m] = d2[k];
        near_j[m] = atom[k];
        m += d2[k] < r2 ? 1 : 0;
    }
    for (std::int32_t k = 0; k < m; ++k) bin(near_d2[k], i, near_j[k], hist);
}

// Bound of the last-axis offset of a pair within the cutoff, from the offsets of the other axes.
// With b the last axis and R the others, q = S(x_R) + G_bb·(x_b - x_b*)², x_b* = coef·x_R and S
// the Schur complement of G_bb, held as S00·(x_0 + l·x_1)² + T·x_1² (S00·x_0² in 2-D). Over a
// box of x_R, a pair can count only if its x_b lies within
// sqrt((r² - min S) / G_bb) of the range of x_b*.
template <int D>
struct band_bound {
    double coef[2];
    double Gbb;
    double S00, l, T;
};

template <int D>
band_bound<D> make_band_bound(const corvane::image_search<D>& s) {
    band_bound<D> bb{};
    const int b = D - 1;
    bb.Gbb = s.gram[b][b];
    for (int r = 0; r < b; ++r) bb.coef[r] = -s.gram[b][r] / bb.Gbb;
    const double S00 = s.gram[0][0] - s.gram[0][b] * s.gram[b][0] / bb.Gbb;
    bb.S00 = S00 > 0.0 ? S00 : 0.0;
    if constexpr (D == 3) {
        const double S01 = s.gram[0][1] - s.gram[0][2] * s.gram[2][1] / bb.Gbb;
        const double S11 = s.gram[1][1] - s.gram[1][2] * s.gram[2][1] / bb.Gbb;
        bb.l = bb.S00 > 0.0 ? S01 / bb.S00 : 0.0;
        const double T = S11 - S01 * bb.l;
        bb.T = T > 0.0 ? T : 0.0;
    }
    return bb;
}

// First position in the sorted keys [0, n) whose key is not below v (`strict` false) or above
// v (`strict` true): a binary search whose steps select instead of branching, since the
// outcome of each comparison is unpredictable.
inline std::int32_t key_bound(const double* key, std::int32_t n, double v, bool strict) {
    if (n <= 0) return 0;
    const double* base = key;
    while (n > 1) {
        const std::int32_t half = n / 2;
        const bool right = strict ? !(v < base[half]) : base[half] < v;
        base = right ? base + half : base;
        n -= half;
    }
    base += (strict ? !(v < *base) : *base < v) ? 1 : 0;
    return static_cast<std::int32_t>(base - key);
}

// Smallest square over an interval.
inline double min_square(double lo, double hi) {
    if (lo <= 0.0 && hi >= 0.0) return 0.0;
    const double m = lo > 0.0 ? lo : -hi;
    return m * m;
}

// Window cells along axis a of a query at u that its cutoff reaches, with their offset hulls
// (every window cell when the search has no filter). False when none is reached.
template <int D>
bool reached_cells(distinct_scratch<D>& sc, const corvane::image_search<D>& search,
                   const double* u, int a) {
    const corvane::cell_grid<D>& g = sc.grid;
    const corvane::axis_window w = corvane::window_along(corvane::grid_cell(u[a], g.n[a]), g.n[a],
                                                         g.reach[a], search.periodic[a]);
    sc.cells[a].clear();
    sc.span_lo[a].clear();
    sc.span_hi[a].clear();
    for (std::int32_t k = 0; k < w.count; ++k) {
        const std::int32_t c = w.cell(k);
        double lo = 0.0, hi = 0.0;
        if (search.filter &&
            !corvane::cell_offset_span(u[a], c, w.n, search.gcut[a], search.periodic[a], lo, hi))
            continue;
        sc.cells[a].push_back(c);
        sc.span_lo[a].push_back(lo);
        sc.span_hi[a].push_back(hi);
    }
    return !sc.cells[a].empty();
}

// Single search: the window rows (every axis but the last) that the cutoff reaches; in each, only
// the atoms whose last-axis coordinate lies in the row's band are measured, found by binary
// search in the row's column of cells, sorted along that axis.
template <int D>
void count_pairs_banded(distinct_scratch<D>& sc, const corvane::image_search<D>& search,
                        const band_bound<D>& bb, const double* u, std::int32_t i,
                        const pair_binner& bin, double* hist) {
    constexpr int b = D - 1;
    for (int a = 0; a < b; ++a)
        if (!reached_cells(sc, search, u, a)) return;
    // Margins far above the rounding of the bound in a cell that has a filter.
    const double r_hi = std::sqrt(bin.r2) * (1.0 + 1e-6);
    const double r2_hi = r_hi * r_hi;
    const double g_b = search.gcut[b];
    const bool periodic_b = search.periodic[b];
    const std::int64_t n_b = sc.grid.n[b];
    const std::int32_t* start = sc.order.start.data();
    const double* key = sc.key.data();
    auto scan_row = [&](std::int64_t row, const double* lo, const double* hi) {
        double s_min;
        if constexpr (D == 3) {
            const double y_lo = bb.l >= 0.0 ? lo[0] + bb.l * lo[1] : lo[0] + bb.l * hi[1];
            const double y_hi = bb.l >= 0.0 ? hi[0] + bb.l * hi[1] : hi[0] + bb.l * lo[1];
            s_min = bb.S00 * min_square(y_lo, y_hi) + bb.T * min_square(lo[1], hi[1]);
        } else {
            s_min = bb.S00 * min_square(lo[0], hi[0]);
        }
        const double rest = r2_hi - s_min * (1.0 - 1e-6);
        if (!(rest > 0.0)) return;
        const double half = std::sqrt(rest / bb.Gbb) + 1e-9;
        double c_lo = 0.0, c_hi = 0.0;
        for (int r = 0; r < b; ++r) {
            const double e1 = bb.coef[r] * lo[r], e2 = bb.coef[r] * hi[r];
            c_lo += e1 < e2 ? e1 : e2;
            c_hi += e1 < e2 ? e2 : e1;
        }
        const double x_lo = std::max(c_lo - half, -g_b), x_hi = std::min(c_hi + half, g_b);
        if (!(x_lo < x_hi)) return;
        const double* col = key + start[row * n_b];
        const std::int32_t col0 = start[row * n_b], col1 = start[(row + 1) * n_b];
        for (int m = periodic_b ? -1 : 0; m <= (periodic_b ? 1 : 0); ++m) {
            const double k_lo = u[b] + x_lo - m, k_hi = u[b] + x_hi - m;
            if (periodic_b && (k_hi < 0.0 || k_lo >= 1.0)) continue;
            const std::int32_t p0 = col0 + key_bound(col, col1 - col0, k_lo, false);
            const std::int32_t p1 = col0 + key_bound(col, col1 - col0, k_hi, true);
            count_range_single(sc, search, u, i, p0, p1, bin, hist);
        }
    };
    if constexpr (D == 2) {
        for (std::size_t k0 = 0; k0 < sc.cells[0].size(); ++k0)
            scan_row(sc.cells[0][k0], &sc.span_lo[0][k0], &sc.span_hi[0][k0]);
    } else {
        const std::int64_t n1 = sc.grid.n[1];
        for (std::size_t k0 = 0; k0 < sc.cells[0].size(); ++k0)
            for (std::size_t k1 = 0; k1 < sc.cells[1].size(); ++k1) {
                const double lo[2] = {sc.span_lo[0][k0], sc.span_lo[1][k1]};
                const double hi[2] = {sc.span_hi[0][k0], sc.span_hi[1][k1]};
                scan_row(sc.cells[0][k0] * n1 + sc.cells[1][k1], lo, hi);
            }
    }
}

// Any other search: every window cell that the cutoff reaches (all of them without a filter),
// runs of adjacent cells along the last axis read as one range, each pair measured by MIC.
template <int D>
void count_pairs_windowed(distinct_scratch<D>& sc, const corvane::image_search<D>& search,
                          const double* u, std::int32_t i, const pair_binner& bin, double* hist) {
    for (int a = 0; a < D; ++a)
        if (!reached_cells(sc, search, u, a)) return;
    sc.run_first.clear();
    sc.run_last.clear();
    for (const std::int32_t c : sc.cells[D - 1]) {
        if (!sc.run_last.empty() && c == sc.run_last.back() + 1) {
            sc.run_last.back() = c;
        } else {
            sc.run_first.push_back(c);
            sc.run_last.push_back(c);
        }
    }
    const std::int32_t* start = sc.order.start.data();
    const std::int32_t* atom = sc.order.atom.data();
    const std::int64_t n_last = sc.grid.n[D - 1];
    auto scan_row = [&](std::int64_t row) {  // row: cell number of the other axes
        for (std::size_t r = 0; r < sc.run_first.size(); ++r) {
            const std::int32_t p1 = start[row * n_last + sc.run_last[r] + 1];
            for (std::int32_t p = start[row * n_last + sc.run_first[r]]; p < p1; ++p) {
                double ds[D];
                for (int a = 0; a < D; ++a) ds[a] = sc.sb[a][static_cast<std::size_t>(p)] - u[a];
                bin(corvane::MIC(search, ds), i, atom[p], hist);
            }
        }
    };
    for (const std::int32_t c0 : sc.cells[0]) {
        if constexpr (D == 2) {
            scan_row(c0);
        } else {
            for (const std::int32_t c1 : sc.cells[1])
                scan_row(static_cast<std::int64_t>(c0) * sc.grid.n[1] + c1);
        }
    }
}

// One A atom at u (mode-axis coordinates, wrapped on periodic axes) against the B atoms of the
// later frame: the candidates of the grid window around u's cell (every B atom in 1-D), measured
// by the minimum image and binned. Each pair adds a whole count, so the candidates' order is
// free; only atoms that cannot come within the cutoff are left out. A query that is not a
// number counts nothing.
template <int D>
void count_pairs(distinct_scratch<D>& sc, const corvane::image_search<D>& search,
                 const band_bound<D>& bb, const double* u, std::int32_t i, std::int32_t NB,
                 const pair_binner& bin, double* hist) {
    for (int a = 0; a < D; ++a)
        if (std::isnan(u[a])) return;
    if constexpr (D == 1) {
        if (search.single) {
            count_range_single(sc, search, u, i, 0, NB, bin, hist);
            return;
        }
        const double* b0 = sc.sb[0].data();
        for (std::int32_t j = 0; j < NB; ++j) {
            const double ds[1] = {b0[j] - u[0]};
            bin(corvane::MIC(search, ds), i, j, hist);
        }
    } else {
        if (search.single) count_pairs_banded(sc, search, bb, u, i, bin, hist);
        else count_pairs_windowed(sc, search, u, i, bin, hist);
    }
}

// The B atoms of a later frame in the order the pair loops read them: in 1-D their index order;
// else the grid's cells, each cell's atoms sorted along the last axis (a NaN coordinate as
// -infinity), so that every column of cells along that axis is sorted.
template <int D>
void order_b_atoms(distinct_scratch<D>& sc, const corvane::mode_metric<D>& metric, double r_max,
                   std::int32_t NB) {
    const std::size_t nb = static_cast<std::size_t>(NB);
    sc.d2.resize(nb);
    sc.near_d2.resize(nb);
    sc.near_j.resize(nb);
    if constexpr (D == 1) {
        sc.sb[0] = sc.b[0];
        sc.order.atom.resize(nb);
        for (std::size_t j = 0; j < nb; ++j) sc.order.atom[j] = static_cast<std::int32_t>(j);
    } else {
        const double* cols[D];
        for (int a = 0; a < D; ++a) cols[a] = sc.b[a].data();
        corvane::size_cell_grid(sc.grid, metric.inv_height, r_max);
        corvane::fill_cell_grid(sc.grid, cols, NB);
        corvane::order_cell_grid(sc.grid, sc.order);
        const std::vector<double>& last = sc.b[D - 1];
        auto key_of = [](double v) {
            return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
        };
        std::int32_t* atom = sc.order.atom.data();
        for (std::size_t k = 0; k + 1 < sc.order.start.size(); ++k)
            std::sort(atom + sc.order.start[k], atom + sc.order.start[k + 1],
                      [&](std::int32_t x, std::int32_t y) {
                          return key_of(last[static_cast<std::size_t>(x)]) <
                                 key_of(last[static_cast<std::size_t>(y)]);
                      });
        for (int a = 0; a < D; ++a) {
            sc.sb[a].resize(nb);
            for (std::size_t p = 0; p < nb; ++p)
                sc.sb[a][p] = sc.b[a][static_cast<std::size_t>(atom[p])];
        }
        sc.key.resize(nb);
        for (std::size_t p = 0; p < nb; ++p) sc.key[p] = key_of(sc.sb[D - 1][p]);
    }
}

// The components of an A position of origin frame t0 that are wrapped before its carry into the
// cell of t1: those on axes periodic at t0, every mode axis being periodic when periodic_all
// holds. Axes outside the mode count too, as the carry mixes all three components.
template <class T>
void origin_wrap_axes(const distinct_inputs<T>& in, std::int32_t t0, bool* wrap) {
    for (int c = 0; c < 3; ++c) wrap[c] = in.pbc[3 * static_cast<std::size_t>(t0) + c] != 0;
    if (in.periodic_all)
        for (int a = 0; a < in.mode.ndim; ++a) wrap[in.mode.axis[a]] = true;
}

// Slice body of one t1_slices row, its record opened: for every later frame t1 of the row with
// at least one lag, the frame's geometry (metric, periodic flags, image search, measure, B
// density, wrapped B coordinates and grid) is formed once and serves every lag and every A atom.
template <class T, int D>
void distinct_row(const distinct_inputs<T>& in, distinct_record& record,
                  corvane::slice_bounds row) {
    const corvane::mode_axes& mode = in.mode;
    const std::size_t nbins = static_cast<std::size_t>(in.nbins);
    const std::size_t NA = static_cast<std::size_t>(in.NA);
    const std::size_t NB = static_cast<std::size_t>(in.NB);
    const pair_binner bin{in.r2, in.inv_dr, in.nbins, in.same};
    distinct_scratch<D> sc;

    auto frame = [&](distinct_record& rec, std::int32_t t1, std::int32_t m_lags) {
        if (m_lags == 0) return;
        const double* H1 = in.cell + 9 * static_cast<std::size_t>(t1);
        bool periodic[D];
        for (int a = 0; a < D; ++a)
            periodic[a] =
                in.periodic_all || in.pbc[3 * static_cast<std::size_t>(t1) + mode.axis[a]] != 0;
        const corvane::mode_metric<D> metric = corvane::cell_mode_metric<D>(H1, mode);
        // A later cell that the frame cannot use leaves the frame out: one whose mode rows are
        // not finite, or, where the origin positions are carried into it, one that is singular
        // or not finite (after the metric, whose refusal of degenerate mode rows comes first).
        double H1inv[9];
        if (in.cell_static ? !corvane::mode_rows_finite(mode, H1)
                           : !corvane::invert_usable_cell(H1, H1inv))
            return;
        const corvane::image_search<D> search =
            corvane::make_image_search(metric, periodic, in.r_max);

        const double measure = corvane::mode_measure(mode, H1, in.vol[t1]);
        const std::int32_t nb_eff = in.same ? in.NB - 1 : in.NB;
        const bool usable = corvane::measure_usable(measure, nb_eff);
        // A normalised result divides the frame's counts by its density: a measure that gives
        // none (vol[t1] in 3-D that is not a positive finite number, an area or length that
        // overflows, the zero area of rows that the metric let through by rounding, a measure so
        // small that the density overflows) leaves the frame out, its counts with its origins
        // and density. Unnormalised, the frame keeps its counts and adds density 0.
        if (in.normalize && !usable) return;
        const double rho_B = usable ? nb_eff / measure : 0.0;  // no partners: 0 / measure = +0

        const T* pB = in.posB + 3 * NB * static_cast<std::size_t>(t1);
        for (int a = 0; a < D; ++a) {
            sc.b[a].resize(NB);
            for (std::size_t j = 0; j < NB; ++j) {
                const double v = static_cast<double>(pB[3 * j + mode.axis[a]]);
                sc.b[a][j] = periodic[a] ? corvane::wrap_fractional(v) : v;
            }
        }
        order_b_atoms(sc, metric, in.r_max, in.NB);
        const band_bound<D> bb = search.single ? make_band_bound(search) : band_bound<D>{};

        const double na_rho = static_cast<double>(in.NA) * rho_B;
        for (std::int32_t k = 0; k < m_lags; ++k) {
            const std::int32_t t0 = t1 - in.lags[k];
            const double* H0 = in.cell + 9 * static_cast<std::size_t>(t0);
            // An origin cell that is not finite would carry every atom to NaN: the pair is left
            // out like a frame with such a later cell.
            if (!in.cell_static && !corvane::cell_is_finite(H0)) continue;
            rec.n_origins[static_cast<std::size_t>(k)] += 1.0;
            rec.norm_sum[static_cast<std::size_t>(k)] += na_rho;
            double M[9];
            bool wrap0[3] = {false, false, false};
            if (!in.cell_static) {
                corvane::cell_transfer(H0, H1inv, M);
                origin_wrap_axes(in, t0, wrap0);
            }
            double* hist = rec.hist.data() + static_cast<std::size_t>(k) * nbins;
            const T* pA = in.posA + 3 * NA * static_cast<std::size_t>(t0);
            for (std::size_t i = 0; i < NA; ++i) {
                double s[3];
                if (in.cell_static) {
                    for (int c = 0; c < 3; ++c) s[c] = static_cast<double>(pA[3 * i + c]);
                } else {
                    corvane::transfer_row_wrapped(pA + 3 * i, wrap0, M, s);
                }
                double u[D];
                for (int a = 0; a < D; ++a) {
                    u[a] = s[mode.axis[a]];
                    if (periodic[a]) u[a] = corvane::wrap_fractional(u[a]);
                }
                count_pairs(sc, search, bb, u, static_cast<std::int32_t>(i), in.NB, bin, hist);
            }
        }
    };
    corvane::walk_later_frames(record, row, in.lags, in.K, frame);
}

// The cutoff limit of a periodic call: half the smallest plane spacing of frame 0, or of every
// frame when the cell varies. Any frame's metric refusal ends the scan; a spacing that is not a
// number leaves no limit.
template <int D>
double distinct_limit(const double* cell, std::int32_t T_frames, bool cell_static,
                      const corvane::mode_axes& mode) {
    double L = std::numeric_limits<double>::infinity();
    bool undefined = false;
    const std::int32_t frames = cell_static ? 1 : T_frames;
    for (std::int32_t t = 0; t < frames; ++t) {
        const double Lf = corvane::r_max_limit(
            corvane::cell_mode_metric<D>(cell + 9 * static_cast<std::size_t>(t), mode));
        if (std::isnan(Lf)) undefined = true;
        else if (Lf < L) L = Lf;
    }
    return undefined ? std::numeric_limits<double>::quiet_NaN() : L;
}

template <class T>
pybind11::tuple vhf_distinct_impl(const c_array_t<T>& posA, const c_array_t<T>& posB,
                                  const c_array_t<double>& cell, const c_array_t<bool>& pbc,
                                  const c_array_t<double>& vol, bool periodic_all,
                                  bool cell_static, bool same, double r_max, double dr,
                                  std::int32_t nbins, std::int32_t mode_int,
                                  std::int32_t n_threads, const c_array_t<std::int32_t>& lags,
                                  const c_array_t<std::int32_t>& t1_slices, bool normalize) {
    const corvane::mode_axes mode = checked_mode_and_bins(mode_int, nbins, dr, r_max);
    corvane::check_positions_shape(posA, "posA must be (T,NA,3)");
    corvane::check_positions_shape(posB, "posB must be (T,NB,3)");
    corvane::check_cells_shape(cell, "cell must be (T,3,3)");
    corvane::check_table_shape(pbc, 3, "pbc must be (T,3)");
    corvane::check_list_shape(vol, "vol must be (T,)");
    corvane::check_same_frames(posA, {posB}, "posA/posB length mismatch");
    corvane::check_same_frames(posA, {cell, pbc, vol}, "cell/pbc/vol length mismatch");
    const std::int32_t T_frames = corvane::checked_int(posA.shape(0));
    const std::int32_t NA = corvane::checked_int(posA.shape(1));
    const std::int32_t NB = corvane::checked_int(posB.shape(1));
    corvane::check_not_empty({NA, T_frames, NB}, "empty input");
    if (same && NA != NB)
        throw std::invalid_argument("same=True requires posA and posB to have the same atom count");
    corvane::check_list_shape(lags, "lags must be (K,)");
    const std::int32_t K = corvane::checked_int(lags.shape(0));
    const std::vector<std::int32_t> lag = corvane::validated_lags(lags.data(), K, T_frames);
    corvane::check_table_shape(t1_slices, 2, "t1_slices must be (S,2)");
    const std::int32_t S = corvane::checked_int(t1_slices.shape(0));

    const double r2 = r_max * r_max;
    const double inv_dr = 1.0 / dr;
    const std::vector<double> shell = corvane::shell_volume(mode.ndim, dr, nbins);

    if (periodic_all) {
        const double L =
            mode.ndim == 3   ? distinct_limit<3>(cell.data(), T_frames, cell_static, mode)
            : mode.ndim == 2 ? distinct_limit<2>(cell.data(), T_frames, cell_static, mode)
                             : distinct_limit<1>(cell.data(), T_frames, cell_static, mode);
        if (!(L > 0.0 && L <= std::numeric_limits<double>::max()))
            throw std::runtime_error("Bad r_max_limit for distinct VHF (<=0 or non-finite).");
        if (r_max > L)
            throw std::runtime_error(
                "r_max too large for periodic distinct VHF: r_max=" + corvane::fmt_fixed(r_max) +
                " exceeds r_max_limit=" + corvane::fmt_fixed(L) +
                " (mode_int=" + std::to_string(mode_int) +
                ", periodic_all=True, cell_static=" + (cell_static ? "True" : "False") + ").");
    }

    auto G_arr = corvane::make_zeroed_array<double>({K, nbins});
    auto norm_arr = corvane::make_zeroed_array<double>({K});
    auto origins_arr = corvane::make_zeroed_array<double>({K});

    const distinct_inputs<T> in{posA.data(),
                                posB.data(),
                                cell.data(),
                                reinterpret_cast<const unsigned char*>(pbc.data()),
                                vol.data(),
                                lag.data(),
                                K,
                                nbins,
                                NA,
                                NB,
                                mode,
                                periodic_all,
                                cell_static,
                                same,
                                normalize,
                                r_max,
                                r2,
                                inv_dr};
    double* G = G_arr.mutable_data();
    double* norm_sum = norm_arr.mutable_data();
    double* n_origins = origins_arr.mutable_data();
    const std::size_t nk = static_cast<std::size_t>(K);
    const std::size_t nb = static_cast<std::size_t>(nbins);
    auto size = [&](distinct_record& rec) {
        rec.hist.assign(nk * nb, 0.0);
        rec.norm_sum.assign(nk, 0.0);
        rec.n_origins.assign(nk, 0.0);
    };
    const std::int32_t* rows = t1_slices.data();
    auto add = [&](const distinct_record& rec) {
        for (std::size_t k = 0; k < nk; ++k) {
            norm_sum[k] += rec.norm_sum[k];
            n_origins[k] += rec.n_origins[k];
        }
        for (std::size_t e = 0; e < nk * nb; ++e) G[e] += rec.hist[e];
    };
    {
        pybind11::gil_scoped_release release;
        corvane::sum_slice_rows<distinct_record>(
            rows, S, T_frames, n_threads, size,
            [&](distinct_record& rec, corvane::slice_bounds row) {
                if (mode.ndim == 3) distinct_row<T, 3>(in, rec, row);
                else if (mode.ndim == 2) distinct_row<T, 2>(in, rec, row);
                else distinct_row<T, 1>(in, rec, row);
            },
            add);
        const double na = static_cast<double>(NA);
        corvane::divide_by_shells(G, nk, shell, [&](std::size_t k) {
            return normalize ? norm_sum[k] : na * n_origins[k];
        });
    }
    return pybind11::make_tuple(G_arr, norm_arr, origins_arr);
}

}  // namespace pairtime
