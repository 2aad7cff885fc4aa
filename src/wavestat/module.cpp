// wavestat: partial static structure factor of two atom sets accumulated on wave-vector shells,
// for a static cell (shells given per vector) or a variable cell (shells chosen per frame).
#include "shared/array_checks.hpp"
#include "shared/frame_chunks.hpp"
#include "wavestat/ssf_shell_static.hpp"
#include "wavestat/ssf_shell_varcell.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace wavestat {
namespace {

using corvane::element;

// The buffer info carries the pointer, shape, strides and item size that the range kernels read,
// and the py::array arguments keep that data alive for the whole call.
py::buffer_info request_buffer(const py::array& arr) { return arr.request(); }

// Native float32 or float64 positions, posB of posA's type; other element types and byte-swapped
// data are refused, since the elements are read in place as native values.
element positions_dtype(const py::array& posA, const py::array& posB) {
    // The dtype is read from posA, and posB must match it, so a single template instantiation
    // reads both sets.
    const element e = corvane::element_of(posA);
    if (e == element::other) throw std::runtime_error("posA dtype must be float32 or float64.");
    if (corvane::element_of(posB) != e)
        throw std::runtime_error("posB dtype must match posA dtype.");
    return e;
}

// Holds a reference, so each entry is only valid for as long as the buffer_info it names, which
// here is the duration of one check_c_contiguous call.
struct named_buffer {
    const py::buffer_info& buf;
    const char* name;
};

// The buffers in argument order; the first that is not packed decides the message.
void check_c_contiguous(std::initializer_list<named_buffer> buffers) {
    for (const named_buffer& b : buffers) {
        // A trailing stride other than the item size gets the "last stride" message, an outer
        // stride mismatch gets the general one, and any other result passes.
        const corvane::stride_fault fault = corvane::packed_stride_fault(b.buf, b.buf.itemsize);
        const std::string name = b.name;
        if (fault == corvane::stride_fault::last)
            throw std::runtime_error(name + " must be C-contiguous (last stride mismatch).");
        if (fault == corvane::stride_fault::outer)
            throw std::runtime_error(name + " must be C-contiguous (stride mismatch).");
    }
}

// Accepts any (T, N, 3) buffer, including N = 0. The static range kernel later refuses NA or NB of
// zero.
bool has_positions_shape(const py::buffer_info& b) { return b.ndim == 3 && b.shape[2] == 3; }

// The frame range [start, stop) clipped to the T frames of posA, refused when empty, and cut into
// frame chunks, each summed by range(begin, end).
template <class Range>
py::tuple over_frame_chunks(const py::buffer_info& posA, std::int64_t start, std::int64_t stop,
                            std::int64_t n_threads, Range&& range) {
    // For example, start = -5 and stop = 100 on 40 frames give [0, 40), while start = 50 gives
    // first 50 >= last 40, which raises before any thread runs.
    const std::int64_t first = std::max<std::int64_t>(start, 0);
    const std::int64_t last = std::min<std::int64_t>(stop, posA.shape[0]);
    if (first >= last) throw std::runtime_error("Invalid frame range.");
    // frame_chunks splits [first, last) by n_threads and calls `range` on each chunk's bounds, and
    // each call returns a tuple from a range kernel.
    return corvane::frame_chunks<double, std::int64_t>(first, last, n_threads, range);
}

template <class T>
py::tuple ssf_shell_static_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                    const py::buffer_info& k_int,
                                    const py::buffer_info& shell_id, bool same,
                                    std::int64_t start, std::int64_t stop, std::int32_t nbins,
                                    std::int64_t n_threads) {
    // The lambda captures the buffer infos by reference. Each chunk call re-clips [b, e) itself
    // and counts every shell's vectors once per frame in that chunk.
    return over_frame_chunks(posA, start, stop, n_threads, [&](std::int64_t b, std::int64_t e) {
        return ssf_shell_static_range<T>(posA, posB, k_int, shell_id, same, b, e, nbins);
    });
}

template <class T>
py::tuple ssf_shell_varcell_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                     const py::buffer_info& cell, const py::buffer_info& k_int,
                                     double k_min, double k_max, double dk_shell, bool same,
                                     std::int64_t start, std::int64_t stop, std::int32_t nbins,
                                     std::int64_t n_threads) {
    // The k bounds, dk_shell and cell buffer are passed through unchanged to each chunk's range
    // call.
    return over_frame_chunks(posA, start, stop, n_threads, [&](std::int64_t b, std::int64_t e) {
        return ssf_shell_varcell_range<T>(posA, posB, cell, k_int, same, k_min, k_max, dk_shell,
                                          b, e, nbins);
    });
}

