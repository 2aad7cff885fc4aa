// Distance modes and cell geometry of rdf: the metric of the mode's cell rows with its
// reciprocal plane spacings, the cutoff limit, image shells and the quadratic form of the
// minimum-image distance. The mode itself and the measure of a frame are the shared ones
// (shared/distance_modes.hpp); the rest differs from shared/cell_metrics.hpp and
// shared/minimum_image.hpp in rounding and NaN rules that rdf's results are pinned to, and the
// names say how.
#pragma once

#include "shared/cell_metrics.hpp"
#include "shared/distance_modes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace pairstat {

// xyz=1, xy=2, xz=3, yz=4, x=5, y=6, z=7. rdf reads only the first ndim axis slots.
using corvane::mode_axes;

// The metric of the mode's cell rows, built by the strict metrics below. In 1-D only gram[0][0]
// (the squared length) is used, gram_inv[0][0] is its reciprocal and inv_height[0] the
// reciprocal length.
struct cell_metric {
    int ndim = 0;
    double gram[3][3] = {};
    double gram_inv[3][3] = {};
    double inv_height[3] = {};
    double det = 0.0;  // of gram (len2 in 1-D), as tested above
};

// Row `row` of a frame's (3, 3) cell.
inline const double* cell_row(const double* cell, int row) { return cell + 3 * row; }

// The strict metrics differ from corvane::metric3/2/1 on purpose: a determinant (length) that is
// not a number is refused too, with rdf's own messages, and inv_height is the length of the
// reciprocal vector, which may differ from sqrt(gram_inv[k][k]) in the last bits.
inline cell_metric strict_metric3(const double* cell, const mode_axes& m) {
    cell_metric r;
    r.ndim = 3;
    const double* a[3] = {cell_row(cell, m.axis[0]), cell_row(cell, m.axis[1]),
                          cell_row(cell, m.axis[2])};
    auto& G = r.gram;
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) G[i][j] = G[j][i] = corvane::row_dot(a[i], a[j]);
    const double C00 = G[2][2] * G[1][1] - G[1][2] * G[1][2];
    const double C01 = G[1][2] * G[2][0] - G[2][2] * G[0][1];
    const double C02 = G[1][2] * G[0][1] - G[1][1] * G[0][2];
    const double det = (G[0][1] * C01 + G[0][0] * C00) + G[0][2] * C02;
    if (!(det > 0)) throw std::runtime_error("Bad cell metric det<=0.");
    r.det = det;
    const double rd = 1.0 / det;
    auto& I = r.gram_inv;
    I[0][0] = C00 * rd;
    I[0][1] = I[1][0] = C01 * rd;
    I[0][2] = I[2][0] = C02 * rd;
    I[1][1] = (G[2][2] * G[0][0] - G[0][2] * G[0][2]) * rd;
    I[1][2] = I[2][1] = (G[0][2] * G[0][1] - G[1][2] * G[0][0]) * rd;
    I[2][2] = (G[1][1] * G[0][0] - G[0][1] * G[0][1]) * rd;
    for (int k = 0; k < 3; ++k) {
        double s2 = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double v = (I[k][0] * a[0][c] + I[k][1] * a[1][c]) + I[k][2] * a[2][c];
            s2 += v * v;
        }
        r.inv_height[k] = std::sqrt(s2);
    }
    return r;
}

inline cell_metric strict_metric2(const double* cell, const mode_axes& m) {
    cell_metric r;
    r.ndim = 2;
    const double* a0 = cell_row(cell, m.axis[0]);
    const double* a1 = cell_row(cell, m.axis[1]);
    auto& G = r.gram;
    G[0][0] = corvane::row_dot(a0, a0);
    G[1][1] = corvane::row_dot(a1, a1);
    G[0][1] = G[1][0] = corvane::row_dot(a0, a1);
    const double det = G[1][1] * G[0][0] - G[0][1] * G[0][1];
    if (!(det > 0)) throw std::runtime_error("Bad 2D metric det<=0.");
    r.det = det;
    const double rd = 1.0 / det;
    auto& I = r.gram_inv;
    I[0][0] = G[1][1] * rd;
    I[1][1] = G[0][0] * rd;
    I[0][1] = I[1][0] = rd * (-G[0][1]);
    for (int k = 0; k < 2; ++k) {
        double s2 = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double v = I[k][0] * a0[c] + I[k][1] * a1[c];
            s2 += v * v;
        }
        r.inv_height[k] = std::sqrt(s2);
    }
    return r;
}

