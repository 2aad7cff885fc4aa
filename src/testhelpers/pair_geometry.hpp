// Test access to the linked-cell grids and the minimum-image search of the pair kernels.
#pragma once

#include "shared/cell_grid.hpp"
#include "shared/distance_modes.hpp"
#include "shared/minimum_image.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testhelpers {

namespace py = pybind11;

using c_f64_grid = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Returns (n, reach, head, next): the per-axis cell counts and reaches copied into lists of D
// entries, followed by the grid's head and next members as they stand.
template <int D>
py::tuple grid_record(const corvane::cell_grid<D>& g) {
    return py::make_tuple(std::vector<std::int32_t>(g.n, g.n + D),
                          std::vector<std::int32_t>(g.reach, g.reach + D), g.head, g.next);
}

// A grid over the rows of s (N, D) for the given reciprocal spacings and cutoff.
template <int D>
corvane::cell_grid<D> grid_of(const c_f64_grid& s, const std::vector<double>& inv_height,
                              double r_max, std::vector<std::vector<double>>& cols) {
    // Shape and spacing count are checked before any copying; the forcecast array type already
    // gives C-ordered doubles, so rows are read at stride D.
    if (s.ndim() != 2 || s.shape(1) != D || inv_height.size() != D)
        throw std::invalid_argument("coordinates (N, D) and D spacings");
    // N is narrowed to int32 because that is the row count the grid functions take.
    const std::int32_t N = static_cast<std::int32_t>(s.shape(0));
    // The coordinates are transposed into one column per axis because fill_cell_grid takes D
    // column pointers; for N = 2, D = 3 and s = [x0 y0 z0 x1 y1 z1], cols[1] becomes [y0, y1].
    // cols belongs to the caller, so the column data outlives this function.
    cols.assign(D, std::vector<double>(static_cast<std::size_t>(N)));
    const double* cols_ptr[D];
    for (int a = 0; a < D; ++a) {
        for (std::int32_t j = 0; j < N; ++j)
            cols[a][j] = s.data()[static_cast<std::size_t>(j) * D + a];
        cols_ptr[a] = cols[a].data();
    }
    corvane::cell_grid<D> g;
    // Sizing must come first: size_cell_grid sets the grid from the reciprocal spacings and r_max,
    // and only then can fill_cell_grid place the N rows into cells.
    corvane::size_cell_grid(g, inv_height.data(), r_max);
    corvane::fill_cell_grid(g, cols_ptr, N);
    return g;
}

// Builds the image search for metric mm, the D periodic flags and radius r, then returns either
// its settings or the squared distance MIC finds for separation ds.
template <int D>
py::object search_d2(const corvane::mode_metric<D>& mm, const std::vector<bool>& periodic,
                     double r, const std::vector<double>& ds, bool filtered, bool info) {
    if (periodic.size() != D || ds.size() != D) throw std::invalid_argument("D flags and ds");
    bool p[D];
    for (int a = 0; a < D; ++a) p[a] = periodic[a];
    corvane::image_search<D> s = corvane::make_image_search(mm, p, r);
    // Both flags are cleared before the info branch, so the info tuple reports the flags the
    // unfiltered search actually uses.
    if (!filtered) s.filter = s.single = false;
    if (info)
        return py::make_tuple(std::vector<std::int32_t>(s.shells, s.shells + D), s.wide,
                              s.filter, s.single);
    // Wrapped in py::float_ so that both branches return py::object.
    return py::float_(corvane::MIC(s, ds.data()));
}

