// Linked-cell lists over fractional coordinates for pair searches within a cutoff: one head
// entry per cell, one next entry per atom, -1 ending a list. cell_grid3 serves the 3-D pair
// kernels, cell_grid2 the 2-D distance modes. (pairstat keeps its own sorted_cell_grid, with
// per-axis caps; it shares grid_cell.) Used by pairtime's vhf_distinct and hetdyn's g4.
#pragma once

#include "shared/cell_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane {

// At most this many cells in total, whatever the cutoff against the cell.
constexpr std::int64_t grid_cell_cap = 0x100000;

template <int D>
struct cell_grid {
    std::int32_t n[D];      // cells along each axis, at least 1
    std::int32_t reach[D];  // half-width of the neighbour window, in cells
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> next;
};

using cell_grid3 = cell_grid<3>;
using cell_grid2 = cell_grid<2>;

// Cell of a coordinate along an axis of n cells: floor(n·s), clamped in double before any
// integer conversion, so an open-axis coordinate outside [0, 1) lands in an edge cell and a
// NaN in cell 0.
inline std::int32_t grid_cell(double s, std::int32_t n) {
    const double x = std::floor(static_cast<double>(n) * s);
    if (!(x >= 0.0)) return 0;
    if (x >= static_cast<double>(n)) return n - 1;
    return static_cast<std::int32_t>(x);
}

template <int D>
std::int64_t grid_cell_number(const cell_grid<D>& g, const std::int32_t* c) {
    std::int64_t k = c[0];
    for (int a = 1; a < D; ++a) k = k * g.n[a] + c[a];
    return k;
}

namespace detail {

// The cutoff as a fraction of the axis's plane spacing, at most 1 (NaN counts as 1).
inline double grid_fraction(double r_max, double inv_height) {
    const double g = r_max * inv_height;
    return g < 1.0 ? g : 1.0;
}

// floor(1 / max(g, 1e-16)), at least 1, saturating at the int32 maximum.
inline std::int32_t grid_count(double g) {
    const double x = std::floor(1.0 / (g > 1e-16 ? g : 1e-16));
    if (x >= 2147483647.0) return 2147483647;
    return x < 1.0 ? 1 : static_cast<std::int32_t>(x);
}

// The exact product of the counts is above the cap. Each partial product is at most the cap
// before the next factor (below 2^31) enters, so none overflows.
template <int D>
bool above_cell_cap(const std::int32_t* n) {
    std::int64_t p = 1;
    for (int a = 0; a < D; ++a) {
        p *= n[a];
        if (p > grid_cell_cap) return true;
    }
    return false;
}

}  // namespace detail

// Sizes the grid for a cutoff: about one cutoff length of the axis's plane spacing per cell,
// the total capped by halving the largest count (the lowest axis among equal ones).
template <int D>
void size_cell_grid(cell_grid<D>& grid, const double* inv_height, double r_max) {
    double g[D];
    for (int a = 0; a < D; ++a) {
        g[a] = detail::grid_fraction(r_max, inv_height[a]);
        grid.n[a] = detail::grid_count(g[a]);
    }
    while (detail::above_cell_cap<D>(grid.n)) {
        int big = 0;
        for (int a = 1; a < D; ++a)
            if (grid.n[a] > grid.n[big]) big = a;
        grid.n[big] = grid.n[big] / 2 + grid.n[big] % 2;
    }
    for (int a = 0; a < D; ++a) {
        // ceil(n·g) <= n because g <= 1, so the sum stays far inside int64.
        const std::int64_t r = static_cast<std::int64_t>(std::ceil(grid.n[a] * g[a])) + 1;
        grid.reach[a] = static_cast<std::int32_t>(r < grid.n[a] - 1 ? r : grid.n[a] - 1);
    }
}

// Fills the lists: atoms ascending, each pushed at the head of its cell's list, so a list
// yields its atoms in descending index order. s[a][j] is atom j's coordinate along axis a,
// wrapped into [0, 1) by the caller on periodic axes.
template <int D>
void fill_cell_grid(cell_grid<D>& grid, const double* const* s, std::int32_t N) {
    std::int64_t cells = 1;
    for (int a = 0; a < D; ++a) cells *= grid.n[a];
    grid.head.assign(static_cast<std::size_t>(cells), -1);
    grid.next.assign(N > 0 ? static_cast<std::size_t>(N) : 0, -1);
    for (std::int32_t j = 0; j < N; ++j) {
        std::int32_t c[D];
        for (int a = 0; a < D; ++a) c[a] = grid_cell(s[a][j], grid.n[a]);
        const std::size_t k = static_cast<std::size_t>(grid_cell_number(grid, c));
        grid.next[static_cast<std::size_t>(j)] = grid.head[k];
        grid.head[k] = j;
    }
}

inline void build_cell_grid(cell_grid3& grid, const double* const* s, std::int32_t N,
                            const metric3_t& m, double r_max) {
    size_cell_grid(grid, m.inv_height, r_max);
    fill_cell_grid(grid, s, N);
}

inline void build_cell_grid(cell_grid2& grid, const double* const* s, std::int32_t N,
                            const metric2_t& m, double r_max) {
    size_cell_grid(grid, m.inv_height, r_max);
    fill_cell_grid(grid, s, N);
}

