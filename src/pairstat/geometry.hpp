// Distance modes and cell geometry of rdf: the mode's cell rows, the metric of those rows with
// its reciprocal plane spacings, the frame's measure, the cutoff limit, image shells and the
// minimum-image squared distance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace pairstat {

struct mode_axes {
    int ndim = 0;
    int axis[3] = {0, 0, 0};
};

// xyz=1, xy=2, xz=3, yz=4, x=5, y=6, z=7; false for any other value.
inline bool decode_mode(int mode_int, mode_axes& m) {
    static const int table[7][4] = {{3, 0, 1, 2}, {2, 0, 1, 0}, {2, 0, 2, 0}, {2, 1, 2, 0},
                                    {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}};
    if (mode_int < 1 || mode_int > 7) return false;
    const int* e = table[mode_int - 1];
    m.ndim = e[0];
    m.axis[0] = e[1];
    m.axis[1] = e[2];
    m.axis[2] = e[3];
    return true;
}

// The metric of the mode's cell rows. In 1-D only gram[0][0] (the squared length) is used,
// gram_inv[0][0] is its reciprocal and inv_height[0] the reciprocal length.
struct cell_metric {
    int ndim = 0;
    double gram[3][3] = {};
    double gram_inv[3][3] = {};
    double inv_height[3] = {};
};

// Row `row` of a frame's (3, 3) cell.
inline const double* cell_row(const double* cell, int row) { return cell + 3 * row; }

