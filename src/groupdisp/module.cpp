// groupdisp: collective mean-squared-displacement tensors of a selection of atoms.
#include "groupdisp/cmsd_t1_partial_sumpos.hpp"
#include "groupdisp/cmsd_tensor.hpp"
#include "groupdisp/cmsd_tensor_sumpos.hpp"
#include "shared/array_checks.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace groupdisp {
namespace {

using corvane::element;

// Float32 or float64 in the implicit native byte order only (not other types, byte-swapped data
// or a native order written out), tested before the buffer is requested; a request that fails
// (a dtype with no buffer form) is refused with the same message.
py::buffer_info request_checked(const py::array& arr, element& kind, const char* dtype_msg) {
    // The element kind is decided from the dtype before any buffer is requested, so anything other
    // than float32 or float64 in implicit native order is refused with dtype_msg.
    kind = corvane::element_of(arr, corvane::native_spelling::implicit_only);
    if (kind == element::other) throw std::invalid_argument(dtype_msg);
    // request() is non-const on py::array; a dtype with no buffer form makes it raise
    // error_already_set, which is turned into the same invalid_argument so callers see one dtype
    // error.
    try {
        return const_cast<py::array&>(arr).request();
    } catch (py::error_already_set&) {
        throw std::invalid_argument(dtype_msg);
    }
}

// The caller's elements, read through unaligned loads: the buffer may sit at any byte offset.
const unsigned char* bytes_of(const py::buffer_info& buf) {
    // Elements are later read with load_widened at element offsets from this byte pointer, so no
    // alignment of the buffer is assumed.
    return static_cast<const unsigned char*>(buf.ptr);
}

// s is the element size in bytes used for the stride test; the checks run in this order, so the
// message names the first one that fails, and a (0, 3) array is refused before strides are looked
// at.
void validate_sum_pos(const py::buffer_info& buf, std::int64_t s) {
    if (buf.ndim != 2) throw std::invalid_argument("sum_pos must be a 2D array (T,3)");
    if (buf.shape[1] != 3) throw std::invalid_argument("sum_pos.shape[1] must be 3");
    if (buf.shape[0] < 1) throw std::invalid_argument("sum_pos has empty dimensions");
    if (!corvane::has_packed_strides(buf, s))
        throw std::invalid_argument("sum_pos must be C-contiguous with shape (T,3)");
}

// Checks run dtype, rank, last extent, empty extents, contiguity, then lag range; a stop_lag
// beyond T is accepted and clipped to T inside cmsd_tensor_impl.
py::array_t<double> cmsd_tensor(const py::array& pos, std::int64_t start_lag,
                                std::int64_t stop_lag) {
    element kind;
    py::buffer_info buf = request_checked(pos, kind, "pos dtype must be float32 or float64");
    if (buf.ndim != 3) throw std::invalid_argument("pos must be a 3D array (T,N,3)");
    if (buf.shape[2] != 3) throw std::invalid_argument("pos.shape[2] must be 3");
    if (buf.shape[0] < 1 || buf.shape[1] < 1)
        throw std::invalid_argument("pos has empty dimensions");
    if (!corvane::has_packed_strides(buf, corvane::element_size(kind)))
        throw std::invalid_argument("pos must be C-contiguous with shape (T,N,3)");
    if (start_lag < 0 || stop_lag < 0 || start_lag > stop_lag)
        throw std::invalid_argument("invalid lag range");
    const std::int64_t T = buf.shape[0], N = buf.shape[1];
    if (kind == element::f32)
        return cmsd_tensor_impl<float>(bytes_of(buf), T, N, start_lag, stop_lag);
    return cmsd_tensor_impl<double>(bytes_of(buf), T, N, start_lag, stop_lag);
}

// N_sel is tested after the dtype but before the shape; n_threads is only tested inside the
// implementation, and not at all when T is 1.
py::array_t<double> cmsd_tensor_sumpos(const py::array& sum_pos, std::int64_t N_sel,
                                       std::int64_t n_threads) {
    element kind;
    py::buffer_info buf =
        request_checked(sum_pos, kind, "sum_pos dtype must be float32 or float64");
    if (N_sel < 1) throw std::invalid_argument("N_sel must be positive");
    validate_sum_pos(buf, corvane::element_size(kind));
    const std::int64_t T = buf.shape[0];
    if (kind == element::f32)
        return cmsd_tensor_sumpos_impl<float>(bytes_of(buf), T, N_sel, n_threads);
    return cmsd_tensor_sumpos_impl<double>(bytes_of(buf), T, N_sel, n_threads);
}

// The t1 range is validated inside the implementation against T. Row L holds the undivided sums
// over t1 in [max(start_t1, L, 1), stop_t1); for example, start_t1 = 3, stop_t1 = 6, L = 2 gives
// origins 1, 2, 3.
py::array_t<double> cmsd_t1_partial_sumpos(const py::array& sum_pos, std::int64_t start_t1,
                                           std::int64_t stop_t1) {
    element kind;
    py::buffer_info buf =
        request_checked(sum_pos, kind, "sum_pos dtype must be float32 or float64");
    validate_sum_pos(buf, corvane::element_size(kind));
    const std::int64_t T = buf.shape[0];
    if (kind == element::f32)
        return cmsd_t1_partial_sumpos_impl<float>(bytes_of(buf), T, start_t1, stop_t1);
    return cmsd_t1_partial_sumpos_impl<double>(bytes_of(buf), T, start_t1, stop_t1);
}

}  // namespace
}  // namespace groupdisp

// The three bound functions take their arguments under the keyword names given here, so callers
// may pass them by name.
PYBIND11_MODULE(groupdisp, m) {
    m.doc() = "Collective MSD tensor kernels";
    m.def("cmsd_tensor", &groupdisp::cmsd_tensor, py::arg("pos"), py::arg("start_lag"),
          py::arg("stop_lag"),
          "Compute cMSD tensor curve for lags in [start_lag, stop_lag). Returns (n_lag,3,3) "
          "float64.");
    m.def("cmsd_tensor_sumpos", &groupdisp::cmsd_tensor_sumpos, py::arg("sum_pos"),
          py::arg("N_sel"), py::arg("n_threads"),
          "Compute the full cMSD tensor curve for lags 0..T-1 from precomputed sum_pos using "
          "C++ threads.");
    m.def("cmsd_t1_partial_sumpos", &groupdisp::cmsd_t1_partial_sumpos, py::arg("sum_pos"),
          py::arg("start_t1"), py::arg("stop_t1"),
          "Compute partial numerator sums over a slice of t1 for cMSD, given precomputed "
          "sum_pos (T,3). Returns (stop_t1,3,3) float64.");
}
