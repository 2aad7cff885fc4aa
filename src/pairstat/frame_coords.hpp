// The coordinates of one frame as the grid, the neighbour list and the image search read them:
// wrapped into [0, 1) on the mode axes that are periodic in the frame, so that every separation
// there is below one cell and the searched shifts reach the nearest image whatever integer
// image a coordinate was given in. Open axes keep their values.
#pragma once

#include "pairstat/geometry.hpp"
#include "shared/minimum_image.hpp"

#include <cstdint>
#include <vector>

namespace pairstat {

// Positions (n, 3) of frame t for sets A and B: the input frame itself (U = T) or a wrapped copy
// of it (U = double, so that a float coordinate is wrapped in double and never rounds to 1).
template <class U>
struct frame_coords {
    const U* a = nullptr;
    const U* b = nullptr;
    double av(std::int64_t i, int axis) const { return static_cast<double>(a[i * 3 + axis]); }
    double bv(std::int64_t j, int axis) const { return static_cast<double>(b[j * 3 + axis]); }
};

// True when a coordinate on a periodic mode axis lies outside [0, 1). Such a coordinate is
// rare, so the whole frame is scanned without an early exit; a NaN stays NaN when wrapped and
// needs no copy.
template <class T, int D>
bool outside_unit_cell(const T* p, std::int64_t n, const mode_axes& mode, const bool* periodic) {
    bool out = false;
    for (int k = 0; k < D; ++k) {
        if (!periodic[k]) continue;
        const int ax = mode.axis[k];
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = static_cast<double>(p[i * 3 + ax]);
            out |= (v < 0.0) | (v >= 1.0);
        }
    }
    return out;
}

// The frame's mode-axis coordinates into out (n, 3), wrapped on periodic axes; the other
// components of out are never read.
template <class T, int D>
void wrap_frame(const T* p, std::int64_t n, const mode_axes& mode, const bool* periodic,
                std::vector<double>& out) {
    out.resize(static_cast<std::size_t>(n) * 3);
    double* o = out.data();
    for (int k = 0; k < D; ++k) {
        const int ax = mode.axis[k];
        if (periodic[k])
            for (std::int64_t i = 0; i < n; ++i)
                o[i * 3 + ax] = corvane::wrap_fractional(static_cast<double>(p[i * 3 + ax]));
        else
            for (std::int64_t i = 0; i < n; ++i) o[i * 3 + ax] = static_cast<double>(p[i * 3 + ax]);
    }
}

}  // namespace pairstat
