// Minimum-image search of rdf: the smallest quadratic form over the integer image shifts of a
// frame, searched only as far as the caller's comparisons need.
#pragma once

#include "pairstat/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace pairstat {

// The squared distance of a search that finds no image, and the start of every minimum: a form
// replaces it only when smaller. Finite, unlike the shared search's infinity, and kept so: with
// a radius whose square overflows, a pair with no image is still compared, at this value.
constexpr double no_image = 1e300;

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

// What the caller does with a searched squared distance v: it tests v against its own radius
// (v < limit2, or v <= limit2 when inclusive) and, when bins is set, also counts v as bin_sink
// does (bin floor(sqrt(v) / dr) when v < r_eff2 and that lies in [0, nbins)). Two values with
// the same outcome are interchangeable for the caller.
struct value_use {
    double limit2 = 0.0;
    bool inclusive = false;
    bool bins = false;
    double r_eff2 = 0.0, dr = 1.0, nbins = 0.0;
};

inline bool use_below(const value_use& use, double v) {
    return use.inclusive ? v <= use.limit2 : v < use.limit2;
}

// The bin v is counted in, -1 when it is not counted.
inline double use_bin(const value_use& use, double v) {
    if (!use.bins || !(v < use.r_eff2)) return -1.0;
    const double q = std::sqrt(v) / use.dr;
    return (q >= 0 && q < use.nbins) ? std::floor(q) : -1.0;
}

// For v >= 0 both tests are monotone (the bin only grows with v, and a value once dropped
// stays dropped), so two values with the same outcome give it to every value between them.
inline bool same_outcome(const value_use& use, double a, double b) {
    return use_below(use, a) == use_below(use, b) && use_bin(use, a) == use_bin(use, b);
}

// Every value above this one (up to no_image) has the same outcome, so a minimum above it need
// not be known exactly; -infinity when no test depends on v.
inline double outcome_cut(const value_use& use) {
    double c = -std::numeric_limits<double>::infinity();
    if (std::isfinite(use.limit2)) c = use.limit2;
    if (use.bins && std::isfinite(use.r_eff2)) c = std::max(c, use.r_eff2);
    return c;
}

// Work bounds of one search. Up to direct_search_shifts shifts the windowed enumeration below
// runs as it is; a larger one (a separation far outside the cell along an open axis with many
// image shells on the periodic ones, or a strongly skewed cell; rdf wraps the periodic axes, so
// a separation there stays below one cell) goes through bounded_min_image first, whose level
// walk may visit walk_budget shifts. Only when that cannot decide either does the enumeration
// run, up to full_search_shifts; beyond that the call is refused rather than left running for
// hours.
constexpr double direct_search_shifts = 4096.0;
constexpr std::int64_t walk_budget = std::int64_t{1} << 20;
constexpr double full_search_shifts = 16777216.0;

inline const char* search_too_large_message() {
    return "Minimum-image search too large: a separation far beyond the cell on an open axis, "
           "or a cell too skewed for the search radius.";
}

// The two shifts of [-n, n] next to d; |fl(d - m)| is smallest at one of them, since rounding
// is monotone.
inline void shifts_next_to(double d, double n, double m[2]) {
    const double f = std::floor(d);
    m[0] = std::min(std::max(f, -n), n);
    m[1] = std::min(std::max(f + 1.0, -n), n);
}

// A lower bound of every computed form over the box, from the window's own argument: a shift
// whose form is v has |u_k| <= inv_height_k * sqrt(v) * window_scale on every axis, and |u_k|
// is at least its value at the shift of the box nearest ds_k.
template <int D>
double min_image_lower_bound(const double* ds, const image_search& s) {
    double lo = 0.0;
    for (int k = 0; k < D; ++k) {
        double dist = std::fabs(ds[k]);
        if (s.periodic[k]) {
            double m[2];
            shifts_next_to(ds[k], static_cast<double>(s.shells[k]), m);
            dist = std::min(std::fabs(ds[k] - m[0]), std::fabs(ds[k] - m[1]));
        }
        const double x = dist / (s.g.inv_height[k] * s.window_scale);
        if (x > 0) lo = std::max(lo, x * x);
    }
    return lo;
}

