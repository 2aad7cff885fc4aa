// Four-point structure factor of the mobility deviation: per lag and wave-vector shell, the
// mean over frame pairs and the shell's vectors of |ρ_dw(q)|²/N, with ρ_dw the density of
// dw_i = w_i − <Q>(lag) at the origin frame.
#pragma once

#include "hetdyn/mobility.hpp"
#include "hetdyn/origin_walk.hpp"
#include "shared/arrays.hpp"
#include "shared/c_arrays.hpp"
#include "shared/cell_metrics.hpp"
#include "shared/cell_transfer.hpp"
#include "shared/density_sums.hpp"
#include "shared/lags.hpp"
#include "shared/shell_rows.hpp"
#include "shared/strided_slices.hpp"
#include "shared/two_time.hpp"
#include "shared/wave_vectors.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace hetdyn {

using corvane::c_array_t;

// What every row reads; shared read-only by the workers.
template <class T>
struct s4_inputs {
    const T* pos;
    const T* pos_unwrap;
    const double* cell;
    const std::int32_t* q_int;
    const std::int32_t* lags;       // a validated copy
    std::int32_t N, NQ, K, nbins;
    double q_min, q_max, dq_shell, a2;
    const double* mobility_mean;
    const corvane::shell_selection_t* table;  // static-cell mode
    const std::int32_t* shell_id;             // static-cell mode: a validated copy
};

constexpr std::size_t s4_vector_block = 32;

// One block of vectors against the P frame pairs of one origin frame (static cell).
template <class T>
struct s4_block {
    const T* s0;            // the origin frame, N×3 fractional positions
    std::size_t n_atoms;
    const double* dw;       // deviations, dw[i·P + p] for atom i and pair p
    std::size_t P;
    const double* n;        // the block's integer triples as doubles, rows n0, n1, n2 of
                            // s4_vector_block entries each (zero past the block's vectors)
    double* C;              // sums of pair p and vector j at p·s4_vector_block + j
    double* S;
};

// C and S of every pair += dw·(cos, sin) of the phase of every atom for each vector of the
// block, atoms ascending. An atom whose deviation is zero for every pair is skipped before its
// phases are formed, and for one pair every atom whose deviation is zero. The phases of a tile
// of atoms are evaluated as one block; the loop is compiled once per path of the phase
// sine-cosine, so the per-pair additions use the same vector instructions.
template <class T>
struct s4_block_kernel {
    template <corvane::sincos_isa I>
    CORVANE_SINCOS_INLINE static void run(const s4_block<T>& b) {
        constexpr std::size_t QB = s4_vector_block;
        constexpr std::size_t tile = 512 / QB;
        alignas(64) double phi[tile * QB];
        alignas(64) double sn[tile * QB];
        alignas(64) double cs[tile * QB];
        std::size_t atom[tile];
        const double* n0 = b.n;
        const double* n1 = b.n + QB;
        const double* n2 = b.n + 2 * QB;
        std::size_t i = 0;
        while (i < b.n_atoms) {
            std::size_t m = 0;
            for (; i < b.n_atoms && m < tile; ++i) {
                const double* dwi = b.dw + i * b.P;
                if (std::all_of(dwi, dwi + b.P, [](double w) { return w == 0.0; })) continue;
                const T* si = b.s0 + 3 * i;
                const double x = static_cast<double>(si[0]), y = static_cast<double>(si[1]),
                             z = static_cast<double>(si[2]);
                double* p = phi + m * QB;
                for (std::size_t j = 0; j < QB; ++j)
                    p[j] = ((n0[j] * x + n1[j] * y) + n2[j] * z) * corvane::two_pi;
                atom[m++] = i;
            }
            corvane::sincos_block<I>(phi, m * QB, sn, cs);
            for (std::size_t a = 0; a < m; ++a) {
                const double* dwi = b.dw + atom[a] * b.P;
                const double* c = cs + a * QB;
                const double* s = sn + a * QB;
                for (std::size_t p = 0; p < b.P; ++p) {
                    const double w = dwi[p];
                    if (w == 0.0) continue;
                    double* Cp = b.C + p * QB;
                    double* Sp = b.S + p * QB;
                    for (std::size_t j = 0; j < QB; ++j) {
                        Cp[j] += w * c[j];
                        Sp[j] += w * s[j];
                    }
                }
            }
        }
    }
};

template <class T>
void s4_deviations(const s4_inputs<T>& in, std::int32_t t0, std::int32_t t1, std::int32_t k,
                   double* dw, std::size_t stride) {
    mobility_deviations(in.pos_unwrap, static_cast<std::size_t>(in.N), t0, t1, in.a2,
                        in.mobility_mean[k], dw, stride);
}

