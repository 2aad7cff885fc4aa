// pairtime: self and distinct van Hove correlation functions per lag.
#include "pairtime/vhf_distinct.hpp"
#include "pairtime/vhf_self.hpp"
#include "shared/c_arrays.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

namespace py = pybind11;

namespace pairtime {
namespace {

// Refuses a bad dtype first, converts the two index arrays and the cell once with the interpreter
// lock held, then picks the float or double kernel from the dtype of posA_unwrap.
py::tuple vhf_self(const py::array& posA_unwrap, const py::array& cell, double r_max, double dr,
                   std::int32_t nbins, std::int32_t mode_int, std::int32_t n_threads,
                   const py::array& lags, const py::array& lag_idx_slices, bool cell_static) {
    using corvane::cast_to_c_array;
    using corvane::element;
    const element kind = corvane::element_of(posA_unwrap);
    // The dtype test comes before any conversion, so an unsupported dtype is refused before any
    // array is copied or cast.
    if (kind == element::other)
        throw std::invalid_argument("posA_unwrap dtype must be float32 or float64");
    // lag_idx_slices is converted before lags, so when both are bad the error raised is the one
    // for lag_idx_slices.
    auto slices_c =
        corvane::cast_to_int32_checked(lag_idx_slices, corvane::index_args::lag_idx_slices);
    auto lags_c = corvane::cast_to_int32_checked(lags, corvane::index_args::lags);
    auto cell_c = cast_to_c_array<double>(cell);
    // Only posA_unwrap depends on the dtype: it is converted to the matching element type inside
    // the branch, while the cell is always double.
    if (kind == element::f32)
        return vhf_self_impl<float>(cast_to_c_array<float>(posA_unwrap), cell_c, r_max, dr, nbins,
                                    mode_int, n_threads, lags_c, slices_c, cell_static);
    return vhf_self_impl<double>(cast_to_c_array<double>(posA_unwrap), cell_c, r_max, dr, nbins,
                                 mode_int, n_threads, lags_c, slices_c, cell_static);
}

// Same pattern as vhf_self, but with two position sets that share one element type T, and with pbc
// and vol as well.
py::tuple vhf_distinct(const py::array& posA, const py::array& posB, const py::array& cell,
                       const py::array& pbc, const py::array& vol, bool periodic_all,
                       bool cell_static, bool same, double r_max, double dr, std::int32_t nbins,
                       std::int32_t mode_int, std::int32_t n_threads, const py::array& lags,
                       const py::array& t1_slices, bool normalize) {
    using corvane::cast_to_c_array;
    using corvane::element;
    // Tested before the dtype kind, so a float32/float64 pair gets the mismatch message; an
    // unsupported dtype on one side also fails here.
    if (!corvane::same_element(posA, posB))
        throw std::invalid_argument("posA/posB must have the same dtype (float32 or float64)");
    const element kind = corvane::element_of(posA);
    if (kind == element::other)
        throw std::invalid_argument("posA dtype must be float32 or float64");
    auto slices_c = corvane::cast_to_int32_checked(t1_slices, corvane::index_args::t1_slices);
    auto lags_c = corvane::cast_to_int32_checked(lags, corvane::index_args::lags);
    auto vol_c = cast_to_c_array<double>(vol);
    // Converted to a bool array; the kernel reads its bytes as unsigned char, and any nonzero byte
    // counts as periodic.
    auto pbc_c = cast_to_c_array<bool>(pbc);
    auto cell_c = cast_to_c_array<double>(cell);
    if (kind == element::f32) {
        // In both branches posB is converted before posA; a conversion error therefore names
        // posB's dtype problem first.
        auto posB_c = cast_to_c_array<float>(posB);
        auto posA_c = cast_to_c_array<float>(posA);
        return vhf_distinct_impl<float>(posA_c, posB_c, cell_c, pbc_c, vol_c, periodic_all,
                                        cell_static, same, r_max, dr, nbins, mode_int, n_threads,
                                        lags_c, slices_c, normalize);
    }
    // Reached only for float64, since both other kinds have already returned or thrown.
    auto posB_c = cast_to_c_array<double>(posB);
    auto posA_c = cast_to_c_array<double>(posA);
    return vhf_distinct_impl<double>(posA_c, posB_c, cell_c, pbc_c, vol_c, periodic_all,
                                     cell_static, same, r_max, dr, nbins, mode_int, n_threads,
                                     lags_c, slices_c, normalize);
}

}  // namespace
}  // namespace pairtime

// Registers both kernels with keyword names equal to the C++ parameter names; only normalize has a
// default (true), so every other argument must be passed.
PYBIND11_MODULE(pairtime, m) {
    m.doc() = "Van Hove correlation function kernels for Corvane (self/distinct split)";
    m.def("vhf_self", &pairtime::vhf_self, py::arg("posA_unwrap"), py::arg("cell"),
          py::arg("r_max"), py::arg("dr"), py::arg("nbins"), py::arg("mode_int"),
          py::arg("n_threads"), py::arg("lags"), py::arg("lag_idx_slices"),
          py::arg("cell_static"));
    m.def("vhf_distinct", &pairtime::vhf_distinct, py::arg("posA"), py::arg("posB"),
          py::arg("cell"), py::arg("pbc"), py::arg("vol"), py::arg("periodic_all"),
          py::arg("cell_static"), py::arg("same"), py::arg("r_max"), py::arg("dr"),
          py::arg("nbins"), py::arg("mode_int"), py::arg("n_threads"), py::arg("lags"),
          py::arg("t1_slices"), py::arg("normalize") = true);
}