// Shifts whose form can lie below a bound, walked level by level (Fincke-Pohst). With the axes
// in walk order p_0 (outermost) .. p_{D-1}, the form is the sum over levels of
// r_l (u_{p_l} - c_l)^2, c_l a combination of the outer u's; each level's shifts lie in an
// interval around ds - c_l, walked outward from its centre so that a small form is found early
// and the bound shrinks. Axes far outside the box go outermost, where the box cuts their
// interval to a few shifts. Every computed form is the one the enumeration computes, and the
// bound carries the window's rounding margin, so the minimum is the enumeration's wherever it
// lies below the bound.
template <int D>
struct level_walk {
    const double* ds = nullptr;
    const cell_metric* g = nullptr;
    int p[D] = {};
    double r[D] = {};
    double mu[D][D] = {};
    double box_lo[D] = {}, box_hi[D] = {};
    double cut = 0.0, best = no_image, eta = 0.0;
    std::int64_t visits = 0;
    bool exhausted = false;
    double u[3] = {0.0, 0.0, 0.0};

    void walk(int l, double partial) {
        const int a = p[l];
        double c = 0.0;
        for (int j = 0; j < l; ++j) c -= mu[l][j] * u[p[j]];
        const double mc = ds[a] - c;
        // Rounding of the centre: relative to the magnitudes it is computed from.
        const double slack = eta * (std::fabs(ds[a]) + std::fabs(c) + 1.0);
        const double m0 = std::min(std::max(std::floor(mc + 0.5), box_lo[l]), box_hi[l]);
        double up = m0, dn = m0 - 1.0;
        bool up_ok = true, dn_ok = true;
        while (up_ok || dn_ok) {
            const bool take_up = up_ok && (!dn_ok || up - mc <= mc - dn);
            const double m = take_up ? up : dn;
            bool ok = m >= box_lo[l] && m <= box_hi[l];
            double uu = 0.0, part = 0.0;
            if (ok) {
                uu = ds[a] - m;
                const double t = uu - c;
                const double room = std::min(cut, best) * (1.0 + eta) - partial;
                const double rad = room > 0 ? std::sqrt(room / r[l]) * (1.0 + eta) : 0.0;
                ok = std::fabs(t) <= rad + slack;
                part = partial + r[l] * (t * t);
            }
            // Along one side |t| only grows (the first shift is the nearest), and the bound
            // only shrinks: the side is done.
            if (!ok) {
                (take_up ? up_ok : dn_ok) = false;
                continue;
            }
            if (++visits > walk_budget) {
                exhausted = true;
                return;
            }
            u[a] = uu;
            if (l == D - 1) {
                const double q = mic_form<D>(u, *g);
                if (q < best) best = q;
            } else {
                walk(l + 1, part);
                if (exhausted) return;
            }
            if (take_up)
                up += 1.0;
            else
                dn -= 1.0;
        }
    }
};