inline double dot3(const double* a, const double* b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

inline cell_metric metric3(const double* cell, const mode_axes& m) {
    cell_metric r;
    r.ndim = 3;
    const double* a[3] = {cell_row(cell, m.axis[0]), cell_row(cell, m.axis[1]),
                          cell_row(cell, m.axis[2])};
    auto& G = r.gram;
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) G[i][j] = G[j][i] = dot3(a[i], a[j]);
    const double C00 = G[2][2] * G[1][1] - G[1][2] * G[1][2];
    const double C01 = G[1][2] * G[2][0] - G[2][2] * G[0][1];
    const double C02 = G[1][2] * G[0][1] - G[1][1] * G[0][2];
    const double det = (G[0][1] * C01 + G[0][0] * C00) + G[0][2] * C02;
    if (!(det > 0)) throw std::runtime_error("Bad cell metric det<=0.");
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

inline cell_metric metric2(const double* cell, const mode_axes& m) {
    cell_metric r;
    r.ndim = 2;
    const double* a0 = cell_row(cell, m.axis[0]);
    const double* a1 = cell_row(cell, m.axis[1]);
    auto& G = r.gram;
    G[0][0] = dot3(a0, a0);
    G[1][1] = dot3(a1, a1);
    G[0][1] = G[1][0] = dot3(a0, a1);
    const double det = G[1][1] * G[0][0] - G[0][1] * G[0][1];
    if (!(det > 0)) throw std::runtime_error("Bad 2D metric det<=0.");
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

inline cell_metric metric1(const double* cell, const mode_axes& m) {
    cell_metric r;
    r.ndim = 1;
    const double* a0 = cell_row(cell, m.axis[0]);
    const double len2 = dot3(a0, a0);
    if (!(len2 > 0)) throw std::runtime_error("Bad 1D metric <=0.");
    r.gram[0][0] = len2;
    r.gram_inv[0][0] = 1.0 / len2;
    r.inv_height[0] = 1.0 / std::sqrt(len2);
    return r;
}

inline cell_metric mode_metric(const double* cell, const mode_axes& m) {
    if (m.ndim == 3) return metric3(cell, m);
    if (m.ndim == 2) return metric2(cell, m);
    return metric1(cell, m);
}

// Volume (the caller's `vol` entry), area |a0 x a1| or length |a0| of a frame.
inline double frame_measure(const double* cell, double vol, const mode_axes& m) {
    if (m.ndim == 3) return vol;
    const double* a0 = cell_row(cell, m.axis[0]);
    if (m.ndim == 1) return std::sqrt((a0[0] * a0[0] + a0[1] * a0[1]) + a0[2] * a0[2]);
    const double* a1 = cell_row(cell, m.axis[1]);
    const double cx = a0[1] * a1[2] - a0[2] * a1[1];
    const double cy = a0[2] * a1[0] - a0[0] * a1[2];
    const double cz = a0[0] * a1[1] - a0[1] * a1[0];
    return std::sqrt((cx * cx + cy * cy) + cz * cz);
}

// Half the smallest plane spacing of the mode's rows.
inline double r_max_limit(const cell_metric& g) {
    const double* h = g.inv_height;
    if (g.ndim == 3) return 0.5 * std::min(std::min(1.0 / h[2], 1.0 / h[1]), 1.0 / h[0]);
    if (g.ndim == 2) return 0.5 * std::min(1.0 / h[1], 1.0 / h[0]);
    return 0.5 / h[0];
}

// Beyond this many image shells per axis a search would never end in practice; a cutoff a
// million plane spacings long is not a physical input, and the clamp keeps the conversion
// to int defined for huge or non-finite radii.
constexpr double max_image_shells = 1048576.0;

// Cell images searched on each side of every mode axis for the search radius rc.
inline void image_shells(const cell_metric& g, double rc, int shells[3]) {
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
    // eps * (sum |a_i|^2)(sum inv_height_i^2) times the form, and the computed plane spacings
    // carry an error of the same order. A cell so skewed that this is not small searches
    // every shift.
    double window_scale = std::numeric_limits<double>::infinity();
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
    double la = 0.0, lh = 0.0;
    for (int k = 0; k < m.ndim; ++k) {
        const double* a = cell_row(cell, m.axis[k]);
        la += dot3(a, a);
        lh += s.g.inv_height[k] * s.g.inv_height[k];
    }
    const double k2 = la * lh;
    const double margin = 1e-7 + 1e3 * std::numeric_limits<double>::epsilon() * k2;
    s.window_scale = (std::isfinite(k2) && margin < 1e-2) ? 1.0 + margin
                                                          : std::numeric_limits<double>::infinity();
}

// Per-axis window |u_k| <= w_k for a decision radius R: a shift outside it has an exact form
// above R^2 (|u_k| <= inv_height_k * distance) and, with the rounding margin, a computed form
// above R^2 too, so dropping it changes neither a minimum below R^2 nor any test against R^2.
inline void search_window(const image_search& s, double R, double w[3]) {
    const double inf = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        double x = s.g.inv_height[k] * R * s.window_scale;
        if (!(x >= 0)) x = inf;
        w[k] = k < s.g.ndim ? x : inf;
    }
}

// Minimum of the form over integer shifts m_k in [-n_k, n_k] on periodic axes (0 on open
// axes), started at 1e300; a form that is not a number never replaces the minimum. Shifts
// outside the window are skipped: the result equals the full search whenever that is below
// the window's R^2, and is at least R^2 (possibly 1e300) otherwise.
template <int D>
double min_image_d2_general(const double* ds, const image_search& s, const double* w) {
    // Candidate u values per axis. Small shell counts (the usual 1) are tested one by one;
    // larger ones are first narrowed to the window.
    constexpr int kSmall = 5;
    double cand[D][kSmall];
    int nc[D];
    std::int64_t lo[D], hi[D];
    bool small[D];
    for (int k = 0; k < D; ++k) {
        const double d = ds[k];
        const double wk = w[k];
        if (!s.periodic[k]) {
            small[k] = true;
            nc[k] = 0;
            if (std::fabs(d) <= wk) cand[k][nc[k]++] = d;
            if (nc[k] == 0) return 1e300;
            continue;
        }
        const int n = s.shells[k];
        if (n < 0) return 1e300;
        if (n <= 2) {
            small[k] = true;
            nc[k] = 0;
            for (int mm = -n; mm <= n; ++mm) {
                const double u = d - static_cast<double>(mm);
                if (std::fabs(u) <= wk) cand[k][nc[k]++] = u;
            }
            if (nc[k] == 0) return 1e300;
        } else {
            small[k] = false;
            if (!std::isfinite(d)) return 1e300;  // every form would be inf or NaN
        }
    }
    double best = 1e300;
    bool all_small = true;
    for (int k = 0; k < D; ++k) all_small = all_small && small[k];
    if (all_small) {
        double u[3] = {0.0, 0.0, 0.0};
        if constexpr (D == 1) {
            for (int c0 = 0; c0 < nc[0]; ++c0) {
                u[0] = cand[0][c0];
                const double q = mic_form<1>(u, s.g);
                if (q < best) best = q;
            }
        } else if constexpr (D == 2) {
            for (int c0 = 0; c0 < nc[0]; ++c0) {
                u[0] = cand[0][c0];
                for (int c1 = 0; c1 < nc[1]; ++c1) {
                    u[1] = cand[1][c1];
                    const double q = mic_form<2>(u, s.g);
                    if (q < best) best = q;
                }
            }
        } else {
            for (int c0 = 0; c0 < nc[0]; ++c0) {
                u[0] = cand[0][c0];
                for (int c1 = 0; c1 < nc[1]; ++c1) {
                    u[1] = cand[1][c1];
                    for (int c2 = 0; c2 < nc[2]; ++c2) {
                        u[2] = cand[2][c2];
                        const double q = mic_form<3>(u, s.g);
                        if (q < best) best = q;
                    }
                }
            }
        }
        return best;
    }
    // General case (many shells). The nearest shift on every axis gives an upper bound q0 of
    // the minimum; a shift with |u_k| beyond inv_height_k * sqrt(q0) (with the rounding
    // margin) has a larger form, so the search stays within a few cells of it however large
    // the shell counts are.
    double ww[3] = {w[0], w[1], w[2]};
    {
        double u0[3] = {0.0, 0.0, 0.0};
        for (int k = 0; k < D; ++k) {
            if (!s.periodic[k]) {
                u0[k] = ds[k];
                continue;
            }
            const double n = static_cast<double>(s.shells[k]);
            const double m = std::min(std::max(std::floor(ds[k] + 0.5), -n), n);
            u0[k] = ds[k] - m;
        }
        const double q0 = mic_form<D>(u0, s.g);
        if (q0 < best) {
            best = q0;
            const double r0 = std::sqrt(q0);
            for (int k = 0; k < D; ++k) {
                const double x = s.g.inv_height[k] * r0 * s.window_scale;
                if (x >= 0 && x < ww[k]) ww[k] = x;
            }
        }
    }
    for (int k = 0; k < D; ++k) {
        if (small[k]) continue;
        const double d = ds[k];
        double l = -static_cast<double>(s.shells[k]), h = static_cast<double>(s.shells[k]);
        if (std::isfinite(ww[k])) {
            l = std::max(l, std::floor(d - ww[k]) - 1.0);
            h = std::min(h, std::ceil(d + ww[k]) + 1.0);
        }
        if (l > h) return best;
        lo[k] = static_cast<std::int64_t>(l);
        hi[k] = static_cast<std::int64_t>(h);
    }
    w = ww;
    std::int64_t mm[3] = {0, 0, 0};
    int pos[3] = {0, 0, 0};
    double u[3] = {0.0, 0.0, 0.0};
    auto first = [&](int k) {
        if (small[k]) {
            pos[k] = 0;
            u[k] = cand[k][0];
            return true;
        }
        for (mm[k] = lo[k]; mm[k] <= hi[k]; ++mm[k]) {
            u[k] = ds[k] - static_cast<double>(mm[k]);
            if (std::fabs(u[k]) <= w[k]) return true;
        }
        return false;
    };
    auto next = [&](int k) {
        if (small[k]) {
            if (++pos[k] >= nc[k]) return false;
            u[k] = cand[k][pos[k]];
            return true;
        }
        for (++mm[k]; mm[k] <= hi[k]; ++mm[k]) {
            u[k] = ds[k] - static_cast<double>(mm[k]);
            if (std::fabs(u[k]) <= w[k]) return true;
        }
        return false;
    };
    // Odometer over the axes with the last axis fastest.
    int k = 0;
    while (k >= 0) {
        if (k == D) {
            const double q = mic_form<D>(u, s.g);
            if (q < best) best = q;
            --k;
            while (k >= 0 && !next(k)) --k;
            if (k >= 0) ++k;
            continue;
        }
        if (!first(k)) {
            --k;
            while (k >= 0 && !next(k)) --k;
            if (k >= 0) ++k;
            continue;
        }
        ++k;
    }
    return best;
}

// The search above for the usual case (open axes, periodic axes with at most one shell):
// at most three candidates per axis, kept by the window without branches.
template <int D>
inline double min_image_d2(const double* ds, const image_search& s, const double* w) {
    if (!s.simple) return min_image_d2_general<D>(ds, s, w);
    double cand[3][3];
    int nc[3] = {1, 1, 1};
    for (int k = 0; k < D; ++k) {
        const double d = ds[k], wk = w[k];
        int c = 0;
        if (s.periodic[k] && s.shells[k] == 1) {
            const double up = d + 1.0, um = d - 1.0;
            cand[k][c] = up;
            c += std::fabs(up) <= wk;
            cand[k][c] = d;
            c += std::fabs(d) <= wk;
            cand[k][c] = um;
            c += std::fabs(um) <= wk;
        } else {
            cand[k][c] = d;
            c += std::fabs(d) <= wk;
        }
        if (c == 0) return 1e300;
        nc[k] = c;
    }
    double u[3] = {0.0, 0.0, 0.0};
    double best = 1e300;
    for (int c0 = 0; c0 < nc[0]; ++c0) {
        u[0] = cand[0][c0];
        for (int c1 = 0; c1 < (D > 1 ? nc[1] : 1); ++c1) {
            if (D > 1) u[1] = cand[1][c1];
            for (int c2 = 0; c2 < (D > 2 ? nc[2] : 1); ++c2) {
                if (D > 2) u[2] = cand[2][c2];
                const double q = mic_form<D>(u, s.g);
                if (q < best) best = q;
            }
        }
    }
    return best;
}

// The nearest-image regime of a frame for a decision radius with window w: every periodic
// axis searches exactly one shell and its window is narrower than half a cell. Then, for a
// separation |ds_k| <= 1.5, only the nearest shift m_k (|ds_k - m_k| <= 0.5) can lie within the
// window, since every other one has |u_k| >= 0.5; the search reduces to that single form, which
// is below R^2 exactly when the full search's minimum is.
inline bool nearest_regime(const image_search& s, const double* w) {
    for (int k = 0; k < s.g.ndim; ++k)
        if (s.periodic[k] && !(s.shells[k] == 1 && w[k] < 0.5)) return false;
    return true;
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
