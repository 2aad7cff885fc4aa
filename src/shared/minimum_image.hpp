// Periodic geometry in fractional coordinates for the pair kernels: wrapping into [0, 1), the
// minimum-image squared distance under a frame's Gram metric (MIC, over image_shells) and the
// cutoff limit of a cell. (pairstat keeps its own search, with its strict metric,
// capped_image_shells, lenient_r_max_limit and a finite no-image value.) Used by pairtime's
// vhf_distinct and hetdyn's g4; the wrap also by the cell transfer of the variable-cell kernels
// (shared/cell_transfer.hpp) and by pairstat's wrapped frames.
#pragma once

#include "shared/cell_metrics.hpp"
#include "shared/distance_modes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace corvane {

// s - floor(s) in [0, 1). A tiny negative s rounds to exactly 1.0, which would put the atom
// one cell beyond the grid: it becomes the largest double below 1.
inline double wrap_fractional(double s) {
    const double v = s - std::floor(s);
    return v >= 1.0 ? 0.9999999999999999 : v;
}

// ceil(inv_height·r + 1e-12): every image of a point wrapped into [0, 1) that lies within r has
// a shift of at most this many cells along the axis (the 1e-12 takes one more shell when the
// product is a whole number). A product that is not a number (a NaN radius, which counts no
// pair) gives 0 shells and a count beyond the int32 range saturates: the search bounds the
// shifts by the cell's own geometry anyway (make_image_search).
inline std::int32_t image_shells(double inv_height, double r) {
    if (!(inv_height > 0.0)) return 0;
    const double x = std::ceil(inv_height * r + 1e-12);
    if (!(x > 0.0)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    return static_cast<std::int32_t>(x);
}

// The Gram metric of the D cell rows of a distance mode, whichever record it comes from.
template <int D>
struct mode_metric {
    double gram[D][D];
    double gram_inv_diag[D];
    double inv_height[D];  // reciprocal plane (line) spacing per axis; 0 for an infinite one
};

inline mode_metric<3> mode_metric_of(const metric3_t& m) {
    mode_metric<3> r;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) r.gram[a][b] = m.gram[a][b];
        r.gram_inv_diag[a] = m.gram_inv[a][a];
        r.inv_height[a] = m.inv_height[a];
    }
    return r;
}

inline mode_metric<2> mode_metric_of(const metric2_t& m) {
    mode_metric<2> r;
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) r.gram[a][b] = m.gram[a][b];
        r.gram_inv_diag[a] = m.gram_inv[a][a];
        r.inv_height[a] = m.inv_height[a];
    }
    return r;
}

// One row: the squared length plays the Gram matrix, the reciprocal length the height.
inline mode_metric<1> mode_metric_of(const metric1_t& m) {
    mode_metric<1> r;
    r.gram[0][0] = m.len2;
    r.gram_inv_diag[0] = m.inv_len * m.inv_len;
    r.inv_height[0] = m.inv_len;
    return r;
}

// The metric of a frame's cell H over the rows of a D-dimensional distance mode; the record's
// refusal of degenerate rows propagates (RuntimeError).
template <int D>
mode_metric<D> cell_mode_metric(const double* H, const mode_axes& mode) {
    if constexpr (D == 3) return mode_metric_of(metric3(H, 0, 1, 2));
    else if constexpr (D == 2) return mode_metric_of(metric2(H, mode.axis[0], mode.axis[1]));
    else return mode_metric_of(metric1(H, mode.axis[0]));
}

// Half the smallest plane (line) spacing of the mode's rows: beyond it the minimum image of a
// pair is not unique. An axis of zero reciprocal spacing has an infinite height; a spacing
// that is not a number makes the limit NaN.
template <int D>
double r_max_limit(const mode_metric<D>& m) {
    double h = std::numeric_limits<double>::infinity();
    for (int a = 0; a < D; ++a) {
        const double x = m.inv_height[a];
        if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
        if (x > 0.0 && 1.0 / x < h) h = 1.0 / x;
    }
    return 0.5 * h;
}

// Most quadratic forms one pair may cost before a frame's search is refused.
constexpr double max_images_per_pair = 1e6;

