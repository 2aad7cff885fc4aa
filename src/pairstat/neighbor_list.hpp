// Verlet neighbour list of rdf: for every A atom the B atoms within rc = cutoff + skin at the
// frame of the last rebuild, reused over later frames while no pair can have entered the
// cutoff unlisted.
#pragma once

#include "pairstat/cell_grid.hpp"
#include "pairstat/frame_coords.hpp"
#include "pairstat/geometry.hpp"
#include "pairstat/min_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pairstat {

// The arrays one range kernel reads, and the constants it derives once.
template <class T>
struct rdf_inputs {
    const T* pos_a = nullptr;  // (T, NA, 3)
    const T* pos_b = nullptr;  // (T, NB, 3)
    const double* cell = nullptr;  // (T, 3, 3)
    // (T, 3), read as bytes: a bool array built from raw memory may hold any byte value, and
    // any nonzero byte is true.
    const unsigned char* pbc = nullptr;
    const double* vol = nullptr;   // (T,)
    std::int64_t na = 0, nb = 0;
    mode_axes mode{};
    bool same = false, periodic_all = false, cell_static = false;
    bool skip_diagonal = false;  // same set: atom i is not its own neighbour
    // Same set read from one buffer: d(i, j) and d(j, i) are computed from negated separations
    // and are bit for bit equal, so each unordered pair is listed once (j > i) and counted
    // twice.
    bool symmetric = false;
    double r_eff = 0, r_eff2 = 0;  // histogram cutoff nbins * dr
    double rc = 0, rc2 = 0;        // list radius: cutoff + skin
    double skin = 0;               // max(skin, 0), 0 when not a number
    double dr = 0;
    int nbins = 0;
};

// Pair counts per bin: a pair is kept when d^2 < cutoff^2 and lands in floor(d / dr) when that
// lies in [0, nbins); the test is made in double before any conversion, so a d^2 below zero
// (rounding) or not a number is dropped.
struct bin_sink {
    std::int64_t* hist = nullptr;
    double r_eff2 = 0, dr = 1, nbins = 0;
    std::int64_t weight = 1;  // 2 when each unordered pair stands for both orders
    void add(double d2) const {
        if (d2 < r_eff2) {
            const double q = std::sqrt(d2) / dr;
            if (q >= 0 && q < nbins) hist[static_cast<std::size_t>(q)] += weight;
        }
    }
    // A searched value compared with limit2 (strictly) and then counted here.
    value_use use(double limit2) const {
        value_use u;
        u.limit2 = limit2;
        u.bins = true;
        u.r_eff2 = r_eff2;
        u.dr = dr;
        u.nbins = nbins;
        return u;
    }
};

struct neighbor_list {
    bool valid = false;
    bool used_grid = false;
    int ndim = 0;
    std::int64_t n_a = 0, n_b = 0;
    // 64-bit offsets: a list may hold more than 2^31 pairs.
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> neighbors;
    std::vector<double> ref_a[3], ref_b[3];
    double ref_cell[9] = {};
    bool ref_periodic[3] = {false, false, false};
    sorted_cell_grid grid;
    std::vector<double> scratch;
    std::vector<std::int32_t> cursor;

    neighbor_list(std::int64_t na, std::int64_t nb, int d) : ndim(d), n_a(na), n_b(nb) {
        offsets.assign(static_cast<std::size_t>(na) + 1, 0);
        for (int k = 0; k < d; ++k) {
            ref_a[k].assign(static_cast<std::size_t>(na), 0.0);
            ref_b[k].assign(static_cast<std::size_t>(nb), 0.0);
        }
    }
};

