// Distinct intermediate scattering function: Re[ρ_A(q, t0)·conj(ρ_B(q, t1))] per lag and
// wave-vector shell, set A carried into the later frame's cell, minus the self part
// Σ_j cos(q·Δr_j) of A when A and B are one set.
#pragma once

#include "shared/c_arrays.hpp"
#include "shared/cell_transfer.hpp"
#include "shared/density_sums.hpp"
#include "shared/lags.hpp"
#include "shared/strided_slices.hpp"
#include "shared/two_time.hpp"
#include "wavetime/isf_common.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace wavetime {

// Density sums of set A per origin frame in static-cell mode, for one row. With the positions
// used as stored, the sums of frame t0 depend only on t0 and the vector, so each frame's sums
// are computed once and kept while a later frame of the row may still pair with it: frame t0
// lives in slot t0 mod `slots`, and with a slot for every frame within the largest lag it is
// overwritten only after its last use. Where the memory cap leaves fewer slots, an overwritten
// frame is computed again, to the same values.
struct origin_densities {
    static constexpr std::size_t cap_doubles = std::size_t(1) << 22;  // 32 MiB per row

    origin_densities(std::int32_t max_lag, std::size_t nq)
        : slots(std::min(static_cast<std::size_t>(max_lag) + 1,
                         std::max<std::size_t>(1, cap_doubles / (2 * nq)))),
          nq(nq), frame(slots, -1), C(slots * nq), S(slots * nq) {}

    // The sums of every q_int row over the NA atoms of frame t0 of posA.
    template <class T>
    std::size_t of_frame(std::int32_t t0, const T* posA, std::size_t NA,
                         const std::int32_t* q_int) {
        const std::size_t slot = static_cast<std::size_t>(t0) % slots;
        if (frame[slot] != t0) {
            const T* s = posA + static_cast<std::size_t>(t0) * 3 * NA;
            corvane::density_sum_many(q_int, nullptr, nq, s, NA, nullptr, &C[slot * nq],
                                      &S[slot * nq]);
            frame[slot] = t0;
        }
        return slot * nq;
    }

    std::size_t slots, nq;
    std::vector<std::int32_t> frame;  // frame held by each slot, -1 when empty
    std::vector<double> C, S;
};

