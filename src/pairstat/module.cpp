// pairstat: radial distribution function of two atom sets over a frame range.
#include "pairstat/rdf_range.hpp"
#include "shared/c_arrays.hpp"
#include "shared/frame_chunks.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

namespace py = pybind11;

namespace pairstat {
namespace {

// Converts the inputs once, clips the frame range to the frames posA holds, and hands sub-ranges
// of it to rdf_range through frame_chunks, which runs them on up to n_threads threads and returns
// the tuple.
template <class T>
py::tuple rdf_dispatch(const py::array& posA, const py::array& posB, const py::array& cell,
                       const py::array& pbc, const py::array& vol, bool periodic_all,
                       bool cell_static, bool same, std::int64_t start, std::int64_t stop,
                       double r_max, double dr, int nbins, int mode_int, double skin,
                       std::int64_t n_threads) {
    // Converted once, C-contiguous and aligned (a view at an odd byte offset is copied), and
    // shared read-only by every chunk.
    using corvane::cast_to_c_array;
    const py::array a = cast_to_c_array<T>(posA);
    const py::array b = cast_to_c_array<T>(posB);
    const py::array c = cast_to_c_array<double>(cell);
    const py::array p = cast_to_c_array<bool>(pbc);
    const py::array v = cast_to_c_array<double>(vol);
    // The frame count comes from posA alone; posB, cell, pbc and vol are read with the same frame
    // indices.
    const std::int64_t T_frames = a.shape(0);
    // Clipping example: start -5 and stop 100 over 40 frames give [0, 40); start 40 gives lo ==
    // hi, and the call throws instead of returning empty sums.
    const std::int64_t lo = std::max<std::int64_t>(start, 0);
    const std::int64_t hi = std::min<std::int64_t>(stop, T_frames);
    if (lo >= hi) throw std::runtime_error("Empty [start,stop).");
    return corvane::frame_chunks<double, double>(
        lo, hi, n_threads, [&](std::int64_t begin, std::int64_t end) {
            // Every chunk reads the same converted arrays captured by reference, which stay alive
            // because frame_chunks returns before this function does.
            return rdf_range<T>(a, b, c, p, v, r_max, dr, skin, periodic_all, cell_static, same,
                                begin, end, nbins, mode_int);
        });
}

// Only posA's dtype picks the element type; posB is cast to that same type, so a float32 posA with
// a float64 posB runs in float.
py::tuple rdf(const py::array& posA, const py::array& posB, const py::array& cell,
              const py::array& pbc, const py::array& vol, bool periodic_all, bool cell_static,
              bool same, std::int64_t start, std::int64_t stop, double r_max, double dr,
              int nbins, int mode_int, double skin, std::int64_t n_threads) {
    // Native float32 positions keep their type; every other dtype is cast to double.
    if (corvane::holds<float>(posA))
        return rdf_dispatch<float>(posA, posB, cell, pbc, vol, periodic_all, cell_static, same,
                                   start, stop, r_max, dr, nbins, mode_int, skin, n_threads);
    // For example, int64 or float64 positions both take this path.
    return rdf_dispatch<double>(posA, posB, cell, pbc, vol, periodic_all, cell_static, same,
                                start, stop, r_max, dr, nbins, mode_int, skin, n_threads);
}

}  // namespace
}  // namespace pairstat

PYBIND11_MODULE(pairstat, m) {
    // n_threads defaults to 1, so callers that omit it run single-threaded.
    m.def("rdf", &pairstat::rdf, py::arg("posA"), py::arg("posB"), py::arg("cell"),
          py::arg("pbc"), py::arg("vol"), py::arg("periodic_all"), py::arg("cell_static"),
          py::arg("same"), py::arg("start"), py::arg("stop"), py::arg("r_max"), py::arg("dr"),
          py::arg("nbins"), py::arg("mode_int"), py::arg("skin"), py::arg("n_threads") = 1,
          "RDF kernel: returns (counts_sum, denom_sum). mode_int: xyz=1, xy=2, xz=3, yz=4, x=5, "
          "y=6, z=7. xy/xz/yz are 2D projection distances. Uses threaded chunk reduction, "
          "neighbor list with skin reuse, and robust MIC for triclinic cells.");
}