// The squared distances of a large search, decided as far as `use` needs. Sets `decided` and
// returns a value with the outcome of the enumeration's minimum, or leaves `decided` false when
// it can give no such guarantee (no rounding margin for the cell, or the walk ran out of budget).
// `best` is the form at the nearest shift of the box on every axis, the enumeration's own start.
template <int D>
double bounded_min_image(const double* ds, const image_search& s, const value_use& use,
                         double best, bool& decided) {
    decided = false;
    if (!(best < no_image)) best = no_image;
    if (!std::isfinite(s.window_scale)) return best;
    for (int k = 0; k < D; ++k)
        if (!std::isfinite(ds[k])) {
            decided = true;  // every form is infinite or not a number
            return no_image;
        }
    if constexpr (D == 1) {
        // One axis: the form grows with |fl(ds - m)|, so the minimum over the box lies at one
        // of the two shifts next to ds (the axis is periodic here).
        double m[2];
        shifts_next_to(ds[0], static_cast<double>(s.shells[0]), m);
        for (int c = 0; c < 2; ++c) {
            const double u[1] = {ds[0] - m[c]};
            const double q = mic_form<1>(u, s.g);
            if (q < best) best = q;
        }
        decided = true;
        return best;
    } else {
        // The minimum lies in [lo, best]; when both ends have the caller's outcome, so has it.
        const double lo = std::min(min_image_lower_bound<D>(ds, s), best);
        if (same_outcome(use, lo, best)) {
            decided = true;
            return best;
        }
        level_walk<D> walk;
        walk.ds = ds;
        walk.g = &s.g;
        walk.cut = outcome_cut(use);
        walk.best = best;
        // The level weights and centres come from the metric by a few operations each; their
        // rounding, and the form's, lie well within four times the window's rounding part.
        walk.eta = 4.0 * s.rounding;
        // Walk order: axes by how far ds lies outside the box, farthest outermost.
        double far[D];
        for (int k = 0; k < D; ++k) {
            walk.p[k] = k;
            double dist = 0.0;
            if (s.periodic[k]) {
                const double n = static_cast<double>(s.shells[k]);
                dist = std::max(std::fabs(ds[k]) - n, 0.0);
            }
            far[k] = dist > 1.0 ? dist / s.g.inv_height[k] : 0.0;
        }
        std::stable_sort(walk.p, walk.p + D, [&](int x, int y) { return far[x] > far[y]; });
        for (int l = 0; l < D; ++l) {
            const int k = walk.p[l];
            const double n = s.periodic[k] ? static_cast<double>(s.shells[k]) : 0.0;
            walk.box_lo[l] = -n;
            walk.box_hi[l] = n;
        }
        // Level weights and centres: the square completed on the innermost axis first.
        const auto& G = s.g.gram;
        const int i = walk.p[D - 1];
        const double gi = G[i][i];
        walk.r[D - 1] = gi;
        for (int j = 0; j < D - 1; ++j) walk.mu[D - 1][j] = G[i][walk.p[j]] / gi;
        if constexpr (D == 2) {
            const int a0 = walk.p[0];
            walk.r[0] = G[a0][a0] - G[a0][i] * G[a0][i] / gi;
        } else {
            const int a0 = walk.p[0], a1 = walk.p[1];
            const double s00 = G[a0][a0] - G[a0][i] * G[a0][i] / gi;
            const double s01 = G[a0][a1] - G[a0][i] * G[a1][i] / gi;
            const double s11 = G[a1][a1] - G[a1][i] * G[a1][i] / gi;
            walk.r[1] = s11;
            walk.mu[1][0] = s01 / s11;
            walk.r[0] = s00 - s01 * s01 / s11;
        }
        for (int l = 0; l < D; ++l)
            if (!(walk.r[l] > 0) || !std::isfinite(walk.r[l])) return best;
        walk.walk(0, 0.0);
        if (walk.exhausted) return best;
        decided = true;
        return walk.best;
    }
}

// Minimum of the form over integer shifts m_k in [-n_k, n_k] on periodic axes (0 on open
// axes), started at no_image; a form that is not a number never replaces the minimum. Shifts
// outside the window are skipped: the result equals the full search whenever that is below
// the window's R^2, and is at least R^2 (possibly no_image) otherwise.
template <int D>
double min_image_d2_general(const double* ds, const image_search& s, const double* w,
                            const value_use& use,
                            double direct_limit = direct_search_shifts) {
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
            if (nc[k] == 0) return no_image;
            continue;
        }
        const int n = s.shells[k];
        if (n < 0) return no_image;
        if (n <= 2) {
            small[k] = true;
            nc[k] = 0;
            for (int mm = -n; mm <= n; ++mm) {
                const double u = d - static_cast<double>(mm);
                if (std::fabs(u) <= wk) cand[k][nc[k]++] = u;
            }
            if (nc[k] == 0) return no_image;
        } else {
            small[k] = false;
            if (!std::isfinite(d)) return no_image;  // every form would be inf or NaN
        }
    }
    double best = no_image;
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
    double count = 1.0;
    for (int k = 0; k < D; ++k)
        count *= small[k] ? static_cast<double>(nc[k]) : static_cast<double>(hi[k] - lo[k] + 1);
    if (count > direct_limit) {
        bool decided = false;
        const double v = bounded_min_image<D>(ds, s, use, best, decided);
        if (decided) return v;
        if (count > full_search_shifts) throw std::runtime_error(search_too_large_message());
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
inline double min_image_d2(const double* ds, const image_search& s, const double* w,
                           const value_use& use) {
    if (!s.simple) return min_image_d2_general<D>(ds, s, w, use);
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
        if (c == 0) return no_image;
        nc[k] = c;
    }
    double u[3] = {0.0, 0.0, 0.0};
    double best = no_image;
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

}  // namespace pairstat