inline cell_metric strict_metric1(const double* cell, const mode_axes& m) {
    cell_metric r;
    r.ndim = 1;
    const double* a0 = cell_row(cell, m.axis[0]);
    const double len2 = corvane::row_dot(a0, a0);
    if (!(len2 > 0)) throw std::runtime_error("Bad 1D metric <=0.");
    r.gram[0][0] = len2;
    r.det = len2;
    r.gram_inv[0][0] = 1.0 / len2;
    r.inv_height[0] = 1.0 / std::sqrt(len2);
    return r;
}

inline cell_metric strict_mode_metric(const double* cell, const mode_axes& m) {
    if (m.ndim == 3) return strict_metric3(cell, m);
    if (m.ndim == 2) return strict_metric2(cell, m);
    return strict_metric1(cell, m);
}

// Half the smallest plane spacing of the mode's rows. Lenient where corvane::r_max_limit gives
// NaN: std::min keeps its first argument, so a NaN height is passed over unless it is the last
// mode axis's (the first compared); the caller refuses a limit that is not positive.
inline double lenient_r_max_limit(const cell_metric& g) {
    const double* h = g.inv_height;
    if (g.ndim == 3) return 0.5 * std::min(std::min(1.0 / h[2], 1.0 / h[1]), 1.0 / h[0]);
    if (g.ndim == 2) return 0.5 * std::min(1.0 / h[1], 1.0 / h[0]);
    return 0.5 / h[0];
}

// Image shells per axis are capped here: a cutoff a million plane spacings long is not a
// physical input, and the cap keeps the conversion to int defined for huge or non-finite radii.
// It bounds the box of shifts, not the work: the search (min_image.hpp) visits only shifts
// whose form can matter.
constexpr double max_image_shells = 1048576.0;

// Cell images searched on each side of every mode axis for the search radius rc. Unlike
// corvane::image_shells (saturating at the int32 maximum, never below 0) the count is capped
// at max_image_shells, and a negative one, from a negative radius, becomes -1.
inline void capped_image_shells(const cell_metric& g, double rc, int shells[3]) {
    for (int k = 0; k < 3; ++k) shells[k] = 0;
    for (int k = 0; k < g.ndim; ++k) {
        const double x = std::ceil(g.inv_height[k] * rc + 1e-12);
        if (x >= 0)
            shells[k] = static_cast<int>(x < max_image_shells ? x : max_image_shells);
        else if (x < 0)
            shells[k] = -1;  // no shift vector exists on a periodic axis
        // a count that is not a number searches the home image only
    }
}

// The quadratic form (u)^T G (u) in the summation order that fixes its rounding.
template <int D>
inline double mic_form(const double* u, const cell_metric& g);

template <>
inline double mic_form<3>(const double* u, const cell_metric& g) {
    const auto& G = g.gram;
    const double u0 = u[0], u1 = u[1], u2 = u[2];
    return ((((u2 * u2) * G[2][2] + ((u0 * u0) * G[0][0] + (u1 * u1) * G[1][1])) +
             (u1 * (2.0 * u0)) * G[0][1]) +
            (u2 * (2.0 * u0)) * G[0][2]) +
           (u2 * (2.0 * u1)) * G[1][2];
}

template <>
inline double mic_form<2>(const double* u, const cell_metric& g) {
    const auto& G = g.gram;
    const double u0 = u[0], u1 = u[1];
    return (((2.0 * u0) * u1) * G[0][1] + (u0 * u0) * G[0][0]) + (u1 * u1) * G[1][1];
}

template <>
inline double mic_form<1>(const double* u, const cell_metric& g) {
    return (u[0] * u[0]) * g.gram[0][0];
}