// The minimum-image search of one frame, formed once per frame and read by every pair.
//
// The minimum over the shifts m in [-shells, shells] on periodic axes (0 on open ones) of
// q = xᵀGx, x = m + ds. Two bounds keep the search finite and cheap without changing any
// result below the radius r:
// - window: writing x = (x_P, x_O) for the periodic and open axes, q is smallest at the
//   continuous centre x*_P = -G_PP⁻¹ G_PO x_O, and rounding to the nearest lattice point
//   stays within (D_P/2)² of that, D_P being the sum of the periodic rows' lengths. So every
//   minimum has |x_a - x*_a| <= (D_P/2)·sqrt((G_PP⁻¹)_aa), and half_width adds one whole shift
//   to that. Used when the shell count exceeds the window (`wide`: a cutoff far beyond the
//   cell), where it makes a call with an enormous or infinite radius finish;
// - filter: q >= (x_a·inv_height_a)² on every axis, so a shift with |x_a| >= gcut_a
//   (r·inv_height_a plus a relative margin of 1e-6, far above the rounding of q in a cell
//   whose Gram matrix has condition tr(G)·tr(G⁻¹) <= 1e6) cannot come below r². Ill-conditioned
//   cells get no filter. With gcut_a <= 1/2 on every periodic axis at most one shift per
//   axis passes (`single`).
template <int D>
struct image_search {
    double gram[D][D];
    bool periodic[D];
    std::int32_t shells[D];  // image_shells on periodic axes, 0 on open ones
    bool wide;
    double centre[D][D];  // centre[a][b]: x*_a = Σ_b centre[a][b]·ds_b over the open axes b
    double half_width[D];
    bool filter;
    bool single;
    double gcut[D];
};

