// Running sums of d·dᵀ, d a displacement, for a few lags side by side: the six-sum loop of the
// collective tensors of groupdisp (lag_sums.hpp) and the block tensors of segdisp (msd_block.hpp,
// cmsd_block.hpp). Each sum is its own chain and takes its terms in the caller's row order, so a
// lag's result does not depend on which lags share its group.
#pragma once

#include "shared/unaligned.hpp"

#include <cstddef>

namespace corvane {

struct point3 {
    double x, y, z;
};

// Row `i` of an array of (x, y, z) rows of T starting at `base`, widened to double.
template <class T>
inline point3 load_point(const unsigned char* base, std::size_t i) {
    return {load_widened<T>(base, 3 * i), load_widened<T>(base, 3 * i + 1),
            load_widened<T>(base, 3 * i + 2)};
}

// Six sums per lag, component-major: the lanes of one component sit together for the vector
// units.
template <int G>
struct product_sums {
    double xx[G], xy[G], xz[G], yy[G], yz[G], zz[G];
};

// Adds d·dᵀ with d = later(i, g) − origin(i) to lane g, for the first G lanes and rows i from
// i0 up to i1; `origin` and `later` are small readers of the caller's rows. The sums run in
// locals: stores into `s` could alias a caller's byte buffer and force every load to repeat.
template <int G, int N, class I, class Origin, class Later>
inline void add_displacement_products(I i0, I i1, Origin origin, Later later,
                                      product_sums<N>& s) {
    static_assert(0 < G && G <= N, "lanes beyond the sums");
    double xx[G], xy[G], xz[G], yy[G], yz[G], zz[G];
    for (int g = 0; g < G; ++g) {
        xx[g] = s.xx[g], xy[g] = s.xy[g], xz[g] = s.xz[g];
        yy[g] = s.yy[g], yz[g] = s.yz[g], zz[g] = s.zz[g];
    }
    for (I i = i0; i < i1; ++i) {
        const point3 o = origin(i);
        for (int g = 0; g < G; ++g) {
            const point3 p = later(i, g);
            const double dx = p.x - o.x, dy = p.y - o.y, dz = p.z - o.z;
            xx[g] += dx * dx;
            xy[g] += dx * dy;
            xz[g] += dx * dz;
            yy[g] += dy * dy;
            yz[g] += dy * dz;
            zz[g] += dz * dz;
        }
    }
    for (int g = 0; g < G; ++g) {
        s.xx[g] = xx[g], s.xy[g] = xy[g], s.xz[g] = xz[g];
        s.yy[g] = yy[g], s.yz[g] = yz[g], s.zz[g] = zz[g];
    }
}

// Writes f times the sums of lane g as a row-major symmetric 3×3 tensor: both off-diagonal
// entries of a pair are the same product.
template <int G>
inline void store_symmetric(double* out, const product_sums<G>& s, int g, double f) {
    const double xx = s.xx[g] * f, xy = s.xy[g] * f, xz = s.xz[g] * f;
    const double yy = s.yy[g] * f, yz = s.yz[g] * f, zz = s.zz[g] * f;
    out[0] = xx, out[1] = xy, out[2] = xz;
    out[3] = xy, out[4] = yy, out[5] = yz;
    out[6] = xz, out[7] = yz, out[8] = zz;
}

}  // namespace corvane
