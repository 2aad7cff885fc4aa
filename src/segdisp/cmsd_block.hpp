// Collective (cMSD) tensor per lag and block of time origins, from the per-frame sum S(t) of
// the selected atoms' positions: the mean over the block's origins of ΔS·ΔSᵀ, divided by N_sel.
#pragma once

#include "segdisp/block_args.hpp"
#include "segdisp/msd_block.hpp"
#include "shared/arrays.hpp"
#include "shared/displacement_products.hpp"
#include "shared/unaligned.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace segdisp {

// Adds the terms of origins [t0, t1) for G lags to their running sums, each sum in ascending
// origin order; lag L's later row is the same array L rows on.
template <class P, int G>
void add_origin_terms(const unsigned char* sum_pos, const std::int64_t* group_lags,
                      std::int64_t t0, std::int64_t t1, group_sums& s) {
    std::size_t shift[G];
    for (int g = 0; g < G; ++g) shift[g] = static_cast<std::size_t>(group_lags[g]);
    corvane::add_displacement_products<G>(
        static_cast<std::size_t>(t0), static_cast<std::size_t>(t1),
        [sum_pos](std::size_t t) { return corvane::load_point<P>(sum_pos, t); },
        [sum_pos, shift](std::size_t t, int g) {
            return corvane::load_point<P>(sum_pos, t + shift[g]);
        },
        s);
}

// The loop over blocks and lags of sum_pos (T, 3) of P; slabs of lag 0 stay zero.
template <class P>
void cmsd_block_loop(const unsigned char* sum_pos, std::int64_t n_sel,
                     const std::vector<std::int64_t>& lags,
                     const std::vector<std::int64_t>& edges, double* out) {
    const std::size_t n_block = edges.size() - 1;
    std::vector<std::size_t> moving;
    std::vector<std::int64_t> moving_lags;
    for (std::size_t k = 0; k < lags.size(); ++k)
        if (lags[k] != 0) moving.push_back(k), moving_lags.push_back(lags[k]);
    if (moving.empty()) return;

    for (std::size_t b = 0; b < n_block; ++b) {
        const std::int64_t s0 = edges[b], e0 = edges[b + 1];
        const double g = 1.0 / (static_cast<double>(n_sel) * static_cast<double>(e0 - s0));
        for (std::size_t j0 = 0; j0 < moving.size(); j0 += lag_group) {
            const int n = static_cast<int>(std::min<std::size_t>(lag_group, moving.size() - j0));
            group_sums s{};
            const std::int64_t* gl = &moving_lags[j0];
            switch (n) {
                case 4: add_origin_terms<P, 4>(sum_pos, gl, s0, e0, s); break;
                case 3: add_origin_terms<P, 3>(sum_pos, gl, s0, e0, s); break;
                case 2: add_origin_terms<P, 2>(sum_pos, gl, s0, e0, s); break;
                default: add_origin_terms<P, 1>(sum_pos, gl, s0, e0, s); break;
            }
            for (int lane = 0; lane < n; ++lane)
                corvane::store_symmetric(out + 9 * (moving[j0 + lane] * n_block + b), s, lane, g);
        }
    }
}

// cmsd_block_tensor_sumpos after the dispatch (P: element type of `sum_pos`), and
// cmsd_block_tensor on the sum it has formed (P = double, N_sel = N).
template <class P>
py::array_t<double> cmsd_block_impl(const py::array& sum_pos, std::int64_t n_sel,
                                    const std::vector<std::int64_t>& lags,
                                    const py::array& edges) {
    if (n_sel < 1) throw std::invalid_argument("N_sel must be positive");
    position_buffer p = request_positions(sum_pos);
    check_sum_pos_layout(p, sizeof(P));
    block_result blocks = prepare_blocks(lags, p.frames, edges);
    double* out = blocks.result.mutable_data();
    {
        py::gil_scoped_release release;
        cmsd_block_loop<P>(p.data, n_sel, lags, blocks.edges, out);
    }
    return blocks.result;
}

// Per-frame sums of all N atoms of `pos` (T, N, 3) of P, in atom order, widened to double.
template <class P>
py::array_t<double> build_sum_pos(const position_buffer& p) {
    auto sum_pos = corvane::make_zeroed_array<double>({p.frames, 3});
    double* out = sum_pos.mutable_data();
    const std::size_t N = static_cast<std::size_t>(p.atoms);
    {
        py::gil_scoped_release release;
        for (std::size_t t = 0; t < static_cast<std::size_t>(p.frames); ++t) {
            double sx = 0.0, sy = 0.0, sz = 0.0;
            const std::size_t row = 3 * N * t;
            for (std::size_t i = 0; i < N; ++i) {
                sx += corvane::load_widened<P>(p.data, row + 3 * i);
                sy += corvane::load_widened<P>(p.data, row + 3 * i + 1);
                sz += corvane::load_widened<P>(p.data, row + 3 * i + 2);
            }
            out[3 * t] = sx, out[3 * t + 1] = sy, out[3 * t + 2] = sz;
        }
    }
    return sum_pos;
}

// cmsd_block_tensor after the dispatch: P is the element type of `pos`.
template <class P>
py::array_t<double> cmsd_block_tensor_impl(const py::array& pos,
                                           const std::vector<std::int64_t>& lags,
                                           const py::array& edges) {
    py::array_t<double> sum_pos;
    std::int64_t n_atoms = 0;
    {
        position_buffer p = request_positions(pos);
        check_pos_layout(p, sizeof(P));
        if (p.atoms < 1) throw std::invalid_argument("N must be positive");
        n_atoms = p.atoms;
        sum_pos = build_sum_pos<P>(p);
    }
    return cmsd_block_impl<double>(sum_pos, n_atoms, lags, edges);
}

}  // namespace segdisp
