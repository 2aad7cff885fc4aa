// MSD tensor per lag and block of time origins: the mean over the block's origins and the
// atoms of d·dᵀ, d an atom's displacement over the lag.
#pragma once

#include "segdisp/block_args.hpp"
#include "shared/arrays.hpp"
#include "shared/displacement_products.hpp"
#include "shared/noinline.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define SEGDISP_SSE2 1
#endif

namespace segdisp {

// Lags processed side by side over one stream of atoms; their sums are independent chains.
constexpr int lag_group = 4;

// Running sums of the lags of one group, one lane per lag of the group.
using group_sums = corvane::product_sums<lag_group>;

// The atom loops are compiled as functions of their own (CORVANE_NOINLINE), so that their
// register allocation does not follow their callers: inlined, the plain loop with four lags kept
// from three to ten of its 24 sums in memory, depending on the code around it.

// Adds the terms of atoms [i0, i1) of one origin frame for G lags to their running sums.
// Every sum receives its terms in ascending atom order.
template <class P, int G>
CORVANE_NOINLINE void add_atom_terms(const unsigned char* origin,
                                     const unsigned char* const* later, std::size_t i0,
                                     std::size_t i1, group_sums& s) {
    // The reader holds its own copy of the G frame pointers, which then stay in registers
    // (a reader holding a reference to them ran measurably slower).
    const unsigned char* lf[G];
    for (int g = 0; g < G; ++g) lf[g] = later[g];
    corvane::add_displacement_products<G>(
        i0, i1, [origin](std::size_t i) { return corvane::load_point<P>(origin, i); },
        [lf](std::size_t i, int g) { return corvane::load_point<P>(lf[g], i); }, s);
}

// One origin coordinate widened to double, twice: both lanes of an SSE2 register.
struct alignas(16) origin_coord {
    double v[2];
};

// Entry 3 * (i - i0) + c of `out` becomes coordinate c of atom i of the frame `origin`.
template <class P>
void widen_origin_tile(const unsigned char* origin, std::size_t i0, std::size_t i1,
                       origin_coord* out) {
    for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t c = 0; c < 3; ++c) {
            const double v = corvane::load_widened<P>(origin, 3 * i + c);
            out[3 * (i - i0) + c] = {{v, v}};
        }
}

#if defined(SEGDISP_SSE2)
// A group of four lags runs in SSE2 registers (every x86-64 processor has them), two lags to a
// register; smaller groups keep the plain loop, which does less work than a half-used pair. The
// 24 sums fill 12 of the 16 registers, and one pair of lags' three displacements and a product
// take the other four, so nothing else can stay in a register through the loop: with two or more
// groups of four the origin tile is widened once for all of them, each coordinate in both lanes,
// and subtracted straight from memory, and every sum keeps its register. A single group widens
// the origin in its loop instead, where the loads overlap the arithmetic (a separate pass cost
// more than it saved), and keeps three sums in memory. The sums are register values, not the
// arrays that GCC, vectorising the plain loop across the lags, kept partly in memory. Each lane
// is one lag's chain, with the terms, order and roundings of the plain loop.
constexpr bool widens_origin_tile = true;

// Element `index` of two frames widened to double, lane 0 from `a` and lane 1 from `b`.
template <class P>
inline __m128d load_pair(const unsigned char* a, const unsigned char* b, std::size_t index) {
    if constexpr (std::is_same_v<P, float>)
        return _mm_cvtps_pd(
            _mm_unpacklo_ps(_mm_set_ss(corvane::load_unaligned<float>(a, index)),
                            _mm_set_ss(corvane::load_unaligned<float>(b, index))));
    else
        return _mm_set_pd(corvane::load_unaligned<double>(b, index),
                          corvane::load_unaligned<double>(a, index));
}

// The six sums of lanes g and g + 1.
struct pair_sums {
    __m128d xx, xy, xz, yy, yz, zz;
};

inline pair_sums load_pair_sums(const group_sums& s, int g) {
    return {_mm_loadu_pd(&s.xx[g]), _mm_loadu_pd(&s.xy[g]), _mm_loadu_pd(&s.xz[g]),
            _mm_loadu_pd(&s.yy[g]), _mm_loadu_pd(&s.yz[g]), _mm_loadu_pd(&s.zz[g])};
}

inline void store_pair_sums(group_sums& s, int g, const pair_sums& t) {
    _mm_storeu_pd(&s.xx[g], t.xx), _mm_storeu_pd(&s.xy[g], t.xy);
    _mm_storeu_pd(&s.xz[g], t.xz), _mm_storeu_pd(&s.yy[g], t.yy);
    _mm_storeu_pd(&s.yz[g], t.yz), _mm_storeu_pd(&s.zz[g], t.zz);
}

inline void add_products(pair_sums& t, __m128d dx, __m128d dy, __m128d dz) {
    t.xx = _mm_add_pd(t.xx, _mm_mul_pd(dx, dx));
    t.xy = _mm_add_pd(t.xy, _mm_mul_pd(dx, dy));
    t.xz = _mm_add_pd(t.xz, _mm_mul_pd(dx, dz));
    t.yy = _mm_add_pd(t.yy, _mm_mul_pd(dy, dy));
    t.yz = _mm_add_pd(t.yz, _mm_mul_pd(dy, dz));
    t.zz = _mm_add_pd(t.zz, _mm_mul_pd(dz, dz));
}