namespace detail {

// Inverse of the block of G on the np axes p (np <= 3); false unless positive definite and
// finite. Serves the window bounds only, never a distance.
template <int D>
bool block_inverse(const double (&G)[D][D], const int* p, int np, double (&inv)[3][3]) {
    if (np == 1) {
        const double g = G[p[0]][p[0]];
        if (!(g > 0.0)) return false;
        inv[0][0] = 1.0 / g;
    } else if (np == 2) {
        const double a = G[p[0]][p[0]], b = G[p[0]][p[1]], d = G[p[1]][p[1]];
        const double det = a * d - b * b;
        if (!(det > 0.0)) return false;
        inv[0][0] = d / det;
        inv[0][1] = inv[1][0] = -b / det;
        inv[1][1] = a / det;
    } else if (np == 3) {
        double g[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) g[i][j] = G[p[i]][p[j]];
        const double c00 = g[1][1] * g[2][2] - g[1][2] * g[2][1];
        const double c01 = g[1][2] * g[2][0] - g[1][0] * g[2][2];
        const double c02 = g[1][0] * g[2][1] - g[1][1] * g[2][0];
        const double det = g[0][0] * c00 + g[0][1] * c01 + g[0][2] * c02;
        if (!(det > 0.0)) return false;
        inv[0][0] = c00 / det;
        inv[1][0] = inv[0][1] = c01 / det;
        inv[2][0] = inv[0][2] = c02 / det;
        inv[1][1] = (g[0][0] * g[2][2] - g[0][2] * g[2][0]) / det;
        inv[2][1] = inv[1][2] = (g[0][1] * g[2][0] - g[0][0] * g[2][1]) / det;
        inv[2][2] = (g[0][0] * g[1][1] - g[0][1] * g[1][0]) / det;
    }
    for (int i = 0; i < np; ++i)
        for (int j = 0; j < np; ++j)
            if (!std::isfinite(inv[i][j])) return false;
    return true;
}

// d plus the shift m that brings a wrapped difference (|d| < 1) nearest to 0, added as m + d:
// m = -round(d), rounded by adding and taking away 1.5·2^52 (exact for |d| < 2^51, ties to
// even; a tie |d| = 1/2 is never within the cutoff of a single search).
inline double nearest_image(double d) {
    constexpr double big = 6755399441055744.0;
    const double m = -((d + big) - big);
    return m + d;
}

// q = Σ_r x_r·(Σ_c G_rc·x_c), both sums ascending from the left.
template <int D>
inline double quadratic_form(const double (&G)[D][D], const double* x) {
    if constexpr (D == 3) {
        const double row0 = (G[0][0] * x[0] + G[0][1] * x[1]) + G[0][2] * x[2];
        const double row1 = (G[1][0] * x[0] + G[1][1] * x[1]) + G[1][2] * x[2];
        const double row2 = (G[2][0] * x[0] + G[2][1] * x[1]) + G[2][2] * x[2];
        return (x[0] * row0 + x[1] * row1) + x[2] * row2;
    } else if constexpr (D == 2) {
        return x[0] * (G[0][0] * x[0] + G[0][1] * x[1]) + x[1] * (G[1][0] * x[0] + G[1][1] * x[1]);
    } else {
        return (x[0] * G[0][0]) * x[0];
    }
}

// The shifts to try per axis, or false when some axis has none (then no shift is within r,
// or the pair's coordinates are not numbers).
template <int D>
bool shift_ranges(const image_search<D>& s, const double* ds, std::int64_t* lo, std::int64_t* hi) {
    for (int a = 0; a < D; ++a) {
        double l = 0.0, h = 0.0;
        if (s.periodic[a]) {
            l = -static_cast<double>(s.shells[a]);
            h = static_cast<double>(s.shells[a]);
            if (s.wide) {
                double xc = 0.0;
                for (int b = 0; b < D; ++b)
                    if (!s.periodic[b]) xc += s.centre[a][b] * ds[b];
                const double wl = std::ceil(xc - s.half_width[a] - ds[a]);
                const double wh = std::floor(xc + s.half_width[a] - ds[a]);
                if (!(wl <= wh)) return false;
                if (wl > l) l = wl;
                if (wh < h) h = wh;
            }
        }
        if (s.filter) {
            // One integer of slack on each side: the filter only has to keep every shift
            // that can count.
            const double fl = std::floor(-s.gcut[a] - ds[a]);
            const double fh = std::ceil(s.gcut[a] - ds[a]);
            if (!(fl <= fh)) return false;
            if (fl > l) l = fl;
            if (fh < h) h = fh;
        }
        if (!(l <= h)) return false;
        lo[a] = static_cast<std::int64_t>(l);
        hi[a] = static_cast<std::int64_t>(h);
    }
    return true;
}

// The smallest q over the box of shifts, m_0 outermost; a q that is not a number never wins.
template <int D>
double min_over_shifts(const double (&G)[D][D], const double* ds, const std::int64_t* lo,
                       const std::int64_t* hi) {
    double best = std::numeric_limits<double>::infinity();
    double x[D];
    for (std::int64_t m0 = lo[0]; m0 <= hi[0]; ++m0) {
        x[0] = static_cast<double>(m0) + ds[0];
        if constexpr (D == 1) {
            const double q = quadratic_form<1>(G, x);
            if (q < best) best = q;
        } else {
            for (std::int64_t m1 = lo[1]; m1 <= hi[1]; ++m1) {
                x[1] = static_cast<double>(m1) + ds[1];
                if constexpr (D == 2) {
                    const double q = quadratic_form<2>(G, x);
                    if (q < best) best = q;
                } else {
                    for (std::int64_t m2 = lo[2]; m2 <= hi[2]; ++m2) {
                        x[2] = static_cast<double>(m2) + ds[2];
                        const double q = quadratic_form<3>(G, x);
                        if (q < best) best = q;
                    }
                }
            }
        }
    }
    return best;
}

template <int D>
double mic_search(const image_search<D>& s, const double* ds) {
    std::int64_t lo[D], hi[D];
    if (!shift_ranges(s, ds, lo, hi)) return std::numeric_limits<double>::infinity();
    return min_over_shifts(s.gram, ds, lo, hi);
}

}  // namespace detail

