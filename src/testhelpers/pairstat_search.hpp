// Test access to rdf's minimum-image search, so that the bounded search can be compared with
// the plain windowed enumeration on the same input.
#pragma once

#include "pairstat/min_image.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace testhelpers {

// The squared distance of one separation ds (fractional, along the mode axes) in the cell
// (3x3 rows), with image shells for radius rc and the window for radius R. The caller's use:
// v < R^2 (v <= R^2 when inclusive), and the bins of (r_eff2, dr, nbins) when bins is set.
// direct_limit: the enumeration size above which the bounded search runs (0: always,
// infinity: never).
inline double pairstat_min_image(const std::vector<double>& ds, const std::vector<double>& cell,
                                 int mode_int, double rc, const std::vector<bool>& periodic,
                                 double R, bool inclusive, bool bins, double r_eff2, double dr,
                                 double nbins, double direct_limit) {
    if (mode_int < 1 || mode_int > 7) throw std::invalid_argument("bad mode_int");
    const pairstat::mode_axes mode = corvane::decode_mode(mode_int);
    const std::size_t D = static_cast<std::size_t>(mode.ndim);
    if (cell.size() != 9 || ds.size() != D || periodic.size() != D)
        throw std::invalid_argument("expected a 3x3 cell and one value per mode axis");
    pairstat::image_search s;
    s.g = pairstat::strict_mode_metric(cell.data(), mode);
    pairstat::capped_image_shells(s.g, rc, s.shells);
    for (std::size_t k = 0; k < D; ++k) s.periodic[k] = periodic[k];
    pairstat::set_window_scale(s, cell.data(), mode);
    pairstat::set_simple(s);
    double w[3];
    pairstat::search_window(s, R, w);
    pairstat::value_use use;
    use.limit2 = R * R;
    use.inclusive = inclusive;
    use.bins = bins;
    use.r_eff2 = r_eff2;
    use.dr = dr;
    use.nbins = nbins;
    if (D == 3) return pairstat::min_image_d2_general<3>(ds.data(), s, w, use, direct_limit);
    if (D == 2) return pairstat::min_image_d2_general<2>(ds.data(), s, w, use, direct_limit);
    return pairstat::min_image_d2_general<1>(ds.data(), s, w, use, direct_limit);
}

inline void register_pairstat_search(pybind11::module_& m) {
    m.def("pairstat_min_image", &pairstat_min_image);
}

}  // namespace testhelpers
