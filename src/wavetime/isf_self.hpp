// Self intermediate scattering function F_s(q, lag) = ⟨(1/NA)·Σ_j cos(q·(r_j(t1) − r_j(t0)))⟩
// per lag and wave-vector shell, over the frame pairs of rows of later frames.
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

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wavetime {

// Checks the inputs, then gives run_isf_rows one fill per row of later frames. Each pair (t0, t1)
// adds Σ_j cos(q·Δr_j) for every selected vector to the shell of that vector under the pair's lag.
// Pairs are also counted per shell, so F, counts and n_origins come back from run_isf_rows
// unchanged.
template <class T>
pybind11::tuple isf_self_impl(const c_array_t<T>& posA_unwrap, const c_array_t<double>& cell,
                              const c_array_t<std::int32_t>& q_int,
                              const pybind11::object& shell_id, double q_min, double q_max,
                              double dq_shell, std::int32_t nbins,
                              const c_array_t<std::int32_t>& lags, std::int32_t n_threads,
                              const c_array_t<std::int32_t>& t1_slices, bool cell_static) {
    corvane::check_bin_parameters(nbins, dq_shell, q_max,
                                  "nbins, dq_shell and q_max must be positive");
    corvane::check_positions_shape(posA_unwrap, "posA_unwrap must be (T, NA, 3)");
    check_cell_and_index_shapes(cell, q_int, lags, t1_slices);
    // Only the cell has to match the frame count here, since this kernel reads no other position
    // array.
    corvane::check_same_frames(posA_unwrap, {cell}, "cell length mismatch");
    const std::int32_t T_frames = corvane::checked_int(posA_unwrap.shape(0));
    const std::int32_t NA = corvane::checked_int(posA_unwrap.shape(1));
    const corvane::index_extents ix = corvane::checked_index_extents(q_int, lags, t1_slices);
    // Any zero among frames, atoms, wave vectors or lags refuses the call before any work.
    corvane::check_not_empty({T_frames, NA, ix.NQ, ix.K}, "empty input");
    const std::vector<std::int32_t> lag = corvane::validated_lags(lags.data(), ix.K, T_frames);
    // In variable-cell mode this table is empty and shell_id is not read. In static-cell mode a
    // missing shell_id, a wrong shape or an unusable cell[0] throws here, while the interpreter
    // lock is still held.
    const static_cell_table table =
        prepare_static_cell(cell_static, shell_id, ix.NQ, cell.data(), nbins,
                            "Singular cell encountered in static self ISF.");

    const T* u = posA_unwrap.data();
    const std::size_t n_atoms = static_cast<std::size_t>(NA);
    const std::size_t frame_stride = 3 * n_atoms;
    const std::size_t nb = static_cast<std::size_t>(nbins);
    const selection_inputs in{cell_static, &table, cell.data(), q_int.data(), ix.NQ, nbins,
                              q_min,       q_max,  dq_shell};
    const std::int32_t* qn = q_int.data();

    // One row: later frames ascending, lags ascending, vectors ascending, atoms ascending.
    auto fill = [&](corvane::shell_record& record, corvane::slice_bounds row) {
        // Three fractional components per atom, sized once per row and overwritten for each frame
        // pair.
        std::vector<double> ds(frame_stride);
        std::vector<double> e;  // the self term of each selected vector
        walk_selected_frames(record, row, lag.data(), ix.K, in,
                             [&](corvane::shell_record& rec, std::int32_t t1, std::int32_t m,
                                 const corvane::shell_selection_t& sel, const double* Hinv) {
            // Only the first m lags are paired with t1, so t1 - lag[k] below is always a frame
            // index.
            const T* u1 = u + static_cast<std::size_t>(t1) * frame_stride;
            for (std::int32_t k = 0; k < m; ++k) {
                const std::size_t kk = static_cast<std::size_t>(k);
                const T* u0 = u + static_cast<std::size_t>(t1 - lag[k]) * frame_stride;
                // Counted before the sums, for every pair that reaches this point, even when no
                // vector is selected.
                corvane::count_shell_pair(rec, kk, nb, sel.shell_counts);
                // Displacements come from unwrapped positions and the inverse of t1's cell, which
                // is the inverse of cell[0] in static-cell mode.
                for (std::size_t j = 0; j < n_atoms; ++j)
                    corvane::fractional_displacement(u1 + 3 * j, u0 + 3 * j, Hinv, &ds[3 * j]);
                // All selected vectors at once, each its own sum over the atoms; the finished
                // sums then go to their shells in ascending order.
                const std::size_t nsel = sel.rows.size();
                // Resized per pair, because in variable-cell mode the number of selected vectors
                // changes with t1.
                e.resize(nsel);
                corvane::self_term_many(qn, sel.rows.data(), nsel, ds.data(), n_atoms, e.data());
                double* sum = rec.sum.data() + kk * nb;
                // shells[i] is the shell of selected entry i in both modes; bins outside [0,
                // nbins) are never produced by the selection.
                for (std::size_t i = 0; i < nsel; ++i) sum[sel.shells[i]] += e[i];
            }
        });
    };
    return run_isf_rows(t1_slices.data(), ix.S, T_frames, ix.K, nbins, NA, n_threads, fill);
}

}  // namespace wavetime
