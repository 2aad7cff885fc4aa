// Argument rules shared by the three functions: element types, layouts of the position
// arrays, the lag list (giving origin_count) and the block edges.
//
// `lags` and `edges` are copied into call-owned int64 vectors while the interpreter lock is
// held, straight after their type test, and only the copies are validated and indexed: a
// caller thread that changes either array during the call cannot move an index out of range.
#pragma once

#include "shared/array_checks.hpp"
#include "shared/arrays.hpp"
#include "shared/unaligned.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace segdisp {

namespace py = pybind11;

using corvane::element;

// Type test of an int32 or int64 argument with its immediate copy, widened to int64. An empty
// array has no meaningful stride.
template <class L>
bool copy_ints_if(const py::array& arr, std::vector<std::int64_t>& out) {
    if (!corvane::holds<L>(arr)) return false;
    const py::ssize_t n = arr.shape(0);
    if (n != 0 && !corvane::has_packed_strides(arr, sizeof(L))) return false;
    const auto* base = static_cast<const unsigned char*>(arr.data());
    out.resize(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<std::int64_t>(corvane::load_unaligned<L>(base, k));
    return true;
}

// First dispatch step: int32 or int64 lags, one dimension, packed. Fills `out` with the values.
inline void read_lags(const py::array& lags, std::vector<std::int64_t>& out) {
    if (lags.ndim() == 1 && (copy_ints_if<std::int32_t>(lags, out) ||
                             copy_ints_if<std::int64_t>(lags, out)))
        return;
    throw std::invalid_argument("lags must be int32 or int64 and 1D C-contiguous");
}

// Second dispatch step: float32 or float64 positions.
inline element position_type(const py::array& arr, const char* msg) {
    const element e = corvane::element_of(arr);
    if (e == element::other) throw std::invalid_argument(msg);
    return e;
}

// The caller's positions, read in place. The buffer view keeps the array alive for the call.
struct position_buffer {
    py::buffer_info buf;
    const unsigned char* data = nullptr;
    std::int64_t frames = 0;
    std::int64_t atoms = 0;
};

inline position_buffer request_positions(const py::array& arr) {
    position_buffer p;
    p.buf = const_cast<py::array&>(arr).request(false);
    p.data = static_cast<const unsigned char*>(p.buf.ptr);
    return p;
}

// The layout rules of a position buffer of `ndim` dimensions, in order: the number of
// dimensions, a last extent of 3, packed C-order strides; each with its message.
struct layout_messages {
    py::ssize_t ndim;
    const char* dims;
    const char* last_dim;
    const char* packed;
};

inline void check_layout(position_buffer& p, std::int64_t item_size, const layout_messages& m) {
    const auto& b = p.buf;
    if (b.ndim != m.ndim) throw std::invalid_argument(m.dims);
    if (b.shape[m.ndim - 1] != 3) throw std::invalid_argument(m.last_dim);
    if (!corvane::has_packed_strides(b, item_size)) throw std::invalid_argument(m.packed);
    p.frames = b.shape[0];
    p.atoms = m.ndim == 3 ? b.shape[1] : 1;
}

inline void check_pos_layout(position_buffer& p, std::int64_t item_size) {
    check_layout(p, item_size,
                 {3, "pos must be a 3D array (T,N,3)", "pos last dim must be 3",
                  "pos must be C-contiguous"});
}

inline void check_sum_pos_layout(position_buffer& p, std::int64_t item_size) {
    check_layout(p, item_size,
                 {2, "sum_pos must be a 2D array (T,3)", "sum_pos last dim must be 3",
                  "sum_pos must be C-contiguous"});
}

// Returns origin_count = T - max(lags), at least 1 once the checks pass.
inline std::int64_t check_block_lags(const std::vector<std::int64_t>& lags, std::int64_t T) {
    if (lags.empty()) throw std::invalid_argument("lags must be non-empty");
    std::int64_t m = 0;
    for (std::int64_t lag : lags) {
        if (lag < 0) throw std::invalid_argument("lags must be non-negative");
        if (lag > m) m = lag;
    }
    if (m >= T) throw std::invalid_argument("max(lags) must be < T");
    return T - m;
}

// Block b holds the origins t0 with edges[b] <= t0 < edges[b+1]. Equal neighbours pass here;
// the kernels refuse the empty block they make when a non-zero lag would use it.
inline std::vector<std::int64_t> read_block_edges(const py::array& edges,
                                                  std::int64_t origin_count) {
    if (edges.ndim() != 1) throw std::invalid_argument("edges must be 1D");
    if (edges.shape(0) < 2) throw std::invalid_argument("edges must have length >= 2");
    std::vector<std::int64_t> e;
    if (!copy_ints_if<std::int64_t>(edges, e) && !copy_ints_if<std::int32_t>(edges, e))
        throw std::invalid_argument("edges must be int64 or int32 and 1D C-contiguous");
    const char* range_msg = "edges out of range [0, origin_count]";
    if (e[0] < 0 || e[0] > origin_count) throw std::invalid_argument(range_msg);
    for (std::size_t i = 1; i < e.size(); ++i) {
        if (e[i] < e[i - 1]) throw std::invalid_argument("edges must be non-decreasing");
        if (e[i] > origin_count) throw std::invalid_argument(range_msg);
    }
    return e;
}

// True when a non-zero lag would average over an empty block.
inline bool has_empty_used_block(const std::vector<std::int64_t>& lags,
                                 const std::vector<std::int64_t>& edges) {
    bool moving = false;
    for (std::int64_t lag : lags) moving = moving || lag != 0;
    if (!moving) return false;
    for (std::size_t b = 0; b + 1 < edges.size(); ++b)
        if (edges[b + 1] - edges[b] < 1) return true;
    return false;
}

// The block edges on the origins of `lags` over `frames` frames and the zero-filled
// (n_lag, n_block, 3, 3) result, refusing an empty block that a non-zero lag would use.
struct block_result {
    std::vector<std::int64_t> edges;
    py::array_t<double> result;
};

inline block_result prepare_blocks(const std::vector<std::int64_t>& lags, std::int64_t frames,
                                   const py::array& edges) {
    const std::int64_t origin_count = check_block_lags(lags, frames);
    block_result out;
    out.edges = read_block_edges(edges, origin_count);
    const py::ssize_t n_block = static_cast<py::ssize_t>(out.edges.size()) - 1;
    out.result = corvane::make_zeroed_array<double>(
        {static_cast<py::ssize_t>(lags.size()), n_block, 3, 3});
    if (has_empty_used_block(lags, out.edges))
        throw std::invalid_argument("empty block in edges");
    return out;
}

}  // namespace segdisp