// Rebuild the list for frame t, whose coordinates are f, with the frame's search (metric,
// shells, periodic flags). Every pair found within the cutoff is also binned here, with the
// same squared distance the binning pass would compute, so a rebuild frame needs no second
// pass. With store false (no skin: the list is never reused) the pairs are binned only.
template <class T, class U, int D>
void rebuild_neighbor_list(neighbor_list& nl, const rdf_inputs<T>& in, const frame_coords<U>& f,
                           std::int64_t t, const image_search& s, bool store,
                           const bin_sink& sink) {
    const std::int64_t na = in.na, nb = in.nb;
    const double* cell_t = in.cell + t * 9;
    std::copy(cell_t, cell_t + 9, nl.ref_cell);
    for (int k = 0; k < 3; ++k) nl.ref_periodic[k] = s.periodic[k];
    for (int k = 0; k < D; ++k) {
        double* ra = nl.ref_a[k].data();
        double* rb = nl.ref_b[k].data();
        const int ax = in.mode.axis[k];
        for (std::int64_t i = 0; i < na; ++i) ra[i] = f.av(i, ax);
        for (std::int64_t j = 0; j < nb; ++j) rb[j] = f.bv(j, ax);
    }
    nl.neighbors.clear();
    nl.offsets[0] = 0;

    bool grid_ok = D >= 2;
    for (int k = 0; k < D; ++k)
        if (s.periodic[k] && s.shells[k] > 1) grid_ok = false;

    double w[3];
    search_window(s, in.rc, w);
    const double rc2 = in.rc2;
    const bool skip_diag = in.skip_diagonal;
    const bool symmetric = in.symmetric;
    double ds[3] = {0, 0, 0};

    if (grid_ok) {
        sorted_cell_grid& grid = nl.grid;
        const double* sb[3] = {nl.ref_b[0].data(), D > 1 ? nl.ref_b[1].data() : nullptr,
                               D > 2 ? nl.ref_b[2].data() : nullptr};
        // Cells sized for the radius widened by the window's rounding margin: the computed
        // inverse Gram diagonal of a strongly skewed cell may be too small by more than the
        // last bits, and grid cells narrower than rc would put pairs within rc two cells apart.
        size_sorted_grid(grid, s.g, in.rc * s.window_scale, D == 3 ? 512 : 1024, nb);
        fill_sorted_grid(grid, nb, sb);
        int wc[3][max_window_cells];
        int nw[3] = {1, 1, 1};
        wc[1][0] = wc[2][0] = 0;
        const std::int32_t* cstart = grid.cell_start.data();
        const std::int32_t* atom = grid.atom.data();
        const double* gc[3] = {grid.coord[0].data(), D > 1 ? grid.coord[1].data() : nullptr,
                               D > 2 ? grid.coord[2].data() : nullptr};
        const double* glo[3] = {grid.lo[0].data(), D > 1 ? grid.lo[1].data() : nullptr,
                                D > 2 ? grid.lo[2].data() : nullptr};
        const double* ghi[3] = {grid.hi[0].data(), D > 1 ? grid.hi[1].data() : nullptr,
                                D > 2 ? grid.hi[2].data() : nullptr};
        const std::int64_t n0 = grid.n[0], n1 = grid.n[1];
        // Shifts searched per axis: the grid path runs only with at most one shell on every
        // periodic axis.
        int nshift[3] = {0, 0, 0};
        for (int k = 0; k < D; ++k)
            nshift[k] = s.periodic[k] ? std::max(0, std::min(s.shells[k], 1)) : 0;
        std::vector<double>& qbuf = nl.scratch;
        // Cells whose every atom is provably beyond rc are skipped: the eigenvalue bound,
        // reduced by the rounding margin of the form, times the squared fractional distance.
        double prune_scale = 0.0;
        if (std::isfinite(s.window_scale))
            prune_scale = gram_eigen_lower_bound(s.g) / (s.window_scale * s.window_scale);
        std::vector<std::int32_t>& cursor_store = nl.cursor;
        if (symmetric) cursor_store.assign(grid.cell_start.begin(), grid.cell_start.end() - 1);
        std::int32_t* cursor = cursor_store.data();
        for (std::int64_t i = 0; i < na; ++i) {
            double ai[3] = {0, 0, 0};
            for (int k = 0; k < D; ++k) {
                ai[k] = nl.ref_a[k][static_cast<std::size_t>(i)];
                const int c = corvane::grid_cell(ai[k], grid.n[k]);
                nw[k] = window_cells(c, grid.n[k], grid.reach[k], s.periodic[k], wc[k]);
            }
            for (int x0 = 0; x0 < nw[0]; ++x0)
                for (int x1 = 0; x1 < nw[1]; ++x1)
                    for (int x2 = 0; x2 < nw[2]; ++x2) {
                        const std::int64_t c = wc[0][x0] + n0 * (wc[1][x1] + n1 * wc[2][x2]);
                        std::int32_t p0 = cstart[c];
                        const std::int32_t p1 = cstart[c + 1];
                        if (symmetric) {
                            // A cell lists its atoms in ascending index order and the A atoms
                            // come in ascending order: only the suffix j > i is needed, and
                            // its start only moves forward.
                            std::int32_t& cur = cursor[c];
                            while (cur < p1 && atom[cur] <= i) ++cur;
                            p0 = cur;
                        }
                        if (p0 >= p1) continue;
                        // The shifts that can bring some atom of this cell within the window:
                        // u = (s_B - s_A) - m is monotone in s_B, so the cell's extreme
                        // coordinates bound every atom's u. Any other shift has a form above
                        // rc^2 for every atom of the cell.
                        double mk[3][3];
                        int nm[3] = {1, 1, 1};
                        bool any = true;
                        for (int k = 0; k < D && any; ++k) {
                            const double lo = glo[k][c] - ai[k], hi = ghi[k][c] - ai[k];
                            int cnt = 0;
                            for (int m = -nshift[k]; m <= nshift[k]; ++m) {
                                const double md = static_cast<double>(m);
                                if (hi - md >= -w[k] && lo - md <= w[k]) mk[k][cnt++] = md;
                            }
                            nm[k] = cnt;
                            any = cnt > 0;
                        }
                        if (!any) continue;
                        bool single = true;
                        for (int k = 0; k < D; ++k) single = single && nm[k] == 1;
                        if (single && prune_scale > 0) {
                            // |u_k| is at least the distance of the cell's u range from 0 on
                            // every axis; with the smallest eigenvalue of the metric this
                            // bounds every atom's form from below.
                            double s2 = 0.0;
                            for (int k = 0; k < D; ++k) {
                                const double l = (glo[k][c] - ai[k]) - mk[k][0];
                                const double h = (ghi[k][c] - ai[k]) - mk[k][0];
                                const double dk = l > 0 ? l : (h < 0 ? -h : 0.0);
                                s2 += dk * dk;
                            }
                            if (s2 * prune_scale > rc2) continue;
                        }
                        const std::size_t len = static_cast<std::size_t>(p1 - p0);
                        if (qbuf.size() < len) qbuf.resize(len);
                        double* q = qbuf.data();
                        if (single) {
                            const double m0 = mk[0][0], m1 = D > 1 ? mk[1][0] : 0.0,
                                         m2 = D > 2 ? mk[2][0] : 0.0;
                            for (std::size_t p = 0; p < len; ++p) {
                                double u[3] = {0, 0, 0};
                                u[0] = (gc[0][p0 + p] - ai[0]) - m0;
                                if (D > 1) u[1] = (gc[1][p0 + p] - ai[1]) - m1;
                                if (D > 2) u[2] = (gc[2][p0 + p] - ai[2]) - m2;
                                q[p] = mic_form<D>(u, s.g);
                            }
                        } else {
                            for (std::size_t p = 0; p < len; ++p) {
                                double d[3] = {0, 0, 0}, u[3] = {0, 0, 0};
                                for (int k = 0; k < D; ++k) d[k] = gc[k][p0 + p] - ai[k];
                                double best = no_image;
                                for (int c0 = 0; c0 < nm[0]; ++c0) {
                                    u[0] = d[0] - mk[0][c0];
                                    for (int c1 = 0; c1 < (D > 1 ? nm[1] : 1); ++c1) {
                                        if (D > 1) u[1] = d[1] - mk[1][c1];
                                        for (int c2 = 0; c2 < (D > 2 ? nm[2] : 1); ++c2) {
                                            if (D > 2) u[2] = d[2] - mk[2][c2];
                                            const double f = mic_form<D>(u, s.g);
                                            if (f < best) best = f;
                                        }
                                    }
                                }
                                q[p] = best;
                            }
                        }
                        for (std::size_t p = 0; p < len; ++p) {
                            if (!(q[p] < rc2)) continue;
                            const std::int32_t j = atom[p0 + p];
                            if (skip_diag && (symmetric ? j <= i : j == i)) continue;
                            if (store) nl.neighbors.push_back(j);
                            sink.add(q[p]);
                        }
                    }
            nl.offsets[static_cast<std::size_t>(i) + 1] =
                static_cast<std::int64_t>(nl.neighbors.size());
        }
    } else {
        const value_use use = sink.use(rc2);
        for (std::int64_t i = 0; i < na; ++i) {
            double ai[3] = {0, 0, 0};
            for (int k = 0; k < D; ++k) ai[k] = nl.ref_a[k][static_cast<std::size_t>(i)];
            for (std::int64_t j = symmetric ? i + 1 : 0; j < nb; ++j) {
                if (skip_diag && j == i) continue;
                for (int k = 0; k < D; ++k)
                    ds[k] = nl.ref_b[k][static_cast<std::size_t>(j)] - ai[k];
                const double q = min_image_d2<D>(ds, s, w, use);
                if (q < rc2) {
                    if (store) nl.neighbors.push_back(static_cast<std::int32_t>(j));
                    sink.add(q);
                }
            }
            nl.offsets[static_cast<std::size_t>(i) + 1] =
                static_cast<std::int64_t>(nl.neighbors.size());
        }
    }
    nl.used_grid = grid_ok;
    nl.valid = true;
}

