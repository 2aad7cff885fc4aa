// What the self and distinct scattering kernels share: the per-row record, the static-cell table,
// the choice of a later frame's wave vectors, and the reduction and normalisation of the records.
#pragma once

#include "shared/arrays.hpp"
#include "shared/c_arrays.hpp"
#include "shared/cell_metrics.hpp"
#include "shared/strided_slices.hpp"
#include "shared/wave_vectors.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

namespace wavetime {

using corvane::c_array_t;

// The first check of both kernels. A NaN passes; q_min is not tested.
inline void check_shell_parameters(std::int32_t nbins, double dq_shell, double q_max) {
    if (nbins < 1 || dq_shell <= 0.0 || q_max <= 0.0)
        throw std::invalid_argument("nbins, dq_shell and q_max must be positive");
}

// Shapes of the arrays both kernels take after their positions, in the kernels' order.
inline void check_cell_and_index_shapes(const c_array_t<double>& cell,
                                        const c_array_t<std::int32_t>& q_int,
                                        const c_array_t<std::int32_t>& lags,
                                        const c_array_t<std::int32_t>& t1_slices) {
    if (cell.ndim() != 3 || cell.shape(1) != 3 || cell.shape(2) != 3)
        throw std::invalid_argument("cell must be (T, 3, 3)");
    if (q_int.ndim() != 2 || q_int.shape(1) != 3)
        throw std::invalid_argument("q_int must be (NQ, 3)");
    if (lags.ndim() != 1) throw std::invalid_argument("lags must be (K,)");
    if (t1_slices.ndim() != 2 || t1_slices.shape(1) != 2)
        throw std::invalid_argument("t1_slices must be (S, 2)");
}

// Partial sums of one t1_slices row, index k·nbins + b.
struct isf_record {
    std::vector<double> sum;
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> n_origins;  // K
};

// Gives a record its full, zero-filled fields.
struct isf_record_size {
    std::size_t K, nbins;
    void operator()(isf_record& rec) const {
        rec.sum.assign(K * nbins, 0.0);
        rec.counts.assign(K * nbins, 0);
        rec.n_origins.assign(K, 0);
    }
};

// A cell with a non-finite entry would pass the singularity test (its determinant is NaN) and
// give NaN wave vectors and transfers; it is treated as singular.
inline bool cell_is_finite(const double* H) {
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(H[i])) return false;
    return true;
}

// Writes Hinv and returns true for a finite, invertible cell.
inline bool invert_usable_cell(const double* H, double* Hinv) {
    return cell_is_finite(H) && corvane::invert3x3(H, Hinv);
}

// The wave vectors of the static-cell mode: every q_int row with its shell_id, and the inverse
// of cell[0], built once per call with the interpreter lock held. `shells` holds the shell_id
// of every row, so both modes read the shell of selected entry i from `shells`[i].
struct static_cell_table {
    double Hinv[9];
    corvane::shell_selection_t sel;
};

inline static_cell_table prepare_static_cell(const pybind11::object& shell_id, std::int32_t NQ,
                                             const double* cell0, std::int32_t nbins,
                                             const char* singular_msg) {
    if (shell_id.is_none())
        throw std::invalid_argument("shell_id must be provided when cell_static=True");
    const c_array_t<std::int32_t> ids =
        corvane::cast_to_int32_checked(shell_id, corvane::index_args::shell_id);
    if (ids.ndim() != 1 || ids.shape(0) != NQ)
        throw std::invalid_argument("shell_id must be (NQ,) and match q_int");
    static_cell_table table;
    if (!invert_usable_cell(cell0, table.Hinv)) throw std::runtime_error(singular_msg);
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
    if (!cell_is_finite(H) ||
        !corvane::shell_selection_varcell(H, in.q_int, in.NQ, in.nbins, in.q_min, in.q_max,
                                          in.dq_shell, local, Hinv_local))
        return nullptr;
    Hinv = Hinv_local;
    return &local;
}

// Everything after the checks: the zero-filled results and one empty record per row with the
// lock held, then without it the strided workers, each running row_body(acc, r) for its rows
// while the records are added in row order, and the division by atoms times samples (a shell
// without samples is NaN). Returns (F, counts, n_origins).
template <class RowBody>
pybind11::tuple run_isf_rows(std::int32_t K, std::int32_t nbins, std::int32_t NA, std::int32_t S,
                             std::int32_t n_threads, RowBody&& row_body) {
    auto F = corvane::make_zeroed_array<double>({K, nbins});
    auto counts = corvane::make_zeroed_array<std::int64_t>({K, nbins});
    auto n_origins = corvane::make_zeroed_array<std::int64_t>({K});
    double* f = F.mutable_data();
    std::int64_t* c = counts.mutable_data();
    std::int64_t* o = n_origins.mutable_data();
    corvane::slice_accumulator<isf_record> acc(static_cast<std::size_t>(S));
    const std::size_t nk = static_cast<std::size_t>(K);
    const std::size_t n = nk * static_cast<std::size_t>(nbins);
    auto add = [&](const isf_record& rec) {
        for (std::size_t k = 0; k < nk; ++k) o[k] += rec.n_origins[k];
        for (std::size_t i = 0; i < n; ++i) c[i] += rec.counts[i];
        for (std::size_t i = 0; i < n; ++i) f[i] += rec.sum[i];
    };
    {
        pybind11::gil_scoped_release release;
        corvane::strided_slices(
            acc, n_threads, [&](std::int32_t r, std::exception_ptr&) { row_body(acc, r); }, add);
        const double na = static_cast<double>(NA);
        for (std::size_t i = 0; i < n; ++i)
            f[i] = c[i] > 0 ? f[i] / (na * static_cast<double>(c[i]))
                            : std::numeric_limits<double>::quiet_NaN();
    }
    return pybind11::make_tuple(F, counts, n_origins);
}

// counts[k][b] += the selection's vectors per shell, for one frame pair of lag row k.
inline void add_shell_counts(isf_record& rec, std::size_t k, std::size_t nbins,
                             const corvane::shell_selection_t& sel) {
    std::int64_t* c = rec.counts.data() + k * nbins;
    for (std::size_t b = 0; b < nbins; ++b) c[b] += sel.shell_counts[b];
}

}  // namespace wavetime
