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

using corvane::c_array_t;
using corvane::cast_to_c_array;
using corvane::element;

// The index arrays and the cell, converted in this order by both functions; a forced int32
// cast that would change a value is refused with the argument's message.
struct converted_arrays {
    // Aggregate order matches the return in convert_arrays: t1_slices, lags, q_int, then cell.
    c_array_t<std::int32_t> t1_slices, lags, q_int;
    c_array_t<double> cell;
};

// The arrays are converted one after another and the first refusal throws. When several are
// invalid, the message names the earliest in this order: t1_slices, lags, q_int, and only then the
// cell.
converted_arrays convert_arrays(const py::array& t1_slices, const py::array& lags,
                                const py::array& q_int, const py::array& cell) {
    auto slices_c = corvane::cast_to_int32_checked(t1_slices, corvane::index_args::t1_slices);
    auto lags_c = corvane::cast_to_int32_checked(lags, corvane::index_args::lags);
    auto q_c = corvane::cast_to_int32_checked(q_int, corvane::index_args::q_int);
    return {slices_c, lags_c, q_c, cast_to_c_array<double>(cell)};
}

// Dispatches on the dtype of posA_unwrap alone to the float or double kernel. Every other dtype is
// refused before any index array is converted.
py::tuple isf_self(const py::array& posA_unwrap, const py::array& cell, const py::array& q_int,
                   const py::object& shell_id, double q_min, double q_max, double dq_shell,
                   std::int32_t nbins, const py::array& lags, std::int32_t n_threads,
                   const py::array& t1_slices, bool cell_static) {
    const element kind = corvane::element_of(posA_unwrap);
    if (kind == element::other)
        throw std::invalid_argument("posA_unwrap dtype must be float32 or float64");
    // The index arrays and the cell are converted once and shared by both branches; only the
    // positions are cast to the chosen element type.
    const converted_arrays c = convert_arrays(t1_slices, lags, q_int, cell);
    if (kind == element::f32)
        return isf_self_impl<float>(cast_to_c_array<float>(posA_unwrap), c.cell, c.q_int,
                                    shell_id, q_min, q_max, dq_shell, nbins, c.lags, n_threads,
                                    c.t1_slices, cell_static);
    return isf_self_impl<double>(cast_to_c_array<double>(posA_unwrap), c.cell, c.q_int, shell_id,
                                 q_min, q_max, dq_shell, nbins, c.lags, n_threads, c.t1_slices,
                                 cell_static);
}

// Casts the three position arrays to T: posA_unwrap first, then posB, then posA. If a cast fails,
// the array named first in that order is the one reported.
template <class T>
py::tuple isf_distinct_as(const py::array& posA, const py::array& posB,
                          const py::array& posA_unwrap, const converted_arrays& c,
                          const py::object& shell_id, double q_min, double q_max,
                          double dq_shell, std::int32_t nbins, bool same, std::int32_t n_threads,
                          bool cell_static) {
    auto unwrap_c = cast_to_c_array<T>(posA_unwrap);
    auto b_c = cast_to_c_array<T>(posB);
    auto a_c = cast_to_c_array<T>(posA);
    return isf_distinct_impl<T>(a_c, b_c, unwrap_c, c.cell, c.q_int, shell_id, q_min, q_max,
                                dq_shell, nbins, same, c.lags, n_threads, c.t1_slices,
                                cell_static);
}

py::tuple isf_distinct(const py::array& posA, const py::array& posB, const py::array& posA_unwrap,
                       const py::array& cell, const py::array& q_int, const py::object& shell_id,
                       double q_min, double q_max, double dq_shell, std::int32_t nbins, bool same,
                       const py::array& lags, std::int32_t n_threads, const py::array& t1_slices,
                       bool cell_static) {
    // A mismatch among the three dtypes is refused before the common dtype is examined. This keeps
    // one float32 array from being cast to float64, or the reverse, alongside the others.
    if (!corvane::same_element(posA, posB) || !corvane::same_element(posA, posA_unwrap))
        throw std::invalid_argument("posA, posB and posA_unwrap must have the same dtype");
    const element kind = corvane::element_of(posA);
    if (kind == element::other)
        throw std::invalid_argument("posA dtype must be float32 or float64");
    // Conversion happens after every dtype check, so a bad dtype is reported even when an index
    // array is also invalid.
    const converted_arrays c = convert_arrays(t1_slices, lags, q_int, cell);
    if (kind == element::f32)
        return isf_distinct_as<float>(posA, posB, posA_unwrap, c, shell_id, q_min, q_max,
                                      dq_shell, nbins, same, n_threads, cell_static);
    return isf_distinct_as<double>(posA, posB, posA_unwrap, c, shell_id, q_min, q_max, dq_shell,
                                   nbins, same, n_threads, cell_static);
}

}  // namespace
}  // namespace wavetime

// Both kernels are registered with keyword names in the order of their C++ parameters, so Python
// callers may pass every argument by name.
PYBIND11_MODULE(wavetime, m) {
    m.doc() = "Intermediate scattering function kernels for Corvane";
    m.def("isf_self", &wavetime::isf_self, py::arg("posA_unwrap"), py::arg("cell"),
          py::arg("q_int"), py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"),
          py::arg("dq_shell"), py::arg("nbins"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("cell_static"));
    // same and posA_unwrap appear only here; isf_self takes no posA or posB.
    m.def("isf_distinct", &wavetime::isf_distinct, py::arg("posA"), py::arg("posB"),
          py::arg("posA_unwrap"), py::arg("cell"), py::arg("q_int"), py::arg("shell_id"),
          py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"),
          py::arg("same"), py::arg("lags"), py::arg("n_threads"), py::arg("t1_slices"),
          py::arg("cell_static"));
}
