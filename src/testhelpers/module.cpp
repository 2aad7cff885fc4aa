// _corvane_testhelpers: internal helpers exposed for the test suite only (no public API).
#include "groupdisp/lag_blocks.hpp"
#include "shared/frame_chunks.hpp"
#include "testhelpers/pair_geometry.hpp"
#include "testhelpers/pairstat_search.hpp"
#include "testhelpers/phase_sincos.hpp"
#include "testhelpers/real_space.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

namespace py = pybind11;

// Binds two functions straight to their C++ counterparts with named arguments, then passes the
// same module object m to each of the four register functions of the helper headers, which add
// their own functions to it.
PYBIND11_MODULE(_corvane_testhelpers, m) {
    m.doc() = "Internal helpers of corvane-kernels, exposed for its tests";
    m.def("partition_lag_blocks", &groupdisp::partition_lag_blocks, py::arg("T"), py::arg("nb"));
    m.def("split_frame_range", &corvane::split_frame_range, py::arg("start"), py::arg("stop"),
          py::arg("k"));
    testhelpers::register_real_space(m);
    testhelpers::register_pair_geometry(m);
    testhelpers::register_pairstat_search(m);
    testhelpers::register_phase_sincos(m);
}
