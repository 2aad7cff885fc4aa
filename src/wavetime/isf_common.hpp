// What the self and distinct scattering kernels share: their index-array checks, the static-cell
// table, the choice of a later frame's wave vectors, and the run over the rows of later frames.
#pragma once

#include "shared/c_arrays.hpp"
#include "shared/cell_metrics.hpp"
#include "shared/shell_rows.hpp"
#include "shared/strided_slices.hpp"
#include "shared/two_time.hpp"
#include "shared/wave_vectors.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace wavetime {

using corvane::c_array_t;

// Shapes of the arrays both kernels take after their positions, in the kernels' order.
inline void check_cell_and_index_shapes(const c_array_t<double>& cell,
                                        const c_array_t<std::int32_t>& q_int,
                                        const c_array_t<std::int32_t>& lags,
                                        const c_array_t<std::int32_t>& t1_slices) {
    corvane::check_cells_shape(cell, "cell must be (T, 3, 3)");
    corvane::check_index_shapes(q_int, lags, t1_slices, "q_int must be (NQ, 3)",
                                "lags must be (K,)", "t1_slices must be (S, 2)");
}

// The wave vectors of the static-cell mode: every q_int row with its shell_id, and the inverse
// of cell[0], built once per call with the interpreter lock held. `shells` holds the shell_id
// of every row, so both modes read the shell of selected entry i from `shells`[i].
struct static_cell_table {
    double Hinv[9];
    corvane::shell_selection_t sel;
};

// Empty in variable-cell mode, where shell_id and cell[0] are not examined.
inline static_cell_table prepare_static_cell(bool cell_static, const pybind11::object& shell_id,
                                             std::int32_t NQ, const double* cell0,
                                             std::int32_t nbins, const char* singular_msg) {
    if (!cell_static) return static_cell_table{};
    if (shell_id.is_none())
        throw std::invalid_argument("shell_id must be provided when cell_static=True");
    const c_array_t<std::int32_t> ids =
        corvane::cast_to_int32_checked(shell_id, corvane::index_args::shell_id);
    if (ids.ndim() != 1 || ids.shape(0) != NQ)
        throw std::invalid_argument("shell_id must be (NQ,) and match q_int");
    static_cell_table table;
    if (!corvane::invert_usable_cell(cell0, table.Hinv)) throw std::runtime_error(singular_msg);
    table.sel = corvane::shell_selection_static(ids.data(), NQ, nbins);
    table.sel.shells.assign(ids.data(), ids.data() + NQ);
    return table;
}

// Inputs of the per-frame selection that every worker reads.
struct selection_inputs {
    bool cell_static;
    const static_cell_table* table;  // static-cell mode
    const double* cell;              // (T, 3, 3)
    const std::int32_t* q_int;
    std::int32_t NQ, nbins;
    double q_min, q_max, dq_shell;
};

// The wave vectors and inverse of later frame t1: the static table, or a selection from
// cell[t1] into `local` (a worker's own record). Returns nullptr when t1 is skipped for a
// singular or non-finite cell.
inline const corvane::shell_selection_t* select_frame(const selection_inputs& in, std::int32_t t1,
                                                      corvane::shell_selection_t& local,
                                                      double* Hinv_local, const double*& Hinv) {
    if (in.cell_static) {
        Hinv = in.table->Hinv;
        return &in.table->sel;
    }
    const double* H = in.cell + 9 * static_cast<std::size_t>(t1);
    if (!corvane::shell_selection_varcell(H, in.q_int, in.NQ, in.nbins, in.q_min, in.q_max,
                                          in.dq_shell, local, Hinv_local))
        return nullptr;
    Hinv = Hinv_local;
    return &local;
}

// The later frames of a row that have at least one lag and usable wave vectors: for each,
// frame(record, t1, m, selection, Hinv) with the selection and inverse of t1 (select_frame).
template <class Frame>
void walk_selected_frames(corvane::shell_record& record, corvane::slice_bounds row,
                          const std::int32_t* lags, std::int32_t K, const selection_inputs& in,
                          Frame&& frame) {
    corvane::shell_selection_t local;
    double Hinv_local[9];
    corvane::walk_later_frames(record, row, lags, K,
                               [&](corvane::shell_record& rec, std::int32_t t1, std::int32_t m) {
        if (m == 0) return;
        const double* Hinv = nullptr;
        const corvane::shell_selection_t* sel = select_frame(in, t1, local, Hinv_local, Hinv);
        if (!sel) return;
        frame(rec, t1, m, *sel, Hinv);
    });
}

// Everything after the checks: the results, the rows (run_shell_rows) and the tuple
// (F, counts, n_origins).
template <class Fill>
pybind11::tuple run_isf_rows(const std::int32_t* t1_slices, std::int32_t S, std::int32_t T,
                             std::int32_t K, std::int32_t nbins, std::int32_t NA,
                             std::int32_t n_threads, Fill&& fill) {
    corvane::shell_results res = corvane::make_shell_results(K, nbins);
    corvane::run_shell_rows(res, K, nbins, NA, t1_slices, S, T, n_threads, fill);
    return pybind11::make_tuple(res.values, res.counts, res.n_origins);
}

}  // namespace wavetime