// True when the list built at an earlier frame still holds every pair that can be within the
// cutoff at frame t (coordinates f): every atom has moved less than half the skin left after the
// change of the cell's mode rows. Displacements are minimum-image ones, so an atom that crossed
// a periodic boundary since the rebuild (and was wrapped to the other side) counts with its
// true move. A displacement or cell that is not a number forces a rebuild.
template <class T, class U, int D>
bool neighbor_list_reusable(const neighbor_list& nl, const rdf_inputs<T>& in,
                            const frame_coords<U>& f, std::int64_t t, const image_search& s) {
    if (!nl.valid) return false;
    if (!(in.skin > 0)) return false;
    // A list built with an axis open misses the image pairs once that axis is periodic.
    for (int k = 0; k < D; ++k)
        if (nl.ref_periodic[k] != s.periodic[k]) return false;
    const double* cell_t = in.cell + t * 9;
    double dh2 = 0.0;
    for (int k = 0; k < D; ++k)
        for (int c = 0; c < 3; ++c) {
            const int e = in.mode.axis[k] * 3 + c;
            const double d = cell_t[e] - nl.ref_cell[e];
            dh2 += d * d;
        }
    const double dh = std::sqrt(dh2);
    // A change of the rows moves a pair by at most sqrt(d) * dH times its largest fractional
    // separation, which for pairs that matter is bounded by rc * inv_height (not by 1 when the
    // list radius exceeds a plane spacing or the cell is strongly skewed).
    double reach = 1.0;
    for (int k = 0; k < D; ++k) reach = std::max(reach, in.rc * s.g.inv_height[k]);
    const double half = 0.5 * (in.skin - reach * (std::sqrt(static_cast<double>(D)) * dh));
    if (!(half > 0)) return false;
    if (nl.used_grid)
        for (int k = 0; k < D; ++k)
            if (s.periodic[k] && s.shells[k] > 1) return false;
    const double half2 = half * half;
    double w[3];
    search_window(s, half, w);
    value_use use;
    use.limit2 = half2;
    use.inclusive = true;
    double ds[3] = {0, 0, 0};
    for (std::int64_t i = 0; i < in.na; ++i) {
        for (int k = 0; k < D; ++k)
            ds[k] = f.av(i, in.mode.axis[k]) - nl.ref_a[k][static_cast<std::size_t>(i)];
        if (!(min_image_d2<D>(ds, s, w, use) <= half2)) return false;
    }
    // One buffer for both sets: the B displacements are the A ones.
    for (std::int64_t j = 0; j < (in.symmetric ? 0 : in.nb); ++j) {
        for (int k = 0; k < D; ++k)
            ds[k] = f.bv(j, in.mode.axis[k]) - nl.ref_b[k][static_cast<std::size_t>(j)];
        if (!(min_image_d2<D>(ds, s, w, use) <= half2)) return false;
    }
    return true;
}

