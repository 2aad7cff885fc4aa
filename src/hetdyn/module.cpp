// hetdyn: mobility-based four-point correlations (chi4, g4, s4) per lag.
#include "hetdyn/chi4.hpp"
#include "hetdyn/g4.hpp"
#include "hetdyn/s4.hpp"
#include "shared/c_arrays.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

namespace py = pybind11;

namespace hetdyn {
namespace {

// The element type shared by pos and pos_unwrap: the same-type test comes first.
corvane::element positions_element(const py::array& pos, const py::array& pos_unwrap) {
    // The same-dtype test runs before the kind test, so a float32 array paired with a float64 one
    // reports a dtype mismatch, not an unsupported dtype.
    if (!corvane::same_element(pos, pos_unwrap))
        throw std::invalid_argument("pos and pos_unwrap must have the same dtype");
    const corvane::element kind = corvane::element_of(pos);
    if (kind == corvane::element::other)
        throw std::invalid_argument("pos dtype must be float32 or float64");
    return kind;
}

// Only unwrapped positions enter chi4, so its dtype is checked here directly rather than through
// positions_element. An unsupported dtype is rejected before any index array is converted.
py::tuple chi4(const py::array& pos_unwrap, double a, const py::array& lags,
               std::int32_t n_threads, const py::array& t1_slices) {
    using corvane::cast_to_c_array;
    const corvane::element kind = corvane::element_of(pos_unwrap);
    if (kind == corvane::element::other)
        throw std::invalid_argument("pos_unwrap dtype must be float32 or float64");
    // t1_slices is converted and checked before lags, so when both are invalid, the t1_slices
    // error is the one raised.
    auto slices_c = corvane::cast_to_int32_checked(t1_slices, corvane::index_args::t1_slices);
    auto lags_c = corvane::cast_to_int32_checked(lags, corvane::index_args::lags);
    // Any kind other than f32 that passed the test above runs the double kernel.
    if (kind == corvane::element::f32)
        return chi4_impl<float>(cast_to_c_array<float>(pos_unwrap), a, lags_c, n_threads, slices_c);
    return chi4_impl<double>(cast_to_c_array<double>(pos_unwrap), a, lags_c, n_threads, slices_c);
}

// The element type T is fixed by the caller's dtype test, and both position arrays are cast to it.
// The cell is always read as double, whatever T is.
template <class T>
py::tuple g4_as(const py::array& pos, const py::array& pos_unwrap, const py::array& cell, double a,
                double r_max, double dr, std::int32_t nbins, const py::array& lags,
                std::int32_t n_threads, const py::array& t1_slices) {
    using corvane::cast_to_c_array;
    // The index arrays are converted and checked first, so their errors come before any conversion
    // of the cell or position arrays.
    auto slices_c = corvane::cast_to_int32_checked(t1_slices, corvane::index_args::t1_slices);
    auto lags_c = corvane::cast_to_int32_checked(lags, corvane::index_args::lags);
    auto cell_c = cast_to_c_array<double>(cell);
    auto pos_unwrap_c = cast_to_c_array<T>(pos_unwrap);
    auto pos_c = cast_to_c_array<T>(pos);
    return g4_impl<T>(pos_c, pos_unwrap_c, cell_c, a, r_max, dr, nbins, lags_c, n_threads,
                      slices_c);
}

py::tuple g4(const py::array& pos, const py::array& pos_unwrap, const py::array& cell, double a,
             double r_max, double dr, std::int32_t nbins, const py::array& lags,
             std::int32_t n_threads, const py::array& t1_slices) {
    // The shared dtype of pos and pos_unwrap picks the kernel: float32 gives float, and the other
    // accepted kind gives double.
    if (positions_element(pos, pos_unwrap) == corvane::element::f32)
        return g4_as<float>(pos, pos_unwrap, cell, a, r_max, dr, nbins, lags, n_threads, t1_slices);
    return g4_as<double>(pos, pos_unwrap, cell, a, r_max, dr, nbins, lags, n_threads, t1_slices);
}

// shell_id stays a Python object and is not converted here, because it may be None. s4_impl
// requires it only when cell_static is true and converts it there.
template <class T>
py::tuple s4_as(const py::array& pos, const py::array& pos_unwrap, const py::array& cell,
                const py::array& q_int, const py::object& shell_id, double q_min, double q_max,
                double dq_shell, std::int32_t nbins, double a, const py::array& lags,
                std::int32_t n_threads, const py::array& t1_slices, bool cell_static) {
    using corvane::cast_to_c_array;
    auto slices_c = corvane::cast_to_int32_checked(t1_slices, corvane::index_args::t1_slices);
    auto lags_c = corvane::cast_to_int32_checked(lags, corvane::index_args::lags);
    // q_int is checked as int32 like the lags and slices, before the cell and position arrays are
    // cast.
    auto q_int_c = corvane::cast_to_int32_checked(q_int, corvane::index_args::q_int);
    auto cell_c = cast_to_c_array<double>(cell);
    auto pos_unwrap_c = cast_to_c_array<T>(pos_unwrap);
    auto pos_c = cast_to_c_array<T>(pos);
    return s4_impl<T>(pos_c, pos_unwrap_c, cell_c, q_int_c, shell_id, q_min, q_max, dq_shell,
                      nbins, a, lags_c, n_threads, slices_c, cell_static);
}

py::tuple s4(const py::array& pos, const py::array& pos_unwrap, const py::array& cell,
             const py::array& q_int, const py::object& shell_id, double q_min, double q_max,
             double dq_shell, std::int32_t nbins, double a, const py::array& lags,
             std::int32_t n_threads, const py::array& t1_slices, bool cell_static) {
    // The dispatch matches g4: one dtype test on both position arrays chooses between the float
    // and double instantiations of s4_as.
    if (positions_element(pos, pos_unwrap) == corvane::element::f32)
        return s4_as<float>(pos, pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins,
                            a, lags, n_threads, t1_slices, cell_static);
    return s4_as<double>(pos, pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, a,
                         lags, n_threads, t1_slices, cell_static);
}

}  // namespace
}  // namespace hetdyn

// Each binding names its keyword arguments in the same order as the C++ parameters, so positional
// and keyword calls map to the same values.
PYBIND11_MODULE(hetdyn, m) {
    m.doc() = "Mobility-based four-point correlation kernels for Corvane";
    // chi4 is registered without pos or cell, since its mobility uses unwrapped positions only.
    m.def("chi4", &hetdyn::chi4, py::arg("pos_unwrap"), py::arg("a"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"));
    m.def("g4", &hetdyn::g4, py::arg("pos"), py::arg("pos_unwrap"), py::arg("cell"), py::arg("a"),
          py::arg("r_max"), py::arg("dr"), py::arg("nbins"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"));
    // s4 additionally takes q_int, shell_id and the shell bounds, and cell_static selects the
    // static or variable cell path inside s4_impl.
    m.def("s4", &hetdyn::s4, py::arg("pos"), py::arg("pos_unwrap"), py::arg("cell"),
          py::arg("q_int"), py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"),
          py::arg("dq_shell"), py::arg("nbins"), py::arg("a"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"), py::arg("cell_static"));
}