// The search of a frame with metric m, periodic flags per mode axis and radius r. Refuses
// (ValueError: an input beyond the supported range) a frame whose pairs would each need more
// than max_images_per_pair forms: a cutoff far beyond a cell so thin or degenerate that even
// its own geometry allows no bound.
template <int D>
image_search<D> make_image_search(const mode_metric<D>& m, const bool* periodic, double r) {
    image_search<D> s{};
    int p[D], o[D], np = 0, no = 0;
    for (int a = 0; a < D; ++a) {
        for (int b = 0; b < D; ++b) s.gram[a][b] = m.gram[a][b];
        s.periodic[a] = periodic[a];
        s.shells[a] = periodic[a] ? image_shells(m.inv_height[a], r) : 0;
        if (periodic[a]) p[np++] = a;
        else o[no++] = a;
    }
    double inv[3][3] = {};
    const bool invertible = detail::block_inverse(m.gram, p, np, inv);
    double span_P = 0.0;
    for (int i = 0; i < np; ++i) span_P += std::sqrt(m.gram[p[i]][p[i]]);
    const double inf = std::numeric_limits<double>::infinity();
    double cost = 1.0;
    for (int i = 0; i < np; ++i) {
        const int a = p[i];
        double w = inf;
        if (invertible) {
            w = 0.5 * span_P * std::sqrt(inv[i][i]) + 1.0;
            if (!(w < inf)) w = inf;
            for (int j = 0; j < no; ++j) {
                double c = 0.0;
                for (int k = 0; k < np; ++k) c += inv[i][k] * m.gram[p[k]][o[j]];
                s.centre[a][o[j]] = -c;
            }
        }
        s.half_width[a] = w;
        const double window = 2.0 * std::ceil(w) + 1.0;
        const double full = 2.0 * static_cast<double>(s.shells[a]) + 1.0;
        if (full > window) s.wide = true;
        cost *= full < window ? full : window;
    }
    if (!(cost <= max_images_per_pair))
        throw std::invalid_argument(
            "Minimum-image search too large: more than 1000000 periodic images per pair "
            "(r_max far beyond a thin or degenerate cell).");
    double tr = 0.0, tr_inv = 0.0;
    for (int a = 0; a < D; ++a) {
        tr += m.gram[a][a];
        tr_inv += m.gram_inv_diag[a];
    }
    // The filter bounds each axis by its plane spacing: an inv_height of 0 (an inverse Gram
    // matrix that underflowed, in a cell of some 1e50 lengths) bounds nothing.
    bool spacings = true;
    for (int a = 0; a < D; ++a) spacings = spacings && m.inv_height[a] > 0.0;
    s.filter = r > 0.0 && spacings && tr * tr_inv <= 1e6;
    s.single = s.filter;
    for (int a = 0; a < D; ++a) {
        // At most the largest double: the offset hulls of open edge cells reach to infinity,
        // and an infinite gcut would leave them unbounded on both sides (their band bounds
        // then not numbers) for an infinite r.
        s.gcut[a] = std::min(r * m.inv_height[a] * (1.0 + 1e-6),
                             std::numeric_limits<double>::max());
        if (periodic[a] && !(s.gcut[a] <= 0.5)) s.single = false;
    }
    return s;
}

// Minimum-image squared distance of a pair whose fractional difference along the mode axes is
// ds (second point minus first; both wrapped on periodic axes). Below r² (r being the search's
// radius) it is exactly the minimum of q over every shift within image_shells; otherwise it is
// some value >= r² (+inf when no shift comes within r).
template <int D>
inline double MIC(const image_search<D>& s, const double* ds) {
    if (s.single) {
        // Only the nearest image can lie within r on each axis.
        double x[D];
        for (int a = 0; a < D; ++a) {
            const double d = ds[a];
            if (s.periodic[a]) {
                if (!(std::fabs(d) < 1.0)) return detail::mic_search(s, ds);
                x[a] = detail::nearest_image(d);
            } else {
                x[a] = d;
            }
            if (!(std::fabs(x[a]) < s.gcut[a])) return std::numeric_limits<double>::infinity();
        }
        return detail::quadratic_form<D>(s.gram, x);
    }
    return detail::mic_search(s, ds);
}

