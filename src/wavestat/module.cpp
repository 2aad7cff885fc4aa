// wavestat: partial static structure factor of two atom sets accumulated on wave-vector shells,
// for a static cell (shells given per vector) or a variable cell (shells chosen per frame).
#include "shared/frame_chunks.hpp"
#include "wavestat/ssf_shell_static.hpp"
#include "wavestat/ssf_shell_varcell.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace wavestat {
namespace {

enum class element { f32, f64 };

py::buffer_info request_buffer(const py::array& arr) { return arr.request(); }

bool native_byte_order(const py::dtype& dt) {
    const char order = dt.byteorder();
    if (order == '=' || order == '|') return true;
    const std::uint16_t probe = 1;
    unsigned char low;
    std::memcpy(&low, &probe, 1);
    return order == (low == 1 ? '<' : '>');
}

// Kind and item size decide; a non-native byte order is refused too, since the elements are
// read as native values.
bool has_dtype(const py::array& arr, char kind, py::ssize_t item_size) {
    const py::dtype dt = arr.dtype();
    return dt.kind() == kind && dt.itemsize() == item_size && native_byte_order(dt);
}

element positions_dtype(const py::array& posA, const py::array& posB) {
    element e;
    if (has_dtype(posA, 'f', 4))
        e = element::f32;
    else if (has_dtype(posA, 'f', 8))
        e = element::f64;
    else
        throw std::runtime_error("posA dtype must be float32 or float64.");
    if (!has_dtype(posB, 'f', e == element::f32 ? 4 : 8))
        throw std::runtime_error("posB dtype must match posA dtype.");
    return e;
}

void check_c_contiguous(const py::buffer_info& buf, const std::string& name) {
    const py::ssize_t n = buf.ndim;
    if (n <= 0) return;
    if (buf.strides[n - 1] != buf.itemsize)
        throw std::runtime_error(name + " must be C-contiguous (last stride mismatch).");
    for (py::ssize_t i = n - 2; i >= 0; --i) {
        const std::int64_t next = buf.strides[i + 1], extent = buf.shape[i + 1];
        // next is already a checked packed stride (not negative); a product beyond int64 cannot
        // be the stride of an array that exists.
        const bool fits =
            extent == 0 || next <= std::numeric_limits<std::int64_t>::max() / extent;
        if (!fits || buf.strides[i] != next * extent)
            throw std::runtime_error(name + " must be C-contiguous (stride mismatch).");
    }
}

bool has_positions_shape(const py::buffer_info& b) { return b.ndim == 3 && b.shape[2] == 3; }

template <class T>
py::tuple ssf_shell_static_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                    const py::buffer_info& k_int,
                                    const py::buffer_info& shell_id, bool same,
                                    std::int64_t start, std::int64_t stop, std::int32_t nbins,
                                    std::int64_t n_threads) {
    const std::int64_t first = std::max<std::int64_t>(start, 0);
    const std::int64_t last = std::min<std::int64_t>(stop, posA.shape[0]);
    if (first >= last) throw std::runtime_error("Invalid frame range.");
    return corvane::frame_chunks<double, std::int64_t>(
        first, last, n_threads, [&](std::int64_t begin, std::int64_t end) {
            return ssf_shell_static_range<T>(posA, posB, k_int, shell_id, same, begin, end,
                                             nbins);
        });
}

template <class T>
py::tuple ssf_shell_varcell_dispatch(const py::buffer_info& posA, const py::buffer_info& posB,
                                     const py::buffer_info& cell, const py::buffer_info& k_int,
                                     double k_min, double k_max, double dk_shell, bool same,
                                     std::int64_t start, std::int64_t stop, std::int32_t nbins,
                                     std::int64_t n_threads) {
    const std::int64_t first = std::max<std::int64_t>(start, 0);
    const std::int64_t last = std::min<std::int64_t>(stop, posA.shape[0]);
    if (first >= last) throw std::runtime_error("Invalid frame range.");
    return corvane::frame_chunks<double, std::int64_t>(
        first, last, n_threads, [&](std::int64_t begin, std::int64_t end) {
            return ssf_shell_varcell_range<T>(posA, posB, cell, k_int, same, k_min, k_max,
                                              dk_shell, begin, end, nbins);
        });
}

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
    if (bB.shape[0] != bA.shape[0])
        throw std::runtime_error("posA and posB must have same number of frames.");
    const element e = positions_dtype(posA, posB);
    if (!has_dtype(k_int, 'i', 4)) throw std::runtime_error("k_int dtype must be int32.");
    if (!has_dtype(shell_id, 'i', 4)) throw std::runtime_error("shell_id dtype must be int32.");
    check_c_contiguous(bA, "posA");
    check_c_contiguous(bB, "posB");
    check_c_contiguous(bK, "k_int");
    check_c_contiguous(bS, "shell_id");
    if (e == element::f32)
        return ssf_shell_static_dispatch<float>(bA, bB, bK, bS, same, start, stop, nbins,
                                                n_threads);
    return ssf_shell_static_dispatch<double>(bA, bB, bK, bS, same, start, stop, nbins,
                                             n_threads);
}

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
    if (bB.shape[0] != bA.shape[0] || bC.shape[0] != bA.shape[0])
        throw std::runtime_error("posA/posB/cell must have same number of frames.");
    const element e = positions_dtype(posA, posB);
    if (!has_dtype(cell, 'f', 8)) throw std::runtime_error("cell dtype must be float64.");
    if (!has_dtype(k_int, 'i', 4)) throw std::runtime_error("k_int dtype must be int32.");
    check_c_contiguous(bA, "posA");
    check_c_contiguous(bB, "posB");
    check_c_contiguous(bC, "cell");
    check_c_contiguous(bK, "k_int");
    if (e == element::f32)
        return ssf_shell_varcell_dispatch<float>(bA, bB, bC, bK, k_min, k_max, dk_shell, same,
                                                 start, stop, nbins, n_threads);
    return ssf_shell_varcell_dispatch<double>(bA, bB, bC, bK, k_min, k_max, dk_shell, same,
                                              start, stop, nbins, n_threads);
}

}  // namespace
}  // namespace wavestat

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