inline void register_pair_geometry(py::module_& m) {
    m.def("grid_cell", &corvane::grid_cell);
    m.def("cell_grid",
          [](const c_f64_grid& s, const std::vector<double>& inv_height, double r_max) {
              std::vector<std::vector<double>> cols;
              // Three spacings select the 3-D grid; any other count goes to grid_of<2>, which
              // throws unless there are exactly two.
              if (inv_height.size() == 3)
                  return grid_record(grid_of<3>(s, inv_height, r_max, cols));
              return grid_record(grid_of<2>(s, inv_height, r_max, cols));
          });
    // Cells visited for a query in cells c, on a grid of the given counts and reaches.
    m.def("grid_window", [](const std::vector<std::int32_t>& n,
                            const std::vector<std::int32_t>& reach,
                            const std::vector<std::int32_t>& c, const std::vector<bool>& periodic) {
        std::vector<std::int64_t> out;
        // dim carries D as a compile-time constant through std::integral_constant, so p can be a
        // fixed-size array. Only n and reach are set on g; its other members stay as constructed.
        auto walk = [&](auto& g, auto dim) {
            constexpr int D = decltype(dim)::value;
            bool p[D];
            for (int a = 0; a < D; ++a) {
                g.n[a] = n[a];
                g.reach[a] = reach[a];
                p[a] = periodic[a];
            }
            corvane::for_each_window_cell(g, c.data(), p,
                                          [&](std::int64_t k) { out.push_back(k); });
        };
        // All four lists must have one entry per axis; three entries select cell_grid3, any other
        // count cell_grid2.
        if (n.size() != reach.size() || n.size() != c.size() || n.size() != periodic.size())
            throw std::invalid_argument("one entry per axis");
        if (n.size() == 3) {
            corvane::cell_grid3 g;
            walk(g, std::integral_constant<int, 3>());
        } else {
            corvane::cell_grid2 g;
            walk(g, std::integral_constant<int, 2>());
        }
        // out lists the cell indices in the order for_each_window_cell visits them.
        return out;
    });
    // Atoms produced for a query point q (its cell by the grid's own rule), and the grid's
    // atoms in cell order (start, atom).
    m.def("grid_walk", [](const c_f64_grid& s, const std::vector<double>& inv_height, double r_max,
                          const std::vector<double>& q, const std::vector<bool>& periodic) {
        // cols lives outside the lambda so that the column data stays alive for both the atom walk
        // and order_cell_grid.
        std::vector<std::vector<double>> cols;
        std::vector<std::int32_t> atoms;
        corvane::cell_order order;
        // g binds to the temporary returned by grid_of, which lives until the end of the full
        // expression that calls walk.
        auto walk = [&](const auto& g, auto dim) {
            constexpr int D = decltype(dim)::value;
            std::int32_t c[D];
            bool p[D];
            for (int a = 0; a < D; ++a) {
                // The query cell on each axis comes from grid_cell with the grid's own count; at()
                // throws std::out_of_range on a short q or periodic list, which pybind11 raises as
                // IndexError.
                c[a] = corvane::grid_cell(q.at(a), g.n[a]);
                p[a] = periodic.at(a);
            }
            corvane::for_each_window_atom(g, c, p, [&](std::int32_t j) { atoms.push_back(j); });
            // The cell order is computed from the same grid after the walk has run.
            corvane::order_cell_grid(g, order);
        };
        if (inv_height.size() == 3)
            walk(grid_of<3>(s, inv_height, r_max, cols), std::integral_constant<int, 3>());
        else walk(grid_of<2>(s, inv_height, r_max, cols), std::integral_constant<int, 2>());
        return py::make_tuple(atoms, order.start, order.atom);
    });
    m.def("wrap_fractional", &corvane::wrap_fractional);
    m.def("image_shells", &corvane::image_shells);
    // d² of the minimum-image search for cell H in a distance mode (filtered: the pair-loop
    // search, exact below r²; unfiltered: every shift within the shells or the window), or,
    // with info, (shells, wide, filter, single).
    m.def(
        "mic",
        [](const c_f64_grid& H, std::int32_t mode_int, const std::vector<bool>& periodic, double r,
           const std::vector<double>& ds, bool filtered, bool info) -> py::object {
            // H must be 3x3 whatever the mode; decode_mode gives the axis count, which picks the
            // dimension of the metric built from H.
            if (H.ndim() != 2 || H.shape(0) != 3 || H.shape(1) != 3)
                throw std::invalid_argument("H (3,3)");
            const corvane::mode_axes mode = corvane::decode_mode(mode_int);
            if (mode.ndim == 3)
                return search_d2(corvane::cell_mode_metric<3>(H.data(), mode), periodic, r, ds,
                                 filtered, info);
            if (mode.ndim == 2)
                return search_d2(corvane::cell_mode_metric<2>(H.data(), mode), periodic, r, ds,
                                 filtered, info);
            // Any axis count other than three or two uses the one-axis metric.
            return search_d2(corvane::cell_mode_metric<1>(H.data(), mode), periodic, r, ds,
                             filtered, info);
        },
        py::arg("H"), py::arg("mode_int"), py::arg("periodic"), py::arg("r"), py::arg("ds"),
        py::arg("filtered") = true, py::arg("info") = false);
    // Same shape check and the same dispatch on the mode's axis count as mic, returning
    // r_max_limit of the metric.
    m.def("r_max_limit", [](const c_f64_grid& H, std::int32_t mode_int) {
        if (H.ndim() != 2 || H.shape(0) != 3 || H.shape(1) != 3)
            throw std::invalid_argument("H (3,3)");
        const corvane::mode_axes mode = corvane::decode_mode(mode_int);
        if (mode.ndim == 3)
            return corvane::r_max_limit(corvane::cell_mode_metric<3>(H.data(), mode));
        if (mode.ndim == 2)
            return corvane::r_max_limit(corvane::cell_mode_metric<2>(H.data(), mode));
        return corvane::r_max_limit(corvane::cell_mode_metric<1>(H.data(), mode));
    });
}

}  // namespace testhelpers
