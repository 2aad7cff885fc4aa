// Displacement-product sums of the summed positions S(t), one lag at a time, in the one
// summation order every function of this module uses: origins t ascending, six running sums.
#pragma once

#include "shared/displacement_products.hpp"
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

// The six sums of one lag.
using tensor_sums = corvane::product_sums<1>;

// Lane g of a group's sums as the sums of one lag, and back.
template <int G>
tensor_sums lane(const corvane::product_sums<G>& s, int g) {
    return {{s.xx[g]}, {s.xy[g]}, {s.xz[g]}, {s.yy[g]}, {s.yz[g]}, {s.zz[g]}};
}

template <int G>
void set_lane(corvane::product_sums<G>& s, int g, const tensor_sums& v) {
    s.xx[g] = v.xx[0], s.xy[g] = v.xy[0], s.xz[g] = v.xz[0];
    s.yy[g] = v.yy[0], s.yz[g] = v.yz[0], s.zz[g] = v.zz[0];
}

// Sums of d(t)·d(t)ᵀ, d(t) = S(t + L) − S(t), over origins t in [lo(L), hi(L)) for every lag L
// in [L0, L1); `origins(L, lo, hi)` gives the range, `store(L, sums)` receives the result.
// Four lags run side by side so the six sums of neighbouring lags fill the vector lanes; each
// lag still adds its terms in ascending t order from its first origin, so the result of a lag
// does not depend on which lags share its group.
template <class Origins, class Store>
void lag_tensor_sums(const position_sums& S, std::int64_t L0, std::int64_t L1, Origins&& origins,
                     Store&& store) {
    constexpr int G = 4;
    const double* x = S.x.data();
    const double* y = S.y.data();
    const double* z = S.z.data();
    auto at = [=](std::int64_t t) { return corvane::point3{x[t], y[t], z[t]}; };
    auto lag_run = [&](std::int64_t L, std::int64_t a, std::int64_t b, tensor_sums& s) {
        corvane::add_displacement_products<1>(
            a, b, at, [&](std::int64_t t, int) { return at(t + L); }, s);
    };
    std::int64_t L = L0;
    for (; L + G <= L1; L += G) {
        std::int64_t lo[G], hi[G];
        for (int j = 0; j < G; ++j) origins(L + j, lo[j], hi[j]);
        const std::int64_t clo = *std::max_element(lo, lo + G);
        const std::int64_t chi = *std::min_element(hi, hi + G);
        tensor_sums s[G] = {};
        if (clo >= chi) {
            for (int j = 0; j < G; ++j) lag_run(L + j, lo[j], hi[j], s[j]);
        } else {
            // Each lag alone up to the origins all four share, then the four together, then
            // each alone again: one chain per lag, in ascending t throughout.
            corvane::product_sums<G> group{};
            for (int j = 0; j < G; ++j) {
                lag_run(L + j, lo[j], clo, s[j]);
                set_lane(group, j, s[j]);
            }
            corvane::add_displacement_products<G>(
                clo, chi, at, [&](std::int64_t t, int j) { return at(t + L + j); }, group);
            for (int j = 0; j < G; ++j) {
                s[j] = lane(group, j);
                lag_run(L + j, chi, hi[j], s[j]);
            }
        }
        for (int j = 0; j < G; ++j) store(L + j, s[j]);
    }
    for (; L < L1; ++L) {
        std::int64_t lo, hi;
        origins(L, lo, hi);
        tensor_sums s{};
        lag_run(L, lo, hi, s);
        store(L, s);
    }
}

}  // namespace groupdisp
