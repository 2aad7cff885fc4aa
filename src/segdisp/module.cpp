// segdisp: MSD and cMSD tensors per lag and block of time origins.
#include "segdisp/block_args.hpp"
#include "segdisp/cmsd_block.hpp"
#include "segdisp/msd_block.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace segdisp {
namespace {

// Each function first tests the type of `lags` (copying its values), then the position type.

py::array_t<double> msd_block_tensor(const py::array& pos, const py::array& lags,
                                     const py::array& edges) {
    // The kernels take lags only as this int64 vector, so each kernel template is instantiated for
    // the position type alone, whatever the integer type of the caller's lags.
    std::vector<std::int64_t> lag_values;
    read_lags(lags, lag_values);
    // Only element::f32 selects the float kernel; every other value position_type returns goes to
    // the double kernel.
    if (position_type(pos, "pos must be float32 or float64") == element::f32)
        return msd_block_impl<float>(pos, lag_values, edges);
    return msd_block_impl<double>(pos, lag_values, edges);
}

// The dispatch matches msd_block_tensor, but into cmsd_block_tensor_impl, which receives the full
// positions rather than a precomputed sum.
py::array_t<double> cmsd_block_tensor(const py::array& pos, const py::array& lags,
                                      const py::array& edges) {
    std::vector<std::int64_t> lag_values;
    read_lags(lags, lag_values);
    if (position_type(pos, "pos must be float32 or float64") == element::f32)
        return cmsd_block_tensor_impl<float>(pos, lag_values, edges);
    return cmsd_block_tensor_impl<double>(pos, lag_values, edges);
}

// Here the element type tested is that of sum_pos, not of positions, and N_sel reaches
// cmsd_block_impl as given.
py::array_t<double> cmsd_block_tensor_sumpos(const py::array& sum_pos, std::int64_t N_sel,
                                             const py::array& lags, const py::array& edges) {
    std::vector<std::int64_t> lag_values;
    read_lags(lags, lag_values);
    if (position_type(sum_pos, "sum_pos must be float32 or float64") == element::f32)
        return cmsd_block_impl<float>(sum_pos, N_sel, lag_values, edges);
    // cmsd_block_impl, not cmsd_block_tensor_impl, is the kernel that reads sum_pos and N_sel.
    return cmsd_block_impl<double>(sum_pos, N_sel, lag_values, edges);
}

}  // namespace
}  // namespace segdisp

PYBIND11_MODULE(segdisp, m) {
    m.doc() =
        "Block-averaged MSD/cMSD tensor curves for block covariance / MCMC (origin_count = T - "
        "lag_max).";
    // The py::arg names let Python callers pass every argument by keyword, under the same names
    // the docstrings use.
    m.def("msd_block_tensor", &segdisp::msd_block_tensor, py::arg("pos"), py::arg("lags"),
          py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
          "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching "
          "occurs.");
    m.def("cmsd_block_tensor", &segdisp::cmsd_block_tensor, py::arg("pos"), py::arg("lags"),
          py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
          "Computes sum_pos internally (O(T*N)); prefer cmsd_block_tensor_sumpos when "
          "available.");
    // N_sel comes after sum_pos and before lags here, unlike the C++ order of the other two
    // bindings' shared arguments.
    m.def("cmsd_block_tensor_sumpos", &segdisp::cmsd_block_tensor_sumpos, py::arg("sum_pos"),
          py::arg("N_sel"), py::arg("lags"), py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor from precomputed "
          "sum_pos.\n"
          "sum_pos must be (T,3) C-contiguous, unwrapped sum of positions for selected atoms.");
}
