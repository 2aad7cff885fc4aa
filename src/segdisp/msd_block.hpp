// MSD tensor per lag and block of time origins: the mean over the block's origins and the
// atoms of d·dᵀ, d an atom's displacement over the lag.
#pragma once

#include "segdisp/block_args.hpp"
#include "shared/arrays.hpp"
#include "shared/displacement_products.hpp"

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

// Running sums of the lags of one group, one lane per lag of the group.
using group_sums = corvane::product_sums<lag_group>;

// The atom loop is compiled as a function of its own, so that its register allocation does not
// follow its callers. With G = 4 its 24 sums fill 12 of the 16 SSE registers and some values must
// live in memory; inlined, which ones followed the surrounding code: with the set-up moved out of
// msd_block_impl, the float loop kept ten of its sums in memory (three before) and ran about a
// fifth slower.
#if defined(_MSC_VER)
#define SEGDISP_NOINLINE __declspec(noinline)
#elif defined(__GNUC__) || defined(__clang__)
#define SEGDISP_NOINLINE __attribute__((noinline))
#else
#define SEGDISP_NOINLINE
#endif

// Adds the terms of atoms [i0, i1) of one origin frame for G lags to their running sums.
// Every sum receives its terms in ascending atom order.
template <class P, int G>
SEGDISP_NOINLINE void add_atom_terms(const unsigned char* origin,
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
