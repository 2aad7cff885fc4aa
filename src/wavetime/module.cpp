// wavetime: self and distinct intermediate scattering functions per lag and wave-vector shell.
#include "shared/c_arrays.hpp"
#include "wavetime/isf_distinct.hpp"
#include "wavetime/isf_self.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

namespace py = pybind11;

namespace wavetime {
namespace {

using corvane::cast_to_c_array;
using corvane::element;

constexpr const char* lags_range_msg = "lags must satisfy 0 <= lag < T";
constexpr const char* slices_range_msg =
    "t1_slices values must be finite and within the int32 range";
constexpr const char* q_int_range_msg = "q_int values must be finite and within the int32 range";

py::tuple isf_self(const py::array& posA_unwrap, const py::array& cell, const py::array& q_int,
                   const py::object& shell_id, double q_min, double q_max, double dq_shell,
                   std::int32_t nbins, const py::array& lags, std::int32_t n_threads,
                   const py::array& t1_slices, bool cell_static) {
    const element kind = corvane::element_of(posA_unwrap);
    if (kind == element::other)
        throw std::invalid_argument("posA_unwrap dtype must be float32 or float64");
    auto slices_c = corvane::cast_to_int32_checked(t1_slices, slices_range_msg);
    auto lags_c = corvane::cast_to_int32_checked(lags, lags_range_msg);
    auto q_c = corvane::cast_to_int32_checked(q_int, q_int_range_msg);
    auto cell_c = cast_to_c_array<double>(cell);
    if (kind == element::f32)
        return isf_self_impl<float>(cast_to_c_array<float>(posA_unwrap), cell_c, q_c, shell_id,
                                    q_min, q_max, dq_shell, nbins, lags_c, n_threads, slices_c,
                                    cell_static);
    return isf_self_impl<double>(cast_to_c_array<double>(posA_unwrap), cell_c, q_c, shell_id,
                                 q_min, q_max, dq_shell, nbins, lags_c, n_threads, slices_c,
                                 cell_static);
}

template <class T>
py::tuple isf_distinct_as(const py::array& posA, const py::array& posB,
                          const py::array& posA_unwrap, const c_array_t<double>& cell,
                          const c_array_t<std::int32_t>& q_int, const py::object& shell_id,
                          double q_min, double q_max, double dq_shell, std::int32_t nbins,
                          bool same, const c_array_t<std::int32_t>& lags, std::int32_t n_threads,
                          const c_array_t<std::int32_t>& t1_slices, bool cell_static) {
    auto unwrap_c = cast_to_c_array<T>(posA_unwrap);
    auto b_c = cast_to_c_array<T>(posB);
    auto a_c = cast_to_c_array<T>(posA);
    return isf_distinct_impl<T>(a_c, b_c, unwrap_c, cell, q_int, shell_id, q_min, q_max,
                                dq_shell, nbins, same, lags, n_threads, t1_slices, cell_static);
}

py::tuple isf_distinct(const py::array& posA, const py::array& posB, const py::array& posA_unwrap,
                       const py::array& cell, const py::array& q_int, const py::object& shell_id,
                       double q_min, double q_max, double dq_shell, std::int32_t nbins, bool same,
                       const py::array& lags, std::int32_t n_threads, const py::array& t1_slices,
                       bool cell_static) {
    if (!corvane::same_element(posA, posB) || !corvane::same_element(posA, posA_unwrap))
        throw std::invalid_argument("posA, posB and posA_unwrap must have the same dtype");
    const element kind = corvane::element_of(posA);
    if (kind == element::other)
        throw std::invalid_argument("posA dtype must be float32 or float64");
    auto slices_c = corvane::cast_to_int32_checked(t1_slices, slices_range_msg);
    auto lags_c = corvane::cast_to_int32_checked(lags, lags_range_msg);
    auto q_c = corvane::cast_to_int32_checked(q_int, q_int_range_msg);
    auto cell_c = cast_to_c_array<double>(cell);
    if (kind == element::f32)
        return isf_distinct_as<float>(posA, posB, posA_unwrap, cell_c, q_c, shell_id, q_min,
                                      q_max, dq_shell, nbins, same, lags_c, n_threads, slices_c,
                                      cell_static);
    return isf_distinct_as<double>(posA, posB, posA_unwrap, cell_c, q_c, shell_id, q_min, q_max,
                                   dq_shell, nbins, same, lags_c, n_threads, slices_c,
                                   cell_static);
}

}  // namespace
}  // namespace wavetime

PYBIND11_MODULE(wavetime, m) {
    m.doc() = "Intermediate scattering function kernels for Corvane";
    m.def("isf_self", &wavetime::isf_self, py::arg("posA_unwrap"), py::arg("cell"),
          py::arg("q_int"), py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"),
          py::arg("dq_shell"), py::arg("nbins"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("cell_static"));
    m.def("isf_distinct", &wavetime::isf_distinct, py::arg("posA"), py::arg("posB"),
          py::arg("posA_unwrap"), py::arg("cell"), py::arg("q_int"), py::arg("shell_id"),
          py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"),
          py::arg("same"), py::arg("lags"), py::arg("n_threads"), py::arg("t1_slices"),
          py::arg("cell_static"));
}
