// Self intermediate scattering function F_s(q, lag) = ⟨(1/NA)·Σ_j cos(q·(r_j(t1) − r_j(t0)))⟩
// per lag and wave-vector shell, over the frame pairs of rows of later frames.
#pragma once

#include "shared/c_arrays.hpp"
#include "shared/cell_transfer.hpp"
#include "shared/density_sums.hpp"
#include "shared/lags.hpp"
#include "shared/strided_slices.hpp"
#include "wavetime/isf_common.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

namespace wavetime {

template <class T>
pybind11::tuple isf_self_impl(const c_array_t<T>& posA_unwrap, const c_array_t<double>& cell,
                              const c_array_t<std::int32_t>& q_int,
                              const pybind11::object& shell_id, double q_min, double q_max,
                              double dq_shell, std::int32_t nbins,
                              const c_array_t<std::int32_t>& lags, std::int32_t n_threads,
                              const c_array_t<std::int32_t>& t1_slices, bool cell_static) {
    check_shell_parameters(nbins, dq_shell, q_max);
    if (posA_unwrap.ndim() != 3 || posA_unwrap.shape(2) != 3)
        throw std::invalid_argument("posA_unwrap must be (T, NA, 3)");
    check_cell_and_index_shapes(cell, q_int, lags, t1_slices);
    if (cell.shape(0) != posA_unwrap.shape(0)) throw std::invalid_argument("cell length mismatch");
    const std::int32_t T_frames = corvane::checked_int(posA_unwrap.shape(0));
    const std::int32_t NA = corvane::checked_int(posA_unwrap.shape(1));
    const std::int32_t NQ = corvane::checked_int(q_int.shape(0));
    const std::int32_t K = corvane::checked_int(lags.shape(0));
    const std::int32_t S = corvane::checked_int(t1_slices.shape(0));
    if (T_frames == 0 || NA == 0 || NQ == 0 || K == 0) throw std::invalid_argument("empty input");
    const std::int32_t* lag = lags.data();
    corvane::validate_lags(lag, K, T_frames);
    static_cell_table table{};
    if (cell_static)
        table = prepare_static_cell(shell_id, NQ, cell.data(), nbins,
                                    "Singular cell encountered in static self ISF.");

    const std::size_t nb = static_cast<std::size_t>(nbins);
    const std::size_t n_atoms = static_cast<std::size_t>(NA);
    const std::size_t frame_stride = 3 * n_atoms;
    const isf_record_size size{static_cast<std::size_t>(K), nb};
    const selection_inputs in{cell_static, &table, cell.data(), q_int.data(), NQ, nbins,
                              q_min,       q_max,  dq_shell};
    const std::int32_t* rows = t1_slices.data();
    const std::int32_t* qn = q_int.data();
    const T* u = posA_unwrap.data();

    // One row: later frames ascending, lags ascending, vectors ascending, atoms ascending.
    auto row_body = [&](corvane::slice_accumulator<isf_record>& acc, std::int32_t r) {
        corvane::shell_selection_t local;
        double Hinv_local[9];
        std::vector<double> ds(frame_stride);
        std::vector<double> e;  // the self term of each selected vector
        corvane::walk_slice_row(acc, rows, r, T_frames, lag, K, size,
                                [&](isf_record& rec, std::int32_t t1, std::int32_t m) {
            if (m == 0) return;
            const double* Hinv = nullptr;
            const corvane::shell_selection_t* sel = select_frame(in, t1, local, Hinv_local, Hinv);
            if (!sel) return;
            const T* u1 = u + static_cast<std::size_t>(t1) * frame_stride;
            for (std::int32_t k = 0; k < m; ++k) {
                const std::size_t kk = static_cast<std::size_t>(k);
                const T* u0 = u + static_cast<std::size_t>(t1 - lag[k]) * frame_stride;
                ++rec.n_origins[kk];
                add_shell_counts(rec, kk, nb, *sel);
                for (std::size_t j = 0; j < n_atoms; ++j)
                    corvane::fractional_displacement(u1 + 3 * j, u0 + 3 * j, Hinv, &ds[3 * j]);
                // All selected vectors at once, each its own sum over the atoms; the finished
                // sums then go to their shells in ascending order.
                const std::size_t nsel = sel->rows.size();
                e.resize(nsel);
                corvane::self_term_many(qn, sel->rows.data(), nsel, ds.data(), n_atoms, e.data());
                double* sum = rec.sum.data() + kk * nb;
                for (std::size_t i = 0; i < nsel; ++i) sum[sel->shells[i]] += e[i];
            }
        });
    };
    return run_isf_rows(K, nbins, NA, S, n_threads, row_body);
}

}  // namespace wavetime