// Static cell: the phases of an origin frame depend only on (t0, vector), so the row walks its
// origin frames and serves every pair (t0, t0 + lag) of the row from one evaluation of them.
// Each pair keeps its own sums over the atoms in index order, skipping atoms whose deviation
// is exactly zero, and vectors are added in selection order.
template <class T>
void s4_static_row(const s4_inputs<T>& in, corvane::shell_record& rec, corvane::slice_bounds row) {
    const std::size_t n_atoms = static_cast<std::size_t>(in.N);
    const std::size_t nq = static_cast<std::size_t>(in.NQ);
    const std::size_t nb = static_cast<std::size_t>(in.nbins);
    const std::size_t QB = s4_vector_block;
    const std::int32_t G = pair_group_size(in.N, in.K);
    const std::size_t g = static_cast<std::size_t>(G);
    std::vector<double> dw(n_atoms * g);
    std::vector<double> C(g * QB), S(g * QB), triples(3 * QB);
    for (std::int32_t t0 = first_origin(in.lags, in.K, row); t0 < row.hi; ++t0) {
        const lag_span span = lags_from_origin(in.lags, in.K, t0, row);
        const T* s0 = in.pos + static_cast<std::size_t>(t0) * 3 * n_atoms;
        for (std::int32_t k0 = span.begin; k0 < span.end; k0 += G) {
            const std::size_t P = static_cast<std::size_t>(std::min(G, span.end - k0));
            for (std::size_t p = 0; p < P; ++p) {
                const std::int32_t k = k0 + static_cast<std::int32_t>(p);
                s4_deviations(in, t0, t0 + in.lags[k], k, dw.data() + p, P);
                corvane::count_shell_pair(rec, static_cast<std::size_t>(k), nb,
                                          in.table->shell_counts);
            }
            for (std::size_t q0 = 0; q0 < nq; q0 += QB) {
                const std::size_t nqb = std::min(QB, nq - q0);
                std::fill(C.begin(), C.end(), 0.0);
                std::fill(S.begin(), S.end(), 0.0);
                std::fill(triples.begin(), triples.end(), 0.0);
                for (std::size_t j = 0; j < nqb; ++j)
                    for (std::size_t d = 0; d < 3; ++d)
                        triples[d * QB + j] = static_cast<double>(in.q_int[3 * (q0 + j) + d]);
                const s4_block<T> blk{
                    s0, n_atoms, dw.data(), P, triples.data(), C.data(), S.data()};
                corvane::with_sincos_path<s4_block_kernel<T>>(blk);
                for (std::size_t p = 0; p < P; ++p) {
                    double* out = rec.sum.data() + static_cast<std::size_t>(k0 + p) * nb;
                    for (std::size_t j = 0; j < nqb; ++j) {
                        const double Cj = C[p * QB + j], Sj = S[p * QB + j];
                        out[in.shell_id[q0 + j]] += corvane::density_product(Cj, Sj, Cj, Sj);
                    }
                }
            }
        }
    }
}

// Variable cell: the vectors and their shells are chosen per later frame from its cell (one that
// is singular or not finite skips the frame), and the origin positions are carried into its
// basis (a pair whose origin cell is not finite is skipped).
template <class T>
void s4_varcell_row(const s4_inputs<T>& in, corvane::shell_record& rec, corvane::slice_bounds row) {
    const std::size_t n_atoms = static_cast<std::size_t>(in.N);
    const std::size_t nb = static_cast<std::size_t>(in.nbins);
    std::vector<double> dw(n_atoms), s(3 * n_atoms), C, S;
    corvane::shell_selection_t sel;
    for (std::int32_t t1 = row.lo; t1 < row.hi; ++t1) {
        double Hinv[9], M[9];
        if (!corvane::shell_selection_varcell(in.cell + 9 * static_cast<std::size_t>(t1), in.q_int,
                                              in.NQ, in.nbins, in.q_min, in.q_max, in.dq_shell,
                                              sel, Hinv))
            continue;
        const std::int32_t m = corvane::lags_not_above(in.lags, in.K, t1);
        for (std::int32_t k = 0; k < m; ++k) {
            const std::int32_t t0 = t1 - in.lags[k];
            const double* H0 = in.cell + 9 * static_cast<std::size_t>(t0);
            if (!corvane::cell_is_finite(H0)) continue;
            corvane::cell_transfer(H0, Hinv, M);
            // Every axis is periodic: each atom is carried from its image inside the origin cell.
            const bool wrap0[3] = {true, true, true};
            const T* s0 = in.pos + static_cast<std::size_t>(t0) * 3 * n_atoms;
            for (std::size_t i = 0; i < n_atoms; ++i)
                corvane::transfer_row_wrapped(s0 + 3 * i, wrap0, M, &s[3 * i]);
            s4_deviations(in, t0, t1, k, dw.data(), 1);
            corvane::count_shell_pair(rec, static_cast<std::size_t>(k), nb, sel.shell_counts);
            // All selected vectors at once, each its own sums over the atoms.
            const std::size_t nsel = sel.rows.size();
            C.resize(nsel);
            S.resize(nsel);
            corvane::density_sum_many(in.q_int, sel.rows.data(), nsel, s.data(), n_atoms,
                                      dw.data(), C.data(), S.data());
            double* out = rec.sum.data() + static_cast<std::size_t>(k) * nb;
            for (std::size_t e = 0; e < nsel; ++e)
                out[sel.shells[e]] += corvane::density_product(C[e], S[e], C[e], S[e]);
        }
    }
}

