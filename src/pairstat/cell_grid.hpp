// Cell grid over the fractional coordinates of the B atoms, rebuilt with the neighbour list:
// cells at least the list radius wide along every mode axis, so a window of one cell on each
// side holds every B atom within that radius of a point. Not the shared linked-cell grid
// (shared/cell_grid.hpp): its atoms are sorted by cell with per-cell bounds, and its counts are
// capped per axis and by the atom count.
#pragma once

#include "pairstat/geometry.hpp"
#include "shared/cell_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace pairstat {

// Atoms are kept sorted by cell (counting sort, ascending atom index within a cell) with their
// coordinates copied in that order, so that a cell's atoms are read from contiguous memory.
struct sorted_cell_grid {
    int ndim = 0;
    int n[3] = {1, 1, 1};
    int reach[3] = {0, 0, 0};
    std::vector<std::int32_t> cell_start;  // n_cells + 1 entries
    std::vector<std::int32_t> atom;        // B atom index, in cell order
    std::vector<double> coord[3];          // its coordinates along the mode axes, same order
    std::vector<std::int32_t> cell_of;     // scratch: cell of each B atom
    // Smallest and largest coordinate of each cell's atoms along every mode axis (an empty
    // cell, or one holding only coordinates that are not numbers, has lo > hi).
    std::vector<double> lo[3], hi[3];
};

// Per-axis counts: floor(1 / (sqrt(gram_inv[a][a]) * rc)) clamped to [1, axis_cap]; then, so
// that the cell tables stay small when the list radius is tiny against the cell, the largest
// count is halved until the total is at most max(0x10000, 2 * NB) (cells then hold about one
// atom or more). A coarser grid only adds candidates, each of which is still tested.
inline void size_sorted_grid(sorted_cell_grid& grid, const cell_metric& g, double rc,
                             int axis_cap, std::int64_t nb) {
    const int D = g.ndim;
    grid.ndim = D;
    double q[3] = {0, 0, 0}, gw[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        grid.n[a] = 1;
        grid.reach[a] = 0;
    }
    for (int a = 0; a < D; ++a) {
        gw[a] = std::sqrt(g.gram_inv[a][a]) * rc;
        q[a] = std::floor(1.0 / gw[a]);
        const double c = static_cast<double>(axis_cap);
        grid.n[a] = q[a] >= 1 ? (q[a] < c ? static_cast<int>(q[a]) : axis_cap) : 1;
    }
    const std::int64_t total_cap = std::max<std::int64_t>(0x10000, 2 * nb);
    for (;;) {
        std::int64_t total = 1;
        for (int a = 0; a < D; ++a) total *= grid.n[a];
        if (total <= total_cap) break;
        int big = 0;
        for (int a = 1; a < D; ++a)
            if (grid.n[a] > grid.n[big]) big = a;
        grid.n[big] = std::max(1, grid.n[big] / 2);
    }
    for (int a = 0; a < D; ++a) {
        if (q[a] >= 2) {
            const double r = std::min(std::ceil(gw[a] * static_cast<double>(grid.n[a])),
                                      static_cast<double>(grid.n[a] - 1));
            // g * n <= 1 up to rounding, so the window is 1 (at most 2) cells wide.
            grid.reach[a] = r >= 0 ? static_cast<int>(std::min(r, 4.0)) : 0;
        }
    }
}

// Fill the grid with the B atoms whose coordinates along the mode axes are sb[0..D-1].
inline void fill_sorted_grid(sorted_cell_grid& grid, std::int64_t nb, const double* const* sb) {
    const int D = grid.ndim;
    std::int64_t n_cells = 1;
    for (int a = 0; a < D; ++a) n_cells *= grid.n[a];
    grid.cell_start.assign(static_cast<std::size_t>(n_cells) + 1, 0);
    grid.cell_of.resize(static_cast<std::size_t>(nb));
    for (std::int64_t j = 0; j < nb; ++j) {
        std::int64_t c = 0;
        for (int a = D - 1; a >= 0; --a)
            c = c * grid.n[a] + corvane::grid_cell(sb[a][j], grid.n[a]);
        grid.cell_of[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(c);
        ++grid.cell_start[static_cast<std::size_t>(c) + 1];
    }
    for (std::int64_t c = 0; c < n_cells; ++c)
        grid.cell_start[static_cast<std::size_t>(c) + 1] +=
            grid.cell_start[static_cast<std::size_t>(c)];
    grid.atom.resize(static_cast<std::size_t>(nb));
    for (int a = 0; a < D; ++a) {
        grid.coord[a].resize(static_cast<std::size_t>(nb));
        grid.lo[a].assign(static_cast<std::size_t>(n_cells),
                          std::numeric_limits<double>::infinity());
        grid.hi[a].assign(static_cast<std::size_t>(n_cells),
                          -std::numeric_limits<double>::infinity());
    }
    std::vector<std::int32_t> fill(grid.cell_start.begin(), grid.cell_start.end() - 1);
    for (std::int64_t j = 0; j < nb; ++j) {
        const std::int32_t slot =
            fill[static_cast<std::size_t>(grid.cell_of[static_cast<std::size_t>(j)])]++;
        grid.atom[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(j);
        const std::size_t cj = static_cast<std::size_t>(grid.cell_of[static_cast<std::size_t>(j)]);
        for (int a = 0; a < D; ++a) {
            const double v = sb[a][j];
            grid.coord[a][static_cast<std::size_t>(slot)] = v;
            if (v < grid.lo[a][cj]) grid.lo[a][cj] = v;
            if (v > grid.hi[a][cj]) grid.hi[a][cj] = v;
        }
    }
}

constexpr int max_window_cells = 16;

// Cell coordinates visited along one axis for a point in cell c: c - reach .. c + reach,
// wrapped on a periodic axis (the whole axis, each cell once, when the window would meet a
// cell twice) and clipped on an open one.
inline int window_cells(int c, int n, int reach, bool periodic, int* out) {
    int cnt = 0;
    if (periodic) {
        if (n <= 2 * reach) {
            for (int x = 0; x < n; ++x) out[cnt++] = x;
            return cnt;
        }
        for (int o = -reach; o <= reach; ++o) out[cnt++] = ((c + o) % n + n) % n;
        return cnt;
    }
    for (int o = -reach; o <= reach; ++o) {
        const int x = c + o;
        if (x >= 0 && x < n) out[cnt++] = x;
    }
    return cnt;
}

}  // namespace pairstat