// The cells visited along one axis for a query in cell c: cell(0), ..., cell(count - 1).
struct axis_window {
    std::int32_t first;
    std::int32_t count;
    std::int32_t n;
    std::int32_t cell(std::int32_t i) const {
        // Only a periodic window narrower than the axis leaves [0, n), by less than n.
        const std::int64_t x = static_cast<std::int64_t>(first) + i;
        return static_cast<std::int32_t>(x < 0 ? x + n : (x >= n ? x - n : x));
    }
};

// Periodic axis: the whole axis, ascending, when 2·reach + 1 cells would cover it, else the
// cells c - reach .. c + reach taken mod n. Open axis: the same offsets clipped to [0, n).
inline axis_window window_along(std::int32_t c, std::int32_t n, std::int32_t reach,
                                bool periodic) {
    const std::int64_t width = 2 * static_cast<std::int64_t>(reach) + 1;
    if (periodic) {
        if (n <= width) return {0, n, n};
        return {c - reach, static_cast<std::int32_t>(width), n};
    }
    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(c) - reach, 0);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(c) + reach, n - 1);
    return {static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi - lo + 1), n};
}

// Calls f(cell number) for every window cell of a query in cells c, axis 0 outermost.
template <int D, class F>
void for_each_window_cell(const cell_grid<D>& grid, const std::int32_t* c, const bool* periodic,
                          F&& f) {
    axis_window w[D];
    for (int a = 0; a < D; ++a) w[a] = window_along(c[a], grid.n[a], grid.reach[a], periodic[a]);
    std::int32_t cc[D];
    for (std::int32_t i0 = 0; i0 < w[0].count; ++i0) {
        cc[0] = w[0].cell(i0);
        if constexpr (D == 2) {
            for (std::int32_t i1 = 0; i1 < w[1].count; ++i1) {
                cc[1] = w[1].cell(i1);
                f(grid_cell_number(grid, cc));
            }
        } else {
            for (std::int32_t i1 = 0; i1 < w[1].count; ++i1) {
                cc[1] = w[1].cell(i1);
                for (std::int32_t i2 = 0; i2 < w[2].count; ++i2) {
                    cc[2] = w[2].cell(i2);
                    f(grid_cell_number(grid, cc));
                }
            }
        }
    }
}

// Calls f(atom) for every atom of the window of a query in cells c, in walking order.
template <int D, class F>
void for_each_window_atom(const cell_grid<D>& grid, const std::int32_t* c, const bool* periodic,
                          F&& f) {
    for_each_window_cell(grid, c, periodic, [&](std::int64_t k) {
        for (std::int32_t j = grid.head[static_cast<std::size_t>(k)]; j >= 0;
             j = grid.next[static_cast<std::size_t>(j)])
            f(j);
    });
}

// The offsets x = s - u + m from a query coordinate u to the coordinates s of grid cell c (of n
// along the axis) that a cutoff of gcut (fractional, along the axis) can reach, m being a shift
// of -1, 0 or +1 on a periodic axis and 0 on an open one: false when no offset lies in
// (-gcut, gcut), else the hull [lo, hi] of those that do. Lets a pair loop skip window cells
// beyond its cutoff and bound the rest. The cell's span is widened by 1e-9 against the
// rounding of n·s; the edge cells of an open axis reach out to ±infinity. A periodic axis with
// gcut >= 1 may be reached through further images: every cell is kept, with the hull
// (-gcut, gcut). A NaN query reaches nothing.
inline bool cell_offset_span(double u, std::int32_t c, std::int32_t n, double gcut, bool periodic,
                             double& lo, double& hi) {
    const double inf = std::numeric_limits<double>::infinity();
    if (periodic && !(gcut < 1.0)) {
        lo = -gcut;
        hi = gcut;
        return !std::isnan(u);
    }
    const double s_lo = (!periodic && c == 0) ? -inf : static_cast<double>(c) / n - 1e-9;
    const double s_hi = (!periodic && c == n - 1) ? inf : static_cast<double>(c + 1) / n + 1e-9;
    bool any = false;
    for (int m = periodic ? -1 : 0; m <= (periodic ? 1 : 0); ++m) {
        double l = s_lo - u + m, h = s_hi - u + m;
        if (l < -gcut) l = -gcut;
        if (h > gcut) h = gcut;
        if (!(l < h)) continue;
        if (!any || l < lo) lo = l;
        if (!any || h > hi) hi = h;
        any = true;
    }
    return any;
}

// The atoms in list order, cell after cell: cell k holds atom[start[k]] .. atom[start[k+1]-1],
// as its list yields them. Lets a pair loop read a cell (or a run of neighbouring cells) as
// one contiguous range.
struct cell_order {
    std::vector<std::int32_t> start;
    std::vector<std::int32_t> atom;
};

template <int D>
void order_cell_grid(const cell_grid<D>& grid, cell_order& out) {
    const std::size_t cells = grid.head.size();
    out.start.resize(cells + 1);
    out.atom.resize(grid.next.size());
    std::int32_t p = 0;
    for (std::size_t k = 0; k < cells; ++k) {
        out.start[k] = p;
        for (std::int32_t j = grid.head[k]; j >= 0; j = grid.next[static_cast<std::size_t>(j)])
            out.atom[static_cast<std::size_t>(p++)] = j;
    }
    out.start[cells] = p;
}

}  // namespace corvane