// Bin the listed pairs of a frame whose coordinates are f.
template <class T, class U, int D>
void bin_listed_pairs(neighbor_list& nl, const rdf_inputs<T>& in, const frame_coords<U>& f,
                      const image_search& s, const bin_sink& sink) {
    double w[3];
    search_window(s, in.r_eff, w);
    const value_use use = sink.use(sink.r_eff2);
    const std::int32_t* nbr = nl.neighbors.data();
    const std::int64_t* off = nl.offsets.data();
    const bool skip_diag = in.skip_diagonal;
    const int ax0 = in.mode.axis[0], ax1 = in.mode.axis[1], ax2 = in.mode.axis[2];
    const U* pb = f.b;
    const cell_metric g = s.g;
    const bool nearest = nearest_regime(s, w);
    const bool per0 = s.periodic[0], per1 = s.periodic[1], per2 = s.periodic[2];
    const double r_eff2 = sink.r_eff2, dr = sink.dr, nbins = sink.nbins;
    std::int64_t* hist = sink.hist;
    const std::int64_t weight = sink.weight;
    std::vector<double>& buf = nl.scratch;
    for (std::int64_t i = 0; i < in.na; ++i) {
        double ai[3] = {0, 0, 0};
        for (int k = 0; k < D; ++k) ai[k] = f.av(i, in.mode.axis[k]);
        const std::int64_t b0 = off[i], e = off[i + 1];
        const std::size_t len = static_cast<std::size_t>(e - b0);
        if (buf.size() < len) buf.resize(len);
        double* d2s = buf.data();
        // Squared distances first, then the bins: the second loop has no gathers and its
        // square roots and divisions pipeline.
        for (std::size_t p = 0; p < len; ++p) {
            const std::int64_t j = nbr[b0 + static_cast<std::int64_t>(p)];
            const U* bj = pb + j * 3;
            double ds[3] = {0, 0, 0};
            ds[0] = static_cast<double>(bj[ax0]) - ai[0];
            if (D > 1) ds[1] = static_cast<double>(bj[ax1]) - ai[1];
            if (D > 2) ds[2] = static_cast<double>(bj[ax2]) - ai[2];
            double d2;
            bool near_ok = nearest;
            for (int k = 0; k < D; ++k) near_ok = near_ok && std::fabs(ds[k]) <= 1.5;
            if (near_ok) {
                double u[3] = {ds[0], ds[1], ds[2]};
                const bool per[3] = {per0, per1, per2};
                for (int k = 0; k < D; ++k)
                    if (per[k])
                        u[k] = ds[k] - static_cast<double>((ds[k] > 0.5) - (ds[k] < -0.5));
                d2 = mic_form<D>(u, g);
            } else {
                d2 = min_image_d2<D>(ds, s, w, use);
            }
            if (skip_diag && j == i) d2 = no_image;
            d2s[p] = d2;
        }
        for (std::size_t p = 0; p < len; ++p) {
            const double d2 = d2s[p];
            if (d2 < r_eff2) {
                const double q = std::sqrt(d2) / dr;
                if (q >= 0 && q < nbins) hist[static_cast<std::size_t>(q)] += weight;
            }
        }
    }
}

}  // namespace pairstat