// Minimum-image search of one frame: the metric, the shells, the periodic flags of the mode
// axes and a per-axis window used to skip shifts that cannot matter (below).
struct image_search {
    cell_metric g;
    int shells[3] = {0, 0, 0};
    bool periodic[3] = {false, false, false};
    // Rounding margin of the window: the form's rounding error is bounded by
    // eps * (sum |a_i|^2)(sum inv_height_i^2) times the form. The computed plane spacings come
    // from cofactors over the determinant, whose cancellation costs up to eps times the
    // Hadamard ratio prod |a_i|^2 / det; in 3-D that ratio can exceed the first factor by
    // orders of magnitude (rows nearly coplanar and two of them nearly parallel). A cell so
    // skewed that the margin is not small searches every shift.
    double window_scale = std::numeric_limits<double>::infinity();
    // The rounding part of that margin alone,
    // eps * 1e3 * ((sum |a_i|^2)(sum inv_height_i^2) + prod |a_i|^2 / det).
    double rounding = std::numeric_limits<double>::infinity();
    // Every mode axis is open or periodic with at most one shell: the usual case, searched by
    // the short path of min_image_d2.
    bool simple = false;
};

inline void set_simple(image_search& s) {
    s.simple = true;
    for (int k = 0; k < s.g.ndim; ++k)
        if (s.periodic[k] && !(s.shells[k] == 0 || s.shells[k] == 1)) s.simple = false;
}

inline void set_window_scale(image_search& s, const double* cell, const mode_axes& m) {
    double la = 0.0, lh = 0.0, diag = 1.0;
    for (int k = 0; k < m.ndim; ++k) {
        const double* a = cell_row(cell, m.axis[k]);
        la += corvane::row_dot(a, a);
        lh += s.g.inv_height[k] * s.g.inv_height[k];
        diag *= s.g.gram[k][k];
    }
    const double k2 = la * lh + diag / s.g.det;
    s.rounding = 1e3 * std::numeric_limits<double>::epsilon() * k2;
    const double margin = 1e-7 + s.rounding;
    s.window_scale = (std::isfinite(k2) && margin < 1e-2) ? 1.0 + margin
                                                          : std::numeric_limits<double>::infinity();
}

// A lower bound of the smallest eigenvalue of the mode's Gram matrix, so that
// u^T G u >= bound * |u|^2; 0 when none can be given safely (a strongly skewed or non-finite
// metric). The closed form is accurate to far better than the 1e-6 * largest eigenvalue
// subtracted.
inline double gram_eigen_lower_bound(const cell_metric& g) {
    const auto& G = g.gram;
    double lo, hi;
    if (g.ndim == 1) {
        lo = hi = G[0][0];
    } else if (g.ndim == 2) {
        const double m = 0.5 * (G[0][0] + G[1][1]);
        const double d = 0.5 * (G[0][0] - G[1][1]);
        const double r = std::sqrt(d * d + G[0][1] * G[0][1]);
        lo = m - r;
        hi = m + r;
    } else {
        const double p1 = G[0][1] * G[0][1] + G[0][2] * G[0][2] + G[1][2] * G[1][2];
        const double q = (G[0][0] + G[1][1] + G[2][2]) / 3.0;
        const double a = G[0][0] - q, b = G[1][1] - q, c = G[2][2] - q;
        const double p = std::sqrt((a * a + b * b + c * c + 2.0 * p1) / 6.0);
        if (!(p > 0)) {
            lo = hi = q;
        } else {
            // B = (G - qI) / p; r = det(B) / 2 in [-1, 1]
            const double B00 = a / p, B11 = b / p, B22 = c / p;
            const double B01 = G[0][1] / p, B02 = G[0][2] / p, B12 = G[1][2] / p;
            double r = 0.5 * (B00 * (B11 * B22 - B12 * B12) - B01 * (B01 * B22 - B12 * B02) +
                              B02 * (B01 * B12 - B11 * B02));
            r = std::min(1.0, std::max(-1.0, r));
            const double phi = std::acos(r) / 3.0;
            hi = q + 2.0 * p * std::cos(phi);
            lo = q + 2.0 * p * std::cos(phi + 2.0943951023931957);
        }
    }
    const double bound = lo - 1e-6 * hi;
    return (std::isfinite(bound) && std::isfinite(hi) && bound > 0) ? bound : 0.0;
}

}  // namespace pairstat