template <class T>
pybind11::tuple isf_distinct_impl(const c_array_t<T>& posA, const c_array_t<T>& posB,
                                  const c_array_t<T>& posA_unwrap, const c_array_t<double>& cell,
                                  const c_array_t<std::int32_t>& q_int,
                                  const pybind11::object& shell_id, double q_min, double q_max,
                                  double dq_shell, std::int32_t nbins, bool same,
                                  const c_array_t<std::int32_t>& lags, std::int32_t n_threads,
                                  const c_array_t<std::int32_t>& t1_slices, bool cell_static) {
    corvane::check_bin_parameters(nbins, dq_shell, q_max,
                                  "nbins, dq_shell and q_max must be positive");
    corvane::check_positions_shape(posA, "posA must be (T, NA, 3)");
    corvane::check_positions_shape(posB, "posB must be (T, NB, 3)");
    corvane::check_positions_shape(posA_unwrap, "posA_unwrap must be (T, NA, 3)");
    check_cell_and_index_shapes(cell, q_int, lags, t1_slices);
    corvane::check_same_frames(posA, {posB, posA_unwrap, cell}, "frame length mismatch");
    corvane::check_same_atoms(posA, posA_unwrap, "posA and posA_unwrap must select the same atoms");
    const std::int32_t T_frames = corvane::checked_int(posA.shape(0));
    const std::int32_t NA = corvane::checked_int(posA.shape(1));
    const std::int32_t NB = corvane::checked_int(posB.shape(1));
    const corvane::index_extents ix = corvane::checked_index_extents(q_int, lags, t1_slices);
    corvane::check_not_empty({T_frames, NA, NB, ix.NQ, ix.K}, "empty input");
    if (same && NA != NB)
        throw std::invalid_argument("same=True requires posA and posB to have the same atom count");
    const std::vector<std::int32_t> lag = corvane::validated_lags(lags.data(), ix.K, T_frames);
    const static_cell_table table =
        prepare_static_cell(cell_static, shell_id, ix.NQ, cell.data(), nbins,
                            "Singular cell encountered in static distinct ISF.");

    const std::size_t nb = static_cast<std::size_t>(nbins);
    const std::size_t na = static_cast<std::size_t>(NA);
    const std::size_t nbatoms = static_cast<std::size_t>(NB);
    const selection_inputs in{cell_static, &table, cell.data(), q_int.data(), ix.NQ, nbins,
                              q_min,       q_max,  dq_shell};
    const std::int32_t* qn = q_int.data();
    const double* cells = cell.data();
    const T* a = posA.data();
    const T* b = posB.data();
    const T* u = posA_unwrap.data();
    // In static-cell mode with posA and posB one array, B's sums at a frame are A's sums there.
    const bool b_is_a = cell_static && a == b && NA == NB;

    // One row: later frames ascending, lags ascending, vectors ascending, atoms ascending.
    auto fill = [&](corvane::shell_record& record, corvane::slice_bounds row) {
        std::vector<double> CB, SB;
        std::vector<double> CA, SA, E;  // A's sums (variable cell) and self terms (same)
        std::vector<double> sA;  // A at t0 in the basis of t1 (variable cell)
        std::vector<double> ds;  // A's displacements (same)
        std::optional<origin_densities> rhoA;  // A's sums per origin frame (static cell)
        walk_selected_frames(record, row, lag.data(), ix.K, in,
                             [&](corvane::shell_record& rec, std::int32_t t1, std::int32_t m,
                                 const corvane::shell_selection_t& sel, const double* Hinv) {
            const std::size_t nsel = sel.rows.size();
            CB.resize(nsel);
            SB.resize(nsel);
            if (cell_static && !rhoA) rhoA.emplace(lag[ix.K - 1], static_cast<std::size_t>(ix.NQ));
            if (b_is_a) {
                // The same sums as B's own: copied, as a later origin frame may take the slot.
                const std::size_t at = rhoA->of_frame(t1, a, na, qn);
                std::copy_n(rhoA->C.begin() + at, nsel, CB.begin());
                std::copy_n(rhoA->S.begin() + at, nsel, SB.begin());
            } else {
                const T* b1 = b + static_cast<std::size_t>(t1) * 3 * nbatoms;
                corvane::density_sum_many(qn, sel.rows.data(), nsel, b1, nbatoms, nullptr,
                                          CB.data(), SB.data());
            }
            if (!cell_static) {
                sA.resize(3 * na);
                CA.resize(nsel);
                SA.resize(nsel);
            }
            if (same) {
                ds.resize(3 * na);
                E.resize(nsel);
            }
            const T* u1 = u + static_cast<std::size_t>(t1) * 3 * na;
            for (std::int32_t k = 0; k < m; ++k) {
                const std::int32_t t0 = t1 - lag[k];
                const T* a0 = a + static_cast<std::size_t>(t0) * 3 * na;
                if (!cell_static) {
                    // An origin cell that is singular or not finite would carry every atom
                    // to a meaningless place: the pair is skipped like a singular later frame.
                    const double* H0 = cells + 9 * static_cast<std::size_t>(t0);
                    double H0inv[9];
                    if (!corvane::invert_usable_cell(H0, H0inv)) continue;
                    if (nsel > 0) {
                        // Every axis is periodic for the phases: each atom is carried from its
                        // image inside the origin cell.
                        const bool wrap0[3] = {true, true, true};
                        double M[9];
                        corvane::cell_transfer(H0, Hinv, M);
                        for (std::size_t j = 0; j < na; ++j)
                            corvane::transfer_row_wrapped(a0 + 3 * j, wrap0, M, &sA[3 * j]);
                    }
                }
                if (same && nsel > 0) {
                    const T* u0 = u + static_cast<std::size_t>(t0) * 3 * na;
                    for (std::size_t j = 0; j < na; ++j)
                        corvane::fractional_displacement(u1 + 3 * j, u0 + 3 * j, Hinv, &ds[3 * j]);
                }
                const std::size_t kk = static_cast<std::size_t>(k);
                corvane::count_shell_pair(rec, kk, nb, sel.shell_counts);
                // The static selection holds every q_int row in order: entry i is row i.
                // All selected vectors at once, each its own sum over the atoms.
                const double* ca = CA.data();
                const double* sa = SA.data();
                if (cell_static) {
                    const std::size_t at = rhoA->of_frame(t0, a, na, qn);
                    ca = rhoA->C.data() + at;
                    sa = rhoA->S.data() + at;
                } else {
                    corvane::density_sum_many(qn, sel.rows.data(), nsel, sA.data(), na,
                                              nullptr, CA.data(), SA.data());
                }
                if (same)
                    corvane::self_term_many(qn, sel.rows.data(), nsel, ds.data(), na, E.data());
                double* sum = rec.sum.data() + kk * nb;
                for (std::size_t i = 0; i < nsel; ++i) {
                    double c = corvane::density_product(ca[i], sa[i], CB[i], SB[i]);
                    if (same) c -= E[i];
                    sum[sel.shells[i]] += c;
                }
            }
        });
    };
    return run_isf_rows(t1_slices.data(), ix.S, T_frames, ix.K, nbins, NA, n_threads, fill);
}

}  // namespace wavetime
