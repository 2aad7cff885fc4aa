// The opening and the run of the two-time drivers (pairtime's vhf_self and vhf_distinct,
// wavetime's isf_self and isf_distinct, hetdyn's chi4, g4 and s4). Each check is one step that
// the driver calls in its own order with its own message, so that a driver's list of checks
// reads top to bottom in its own file; the first failing check decides the message.
#pragma once

#include "shared/lags.hpp"
#include "shared/strided_slices.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace corvane {

// The bins: nbins at least 1, a positive width and a positive cutoff (dr and r_max, or dq_shell
// and q_max). A NaN width or cutoff passes.
inline void check_bin_parameters(std::int32_t nbins, double width, double cutoff,
                                 const char* msg) {
    if (nbins < 1 || width <= 0.0 || cutoff <= 0.0) throw std::invalid_argument(msg);
}

// (T, N, 3): a position per frame and atom.
inline void check_positions_shape(const pybind11::array& pos, const char* msg) {
    if (pos.ndim() != 3 || pos.shape(2) != 3) throw std::invalid_argument(msg);
}

// (T, 3, 3): a cell per frame.
inline void check_cells_shape(const pybind11::array& cell, const char* msg) {
    if (cell.ndim() != 3 || cell.shape(1) != 3 || cell.shape(2) != 3)
        throw std::invalid_argument(msg);
}

// (n, width): a table of rows (t1_slices and lag_idx_slices of width 2, q_int and pbc of 3).
inline void check_table_shape(const pybind11::array& table, pybind11::ssize_t width,
                              const char* msg) {
    if (table.ndim() != 2 || table.shape(1) != width) throw std::invalid_argument(msg);
}

// (n,): a list (lags, vol).
inline void check_list_shape(const pybind11::array& list, const char* msg) {
    if (list.ndim() != 1) throw std::invalid_argument(msg);
}

// The index arrays of a call over rows of later frames: lags (K,) and t1_slices (S, 2), after
// q_int (NQ, 3) for a call that takes wave vectors.
inline void check_index_shapes(const pybind11::array& lags, const pybind11::array& t1_slices,
                               const char* lags_msg, const char* slices_msg) {
    check_list_shape(lags, lags_msg);
    check_table_shape(t1_slices, 2, slices_msg);
}

inline void check_index_shapes(const pybind11::array& q_int, const pybind11::array& lags,
                               const pybind11::array& t1_slices, const char* q_int_msg,
                               const char* lags_msg, const char* slices_msg) {
    check_table_shape(q_int, 3, q_int_msg);
    check_index_shapes(lags, t1_slices, lags_msg, slices_msg);
}

using array_list = std::initializer_list<std::reference_wrapper<const pybind11::array>>;

// Every array of `others` has as many frames (first extent) as `first`.
inline void check_same_frames(const pybind11::array& first, array_list others, const char* msg) {
    for (const pybind11::array& other : others)
        if (other.shape(0) != first.shape(0)) throw std::invalid_argument(msg);
}

// Two position arrays of as many atoms (second extent).
inline void check_same_atoms(const pybind11::array& a, const pybind11::array& b, const char* msg) {
    if (a.shape(1) != b.shape(1)) throw std::invalid_argument(msg);
}

// The lengths of the index arrays of a call over rows of later frames, as 32-bit ints admitted
// by checked_int in this order: q_int (NQ, for a call that takes wave vectors), lags (K),
// t1_slices (S).
struct index_extents {
    std::int32_t NQ;
    std::int32_t K;
    std::int32_t S;
};

inline index_extents checked_index_extents(const pybind11::array& lags,
                                           const pybind11::array& t1_slices) {
    const std::int32_t K = checked_int(lags.shape(0));
    return {0, K, checked_int(t1_slices.shape(0))};
}

inline index_extents checked_index_extents(const pybind11::array& q_int,
                                           const pybind11::array& lags,
                                           const pybind11::array& t1_slices) {
    const std::int32_t NQ = checked_int(q_int.shape(0));
    index_extents n = checked_index_extents(lags, t1_slices);
    n.NQ = NQ;
    return n;
}

// The empty test: any zero extent refuses the call. S = 0 (no rows) is never part of it.
inline void check_not_empty(std::initializer_list<std::int64_t> extents, const char* msg) {
    for (const std::int64_t n : extents)
        if (n == 0) throw std::invalid_argument(msg);
}

// validate_lags, then a copy of the lags: the workers index frames and result rows with them,
// and a copy keeps them as validated whatever the caller does to its array meanwhile.
inline std::vector<std::int32_t> validated_lags(const std::int32_t* lags, std::int32_t K,
                                                std::int32_t T) {
    validate_lags(lags, K, T);
    return std::vector<std::int32_t>(lags, lags + K);
}

// The records of the rows of t1_slices: each row clipped to [0, T) that is not empty opens its
// record, sized by size(record), and fill(record, row) fills it on the row's worker
// (strided_slices); the records are added through add(record) in row order, so the totals do
// not depend on n_threads. Runs worker threads: call with the interpreter lock released.
template <class Record, class Size, class Fill, class Add>
void sum_slice_rows(const std::int32_t* t1_slices, std::int32_t S, std::int32_t T,
                    std::int32_t n_threads, Size&& size, Fill&& fill, Add&& add) {
    slice_accumulator<Record> acc(static_cast<std::size_t>(S));
    strided_slices(acc, n_threads, [&](std::int32_t r, std::exception_ptr&) {
        fill_slice_row(acc, t1_slices, r, T, size, fill);
    }, add);
}

}  // namespace corvane
