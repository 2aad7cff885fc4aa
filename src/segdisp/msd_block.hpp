// MSD tensor per lag and block of time origins: the mean over the block's origins and the
// atoms of d·dᵀ, d an atom's displacement over the lag.
#pragma once

#include "segdisp/block_args.hpp"
#include "shared/arrays.hpp"
#include "shared/unaligned.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace segdisp {

// Lags processed side by side over one stream of atoms; their sums are independent chains.
constexpr int lag_group = 4;

// Running sums of the lags of one group: component-major, one lane per lag of the group.
struct group_sums {
    double xx[lag_group], xy[lag_group], xz[lag_group], yy[lag_group], yz[lag_group],
        zz[lag_group];
};

// Writes one 3x3 slab, row by row, each entry its sum times the reciprocal g.
inline void store_slab(double* slab, const group_sums& s, int lane, double g) {
    const double xx = s.xx[lane] * g, xy = s.xy[lane] * g, xz = s.xz[lane] * g;
    const double yy = s.yy[lane] * g, yz = s.yz[lane] * g, zz = s.zz[lane] * g;
    slab[0] = xx, slab[1] = xy, slab[2] = xz;
    slab[3] = xy, slab[4] = yy, slab[5] = yz;
    slab[6] = xz, slab[7] = yz, slab[8] = zz;
}

// Adds the terms of atoms [i0, i1) of one origin frame for G lags to their running sums.
// Every sum receives its terms in ascending atom order.
template <class P, int G>
void add_atom_terms(const unsigned char* origin, const unsigned char* const* later,
                    std::size_t i0, std::size_t i1, group_sums& s) {
    double xx[G], xy[G], xz[G], yy[G], yz[G], zz[G];
    const unsigned char* lf[G];
    for (int g = 0; g < G; ++g) {
        xx[g] = s.xx[g], xy[g] = s.xy[g], xz[g] = s.xz[g];
        yy[g] = s.yy[g], yz[g] = s.yz[g], zz[g] = s.zz[g];
        lf[g] = later[g];
    }
    for (std::size_t i = i0; i < i1; ++i) {
        const double x0 = corvane::load_widened<P>(origin, 3 * i);
        const double y0 = corvane::load_widened<P>(origin, 3 * i + 1);
        const double z0 = corvane::load_widened<P>(origin, 3 * i + 2);
        for (int g = 0; g < G; ++g) {
            const double dx = corvane::load_widened<P>(lf[g], 3 * i) - x0;
            const double dy = corvane::load_widened<P>(lf[g], 3 * i + 1) - y0;
            const double dz = corvane::load_widened<P>(lf[g], 3 * i + 2) - z0;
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

template <class P>
void add_atom_terms_n(int n, const unsigned char* origin, const unsigned char* const* later,
                      std::size_t i0, std::size_t i1, group_sums& s) {
    switch (n) {
        case 4: add_atom_terms<P, 4>(origin, later, i0, i1, s); break;
        case 3: add_atom_terms<P, 3>(origin, later, i0, i1, s); break;
        case 2: add_atom_terms<P, 2>(origin, later, i0, i1, s); break;
        default: add_atom_terms<P, 1>(origin, later, i0, i1, s); break;
    }
}

// The loop over blocks, origins and lags. Slabs of lag 0 stay zero. Positions are read in
// place from `pos` (T, N, 3) of P; `out` is the zeroed (K, n_block, 3, 3) result.
template <class P>
void msd_block_loop(const unsigned char* pos, std::int64_t n_atoms,
                    const std::vector<std::int64_t>& lags, const std::vector<std::int64_t>& edges,
                    double* out) {
    // Atoms per pass: one origin frame's tile stays in the first-level cache while every lag
    // group streams its later frame past it.
    constexpr std::size_t atom_tile = 512;
    const std::size_t N = static_cast<std::size_t>(n_atoms);
    const std::size_t frame_bytes = 3 * N * sizeof(P);
    const std::size_t n_block = edges.size() - 1;

    std::vector<std::size_t> moving;  // indices k of the non-zero lags
    for (std::size_t k = 0; k < lags.size(); ++k)
        if (lags[k] != 0) moving.push_back(k);
    if (moving.empty()) return;  // blocks are examined (and known non-empty) only for these
    const std::size_t n_groups = (moving.size() + lag_group - 1) / lag_group;
    std::vector<group_sums> sums(n_groups);
    std::vector<const unsigned char*> later(n_groups * lag_group);

    for (std::size_t b = 0; b < n_block; ++b) {
        const std::int64_t s0 = edges[b], e0 = edges[b + 1];
        std::fill(sums.begin(), sums.end(), group_sums{});
        for (std::int64_t t0 = s0; t0 < e0; ++t0) {
            const unsigned char* origin = pos + static_cast<std::size_t>(t0) * frame_bytes;
            for (std::size_t j = 0; j < moving.size(); ++j)
                later[j] = pos + static_cast<std::size_t>(t0 + lags[moving[j]]) * frame_bytes;
            for (std::size_t i0 = 0; i0 < N; i0 += atom_tile) {
                const std::size_t i1 = std::min(N, i0 + atom_tile);
                for (std::size_t q = 0; q < n_groups; ++q) {
                    const int n = static_cast<int>(
                        std::min<std::size_t>(lag_group, moving.size() - q * lag_group));
                    add_atom_terms_n<P>(n, origin, &later[q * lag_group], i0, i1, sums[q]);
                }
            }
        }
        const double g = 1.0 / (static_cast<double>(n_atoms) * static_cast<double>(e0 - s0));
        for (std::size_t j = 0; j < moving.size(); ++j)
            store_slab(out + 9 * (moving[j] * n_block + b), sums[j / lag_group],
                       static_cast<int>(j % lag_group), g);
    }
}

// msd_block_tensor after the dispatch: P is the element type of `pos`; `lags` holds the values
// of the caller's int32 or int64 lags, copied at their type test.
template <class P>
py::array_t<double> msd_block_impl(const py::array& pos, const std::vector<std::int64_t>& lags,
                                   const py::array& edges) {
    position_buffer p = request_positions(pos);
    check_pos_layout(p, sizeof(P));
    if (p.atoms < 1) throw std::invalid_argument("N must be positive");
    const std::int64_t origin_count = check_block_lags(lags, p.frames);
    const std::vector<std::int64_t> e = read_block_edges(edges, origin_count);
    const py::ssize_t n_block = static_cast<py::ssize_t>(e.size()) - 1;
    auto result = corvane::make_zeroed_array<double>(
        {static_cast<py::ssize_t>(lags.size()), n_block, 3, 3});
    if (has_empty_used_block(lags, e)) throw std::invalid_argument("empty block in edges");
    double* out = result.mutable_data();
    {
        py::gil_scoped_release release;
        msd_block_loop<P>(p.data, p.atoms, lags, e, out);
    }
    return result;
}

}  // namespace segdisp
