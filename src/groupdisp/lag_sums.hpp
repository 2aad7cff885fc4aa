// Displacement-product sums of the summed positions S(t), one lag at a time, in the one
// summation order every function of this module uses: origins t ascending, six running sums.
#pragma once

#include "shared/unaligned.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace groupdisp {

// S(t) widened to double, one array per component (contiguous per component, so the lag
// loops stream through memory).
struct position_sums {
    std::vector<double> x, y, z;
    explicit position_sums(std::size_t T) : x(T, 0.0), y(T, 0.0), z(T, 0.0) {}
    std::int64_t frames() const { return static_cast<std::int64_t>(x.size()); }
};

// The first `frames` rows of a caller's (T, 3) array of T-typed sums, widened to double.
template <class T>
position_sums widen_sum_pos(const unsigned char* sum_pos, std::int64_t frames) {
    position_sums S(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        const std::size_t i = 3 * static_cast<std::size_t>(t);
        S.x[t] = corvane::load_widened<T>(sum_pos, i);
        S.y[t] = corvane::load_widened<T>(sum_pos, i + 1);
        S.z[t] = corvane::load_widened<T>(sum_pos, i + 2);
    }
    return S;
}

struct tensor_sums {
    double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
};

// Sums of d(t)·d(t)ᵀ, d(t) = S(t + L) − S(t), over origins t in [lo(L), hi(L)) for every lag L
// in [L0, L1); `origins(L, lo, hi)` gives the range, `store(L, sums)` receives the result.
// Four lags run side by side so the six sums of neighbouring lags fill the vector lanes; each
// lag still adds its terms in ascending t order from 0, so the result of a lag does not
// depend on which lags share its group.
template <class Origins, class Store>
void lag_tensor_sums(const position_sums& S, std::int64_t L0, std::int64_t L1, Origins&& origins,
                     Store&& store) {
    constexpr int G = 4;
    const double* x = S.x.data();
    const double* y = S.y.data();
    const double* z = S.z.data();
    auto scalar_run = [&](std::int64_t L, std::int64_t a, std::int64_t b, tensor_sums& s) {
        for (std::int64_t t = a; t < b; ++t) {
            const double dx = x[t + L] - x[t], dy = y[t + L] - y[t], dz = z[t + L] - z[t];
            s.xx += dx * dx;
            s.yy += dy * dy;
            s.zz += dz * dz;
            s.xy += dx * dy;
            s.xz += dx * dz;
            s.yz += dy * dz;
        }
    };
    std::int64_t L = L0;
    for (; L + G <= L1; L += G) {
        std::int64_t lo[G], hi[G];
        for (int j = 0; j < G; ++j) origins(L + j, lo[j], hi[j]);
        const std::int64_t clo = *std::max_element(lo, lo + G);
        const std::int64_t chi = *std::min_element(hi, hi + G);
        tensor_sums s[G];
        if (clo >= chi) {
            for (int j = 0; j < G; ++j) scalar_run(L + j, lo[j], hi[j], s[j]);
        } else {
            for (int j = 0; j < G; ++j) scalar_run(L + j, lo[j], clo, s[j]);
            double axx[G] = {}, ayy[G] = {}, azz[G] = {}, axy[G] = {}, axz[G] = {}, ayz[G] = {};
            for (int j = 0; j < G; ++j) {
                axx[j] = s[j].xx; ayy[j] = s[j].yy; azz[j] = s[j].zz;
                axy[j] = s[j].xy; axz[j] = s[j].xz; ayz[j] = s[j].yz;
            }
            const double* xl = x + L;
            const double* yl = y + L;
            const double* zl = z + L;
            for (std::int64_t t = clo; t < chi; ++t) {
                const double x0 = x[t], y0 = y[t], z0 = z[t];
                for (int j = 0; j < G; ++j) {
                    const double dx = xl[t + j] - x0, dy = yl[t + j] - y0, dz = zl[t + j] - z0;
                    axx[j] += dx * dx;
                    ayy[j] += dy * dy;
                    azz[j] += dz * dz;
                    axy[j] += dx * dy;
                    axz[j] += dx * dz;
                    ayz[j] += dy * dz;
                }
            }
            for (int j = 0; j < G; ++j) {
                s[j] = tensor_sums{axx[j], ayy[j], azz[j], axy[j], axz[j], ayz[j]};
                scalar_run(L + j, chi, hi[j], s[j]);
            }
        }
        for (int j = 0; j < G; ++j) store(L + j, s[j]);
    }
    for (; L < L1; ++L) {
        std::int64_t lo, hi;
        origins(L, lo, hi);
        tensor_sums s;
        scalar_run(L, lo, hi, s);
        store(L, s);
    }
}

// Writes f·sums as a row-major symmetric 3×3 tensor: both off-diagonal entries of a pair are
// the same product.
inline void store_tensor(double* row, const tensor_sums& s, double f) {
    const double xx = s.xx * f, yy = s.yy * f, zz = s.zz * f;
    const double xy = s.xy * f, xz = s.xz * f, yz = s.yz * f;
    row[0] = xx; row[1] = xy; row[2] = xz;
    row[3] = xy; row[4] = yy; row[5] = yz;
    row[6] = xz; row[7] = yz; row[8] = zz;
}

}  // namespace groupdisp