template <class T>
pybind11::tuple s4_impl(const c_array_t<T>& pos, const c_array_t<T>& pos_unwrap,
                        const c_array_t<double>& cell, const c_array_t<std::int32_t>& q_int,
                        const pybind11::object& shell_id, double q_min, double q_max,
                        double dq_shell, std::int32_t nbins, double a,
                        const c_array_t<std::int32_t>& lags, std::int32_t n_threads,
                        const c_array_t<std::int32_t>& t1_slices, bool cell_static) {
    namespace py = pybind11;
    check_mobility_cutoff(a);
    corvane::check_bin_parameters(nbins, dq_shell, q_max,
                                  "nbins, dq_shell and q_max must be positive");
    corvane::check_positions_shape(pos, "pos must be (T,N,3)");
    corvane::check_positions_shape(pos_unwrap, "pos_unwrap must be (T,N,3)");
    corvane::check_cells_shape(cell, "cell must be (T,3,3)");
    corvane::check_index_shapes(q_int, lags, t1_slices, "q_int must be (NQ,3)", "lags must be (K,)",
                                "t1_slices must be (S,2)");
    corvane::check_same_frames(pos, {pos_unwrap, cell}, "frame length mismatch");
    corvane::check_same_atoms(pos, pos_unwrap, "pos and pos_unwrap must select the same atoms");
    const std::int32_t T_frames = corvane::checked_int(pos.shape(0));
    const std::int32_t N = corvane::checked_int(pos.shape(1));
    const corvane::index_extents ix = corvane::checked_index_extents(q_int, lags, t1_slices);
    corvane::check_not_empty({N, T_frames, ix.NQ, ix.K}, "empty input");
    const std::vector<std::int32_t> lag = corvane::validated_lags(lags.data(), ix.K, T_frames);
    // The workers index with shell ids too: they read a copy of the validated values, like the
    // lags, so that nothing the caller does to its array meanwhile sends an index out of range.
    corvane::shell_selection_t table;
    std::vector<std::int32_t> shell_copy;
    if (cell_static) {
        if (shell_id.is_none())
            throw std::invalid_argument("shell_id must be provided when cell_static=True");
        const auto sid = corvane::cast_to_int32_checked(shell_id, corvane::index_args::shell_id);
        if (sid.ndim() != 1 || sid.shape(0) != ix.NQ)
            throw std::invalid_argument("shell_id must be (NQ,) and match q_int");
        double inv[9];
        if (!corvane::invert3x3(cell.data(), inv))
            throw std::runtime_error("Singular cell encountered in static S4 kernel.");
        shell_copy.assign(sid.data(), sid.data() + ix.NQ);
        table = corvane::shell_selection_static(shell_copy.data(), ix.NQ, nbins);
    }

    corvane::shell_results res = corvane::make_shell_results(ix.K, nbins);
    auto w_mean_arr = corvane::make_zeroed_array<double>({ix.K});
    double* w_mean = w_mean_arr.mutable_data();
    const T* unwrap = pos_unwrap.data();
    const std::int32_t* rows = t1_slices.data();
    const double a2 = a * a;
    lag_mobility mobility;
    {
        py::gil_scoped_release release;
        mobility = mobility_mean_by_lag(unwrap, T_frames, N, a2, lag.data(), ix.K, rows, ix.S,
                                        n_threads);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 0; k < mobility.mean.size(); ++k)
            w_mean[k] = mobility.count[k] >= 1 ? mobility.mean[k] : nan;
    }
    const s4_inputs<T> in{pos.data(), unwrap, cell.data(), q_int.data(), lag.data(), N, ix.NQ,
                          ix.K, nbins, q_min, q_max, dq_shell, a2, mobility.mean.data(), &table,
                          shell_copy.data()};
    corvane::run_shell_rows(res, ix.K, nbins, N, rows, ix.S, T_frames, n_threads,
                            [&](corvane::shell_record& rec, corvane::slice_bounds row) {
                                if (cell_static)
                                    s4_static_row(in, rec, row);
                                else
                                    s4_varcell_row(in, rec, row);
                            });
    return py::make_tuple(res.values, res.counts, res.n_origins, w_mean_arr);
}

}  // namespace hetdyn