namespace detail {

// x along an axis: the nearest image on a periodic axis, the difference itself on an open one.
template <bool Periodic>
inline double axis_offset(const double* c, std::int32_t p, double u) {
    const double d = c[p] - u;
    if constexpr (Periodic) return nearest_image(d);
    else return d;
}

// The loop of MIC_wrapped_single for one combination of periodic axes (a compile-time mask, so
// that open axes cost no selection), on scalars so that GCC vectorises it. G is symmetric: the
// lower entries are read from the upper ones, which hold the same values.
template <int D, bool P0, bool P1, bool P2>
void nearest_forms(const double (&G)[D][D], const double* const* c, const double* u,
                   std::int32_t n, double* out) {
    const double u0 = u[0];
    const double* c0 = c[0];
    if constexpr (D == 1) {
        const double G00 = G[0][0];
        for (std::int32_t p = 0; p < n; ++p) {
            const double x0 = axis_offset<P0>(c0, p, u0);
            out[p] = (x0 * G00) * x0;
        }
    } else if constexpr (D == 2) {
        const double u1 = u[1];
        const double* c1 = c[1];
        const double G00 = G[0][0], G01 = G[0][1], G11 = G[1][1];
        for (std::int32_t p = 0; p < n; ++p) {
            const double x0 = axis_offset<P0>(c0, p, u0);
            const double x1 = axis_offset<P1>(c1, p, u1);
            out[p] = x0 * (G00 * x0 + G01 * x1) + x1 * (G01 * x0 + G11 * x1);
        }
    } else {
        const double u1 = u[1], u2 = u[2];
        const double* c1 = c[1];
        const double* c2 = c[2];
        const double G00 = G[0][0], G01 = G[0][1], G02 = G[0][2];
        const double G11 = G[1][1], G12 = G[1][2], G22 = G[2][2];
        for (std::int32_t p = 0; p < n; ++p) {
            const double x0 = axis_offset<P0>(c0, p, u0);
            const double x1 = axis_offset<P1>(c1, p, u1);
            const double x2 = axis_offset<P2>(c2, p, u2);
            const double row0 = (G00 * x0 + G01 * x1) + G02 * x2;
            const double row1 = (G01 * x0 + G11 * x1) + G12 * x2;
            const double row2 = (G02 * x0 + G12 * x1) + G22 * x2;
            out[p] = (x0 * row0 + x1 * row1) + x2 * row2;
        }
    }
}

}  // namespace detail

// MIC of a `single` search for n pairs at once: out[p] for ds_a = s[a][p] - u[a], the
// coordinates wrapped on the periodic axes (so |ds| < 1 there, or NaN). In a single search
// only the nearest shift on every axis can come within r (any shift below r² passes the
// filter, and at most one per axis does), so out[p] is the form of the nearest image: the
// minimum when that is below r², and >= r² otherwise, like MIC. Written without branches so
// that the loop over a run of candidates vectorises.
template <int D>
void MIC_wrapped_single(const image_search<D>& s, const double* const* coords, const double* u,
                        std::int32_t n, double* out) {
    const auto& G = s.gram;
    const bool p0 = s.periodic[0];
    if constexpr (D == 1) {
        if (p0) detail::nearest_forms<1, true, false, false>(G, coords, u, n, out);
        else detail::nearest_forms<1, false, false, false>(G, coords, u, n, out);
    } else if constexpr (D == 2) {
        switch ((p0 ? 1 : 0) | (s.periodic[1] ? 2 : 0)) {
            case 0: return detail::nearest_forms<2, false, false, false>(G, coords, u, n, out);
            case 1: return detail::nearest_forms<2, true, false, false>(G, coords, u, n, out);
            case 2: return detail::nearest_forms<2, false, true, false>(G, coords, u, n, out);
            default: return detail::nearest_forms<2, true, true, false>(G, coords, u, n, out);
        }
    } else {
        switch ((p0 ? 1 : 0) | (s.periodic[1] ? 2 : 0) | (s.periodic[2] ? 4 : 0)) {
            case 0: return detail::nearest_forms<3, false, false, false>(G, coords, u, n, out);
            case 1: return detail::nearest_forms<3, true, false, false>(G, coords, u, n, out);
            case 2: return detail::nearest_forms<3, false, true, false>(G, coords, u, n, out);
            case 3: return detail::nearest_forms<3, true, true, false>(G, coords, u, n, out);
            case 4: return detail::nearest_forms<3, false, false, true>(G, coords, u, n, out);
            case 5: return detail::nearest_forms<3, true, false, true>(G, coords, u, n, out);
            case 6: return detail::nearest_forms<3, false, true, true>(G, coords, u, n, out);
            default: return detail::nearest_forms<3, true, true, true>(G, coords, u, n, out);
        }
    }
}

}  // namespace corvane