// add_atom_terms for G = 4. `origin` is either the origin frame (O = unsigned char) or its
// tile widened from atom i0 (O = origin_coord).
template <class P, class O>
CORVANE_NOINLINE void add_atom_pairs(const O* origin, const unsigned char* const* later,
                                     std::size_t i0, std::size_t i1, group_sums& s) {
    const unsigned char* const l0 = later[0];
    const unsigned char* const l1 = later[1];
    const unsigned char* const l2 = later[2];
    const unsigned char* const l3 = later[3];
    pair_sums s01 = load_pair_sums(s, 0), s23 = load_pair_sums(s, 2);
    for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t k = 3 * i;
        __m128d ox, oy, oz;
        if constexpr (std::is_same_v<O, origin_coord>) {
            const origin_coord* c = origin + 3 * (i - i0);
            ox = _mm_load_pd(c[0].v), oy = _mm_load_pd(c[1].v), oz = _mm_load_pd(c[2].v);
        } else {
            ox = _mm_set1_pd(corvane::load_widened<P>(origin, k));
            oy = _mm_set1_pd(corvane::load_widened<P>(origin, k + 1));
            oz = _mm_set1_pd(corvane::load_widened<P>(origin, k + 2));
        }
        add_products(s01, _mm_sub_pd(load_pair<P>(l0, l1, k), ox),
                     _mm_sub_pd(load_pair<P>(l0, l1, k + 1), oy),
                     _mm_sub_pd(load_pair<P>(l0, l1, k + 2), oz));
        add_products(s23, _mm_sub_pd(load_pair<P>(l2, l3, k), ox),
                     _mm_sub_pd(load_pair<P>(l2, l3, k + 1), oy),
                     _mm_sub_pd(load_pair<P>(l2, l3, k + 2), oz));
    }
    store_pair_sums(s, 0, s01);
    store_pair_sums(s, 2, s23);
}
#else
constexpr bool widens_origin_tile = false;
#endif

// Adds one tile's terms of a group of n lags (1 to 4) to the group's sums; `widened` is the
// tile of `origin` widened, or null.
template <class P>
void add_atom_terms_n(int n, const unsigned char* origin, const origin_coord* widened,
                      const unsigned char* const* later, std::size_t i0, std::size_t i1,
                      group_sums& s) {
    switch (n) {
#if defined(SEGDISP_SSE2)
        case 4:
            if (widened)
                add_atom_pairs<P>(widened, later, i0, i1, s);
            else
                add_atom_pairs<P>(origin, later, i0, i1, s);
            break;
#else
        case 4: add_atom_terms<P, 4>(origin, later, i0, i1, s); break;
#endif
        case 3: add_atom_terms<P, 3>(origin, later, i0, i1, s); break;
        case 2: add_atom_terms<P, 2>(origin, later, i0, i1, s); break;
        default: add_atom_terms<P, 1>(origin, later, i0, i1, s); break;
    }
    static_cast<void>(widened);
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
    // The origin tile is widened when two or more groups of four lags read it.
    const bool widen = widens_origin_tile && moving.size() >= 2 * lag_group;
    std::vector<origin_coord> origin_tile(widen ? 3 * std::min(N, atom_tile) : 0);
    const origin_coord* widened = widen ? origin_tile.data() : nullptr;

    for (std::size_t b = 0; b < n_block; ++b) {
        const std::int64_t s0 = edges[b], e0 = edges[b + 1];
        std::fill(sums.begin(), sums.end(), group_sums{});
        for (std::int64_t t0 = s0; t0 < e0; ++t0) {
            const unsigned char* origin = pos + static_cast<std::size_t>(t0) * frame_bytes;
            for (std::size_t j = 0; j < moving.size(); ++j)
                later[j] = pos + static_cast<std::size_t>(t0 + lags[moving[j]]) * frame_bytes;
            for (std::size_t i0 = 0; i0 < N; i0 += atom_tile) {
                const std::size_t i1 = std::min(N, i0 + atom_tile);
                if (widen) widen_origin_tile<P>(origin, i0, i1, origin_tile.data());
                for (std::size_t q = 0; q < n_groups; ++q) {
                    const int n = static_cast<int>(
                        std::min<std::size_t>(lag_group, moving.size() - q * lag_group));
                    add_atom_terms_n<P>(n, origin, widened, &later[q * lag_group], i0, i1,
                                        sums[q]);
                }
            }
        }
        const double g = 1.0 / (static_cast<double>(n_atoms) * static_cast<double>(e0 - s0));
        for (std::size_t j = 0; j < moving.size(); ++j)
            corvane::store_symmetric(out + 9 * (moving[j] * n_block + b), sums[j / lag_group],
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
    block_result blocks = prepare_blocks(lags, p.frames, edges);
    double* out = blocks.result.mutable_data();
    {
        py::gil_scoped_release release;
        msd_block_loop<P>(p.data, p.atoms, lags, blocks.edges, out);
    }
    return blocks.result;
}

}  // namespace segdisp