// Checks run in the order shapes, frame counts, dtypes, then contiguity, so the first failed check
// decides the message.
py::tuple ssf_shell_static(const py::array& posA, const py::array& posB, const py::array& k_int,
                           const py::array& shell_id, bool same, std::int64_t start,
                           std::int64_t stop, std::int32_t nbins, std::int64_t n_threads) {
    const py::buffer_info bA = request_buffer(posA);
    const py::buffer_info bB = request_buffer(posB);
    const py::buffer_info bK = request_buffer(k_int);
    const py::buffer_info bS = request_buffer(shell_id);
    if (!has_positions_shape(bA)) throw std::runtime_error("posA must have shape (T, NA, 3).");
    if (!has_positions_shape(bB)) throw std::runtime_error("posB must have shape (T, NB, 3).");
    if (bK.ndim != 2 || bK.shape[1] != 3)
        throw std::runtime_error("k_int must have shape (NK, 3).");
    if (bS.ndim != 1 || bS.shape[0] != bK.shape[0])
        throw std::runtime_error("shell_id must have shape (NK,) and match k_int.");
    // Both position sets must have the same frame count, because a frame index t reads both of
    // them.
    if (bB.shape[0] != bA.shape[0])
        throw std::runtime_error("posA and posB must have same number of frames.");
    const element e = positions_dtype(posA, posB);
    if (!corvane::holds<std::int32_t>(k_int))
        throw std::runtime_error("k_int dtype must be int32.");
    if (!corvane::holds<std::int32_t>(shell_id))
        throw std::runtime_error("shell_id dtype must be int32.");
    // Contiguity is checked last, on buffers whose shapes and dtypes have already passed.
    check_c_contiguous({{bA, "posA"}, {bB, "posB"}, {bK, "k_int"}, {bS, "shell_id"}});
    // float32 positions select the float instantiation, and everything else that got this far is
    // float64.
    if (e == element::f32)
        return ssf_shell_static_dispatch<float>(bA, bB, bK, bS, same, start, stop, nbins,
                                                n_threads);
    return ssf_shell_static_dispatch<double>(bA, bB, bK, bS, same, start, stop, nbins,
                                             n_threads);
}

// Same validation order as the static entry point, with cell taking the place of shell_id.
py::tuple ssf_shell_varcell(const py::array& posA, const py::array& posB, const py::array& cell,
                            const py::array& k_int, double k_min, double k_max, double dk_shell,
                            bool same, std::int64_t start, std::int64_t stop,
                            std::int32_t nbins, std::int64_t n_threads) {
    const py::buffer_info bA = request_buffer(posA);
    const py::buffer_info bB = request_buffer(posB);
    const py::buffer_info bC = request_buffer(cell);
    const py::buffer_info bK = request_buffer(k_int);
    if (!has_positions_shape(bA)) throw std::runtime_error("posA must have shape (T, NA, 3).");
    if (!has_positions_shape(bB)) throw std::runtime_error("posB must have shape (T, NB, 3).");
    if (bC.ndim != 3 || bC.shape[1] != 3 || bC.shape[2] != 3)
        throw std::runtime_error("cell must have shape (T, 3, 3).");
    if (bK.ndim != 2 || bK.shape[1] != 3)
        throw std::runtime_error("k_int must have shape (NK, 3).");
    // Positions and cell must agree on frame count, because frame t reads all three.
    if (bB.shape[0] != bA.shape[0] || bC.shape[0] != bA.shape[0])
        throw std::runtime_error("posA/posB/cell must have same number of frames.");
    const element e = positions_dtype(posA, posB);
    // The cell must be float64 whatever the precision of the positions.
    if (!corvane::holds<double>(cell))
        throw std::runtime_error("cell dtype must be float64.");
    if (!corvane::holds<std::int32_t>(k_int))
        throw std::runtime_error("k_int dtype must be int32.");
    check_c_contiguous({{bA, "posA"}, {bB, "posB"}, {bC, "cell"}, {bK, "k_int"}});
    if (e == element::f32)
        return ssf_shell_varcell_dispatch<float>(bA, bB, bC, bK, k_min, k_max, dk_shell, same,
                                                 start, stop, nbins, n_threads);
    return ssf_shell_varcell_dispatch<double>(bA, bB, bC, bK, k_min, k_max, dk_shell, same,
                                              start, stop, nbins, n_threads);
}

}  // namespace
}  // namespace wavestat

// Both kernels default n_threads to 1, and every other argument must be given.
PYBIND11_MODULE(wavestat, m) {
    m.doc() =
        "Corvane SSF extension: shell-accumulated partial SSF. Provides static-cell and "
        "variable-cell kernels.";
    m.def("ssf_shell_static", &wavestat::ssf_shell_static, py::arg("posA"), py::arg("posB"),
          py::arg("k_int"), py::arg("shell_id"), py::arg("same"), py::arg("start"),
          py::arg("stop"), py::arg("nbins"), py::arg("n_threads") = 1);
    m.def("ssf_shell_varcell", &wavestat::ssf_shell_varcell, py::arg("posA"), py::arg("posB"),
          py::arg("cell"), py::arg("k_int"), py::arg("k_min"), py::arg("k_max"),
          py::arg("dk_shell"), py::arg("same"), py::arg("start"), py::arg("stop"),
          py::arg("nbins"), py::arg("n_threads") = 1);
}
