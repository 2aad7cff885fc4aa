// Distance modes of the distance kernels (rdf, the van Hove functions, g4): which cell rows a
// mode measures along, and the measure (volume, area or length) of a frame in that mode.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace corvane {

// ndim cell rows used by a mode, in order; slots beyond ndim hold -1.
struct mode_axes {
    std::int32_t ndim;
    std::int32_t axis[3];
};

// mode_int 1..7 = xyz, xy, xz, yz, x, y, z; the letters name cell rows a, b, c.
inline mode_axes decode_mode(std::int32_t mode_int) {
    switch (mode_int) {
        case 1: return {3, {0, 1, 2}};
        case 2: return {2, {0, 1, -1}};
        case 3: return {2, {0, 2, -1}};
        case 4: return {2, {1, 2, -1}};
        case 5: return {1, {0, -1, -1}};
        case 6: return {1, {1, -1, -1}};
        case 7: return {1, {2, -1, -1}};
        default: throw std::invalid_argument("mode_int must be in [1..7]");
    }
}

// Whether the cell rows that the mode measures along are finite: the rows a pair measured in a
// cell without a carry into it uses (a NaN or infinite entry makes its metric and distances NaN).
inline bool mode_rows_finite(const mode_axes& mode, const double* H) {
    for (std::int32_t a = 0; a < mode.ndim; ++a)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(H[3 * mode.axis[a] + c])) return false;
    return true;
}

// Measure of one frame in the mode: the caller's volume entry in 3-D (the cell is not
// consulted), the area |a x b| of the two mode rows in 2-D, the length of the mode row in 1-D.
inline double mode_measure(const mode_axes& mode, const double* H, double vol_entry) {
    if (mode.ndim == 3) return vol_entry;
    const double* a = H + 3 * mode.axis[0];
    if (mode.ndim == 1) return std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
    const double* b = H + 3 * mode.axis[1];
    const double cx = a[1] * b[2] - a[2] * b[1];
    const double cy = a[2] * b[0] - a[0] * b[2];
    const double cz = a[0] * b[1] - a[1] * b[0];
    return std::sqrt((cx * cx + cy * cy) + cz * cz);
}

// Whether a frame's measure gives a usable density of the `partners` atoms a pair can end on
// (NB, less one when A and B are one set): a positive finite measure with partners / measure
// finite. A measure that is 0, negative, NaN or infinite, or so small that the density
// overflows, gives none.
inline bool measure_usable(double measure, double partners) {
    constexpr double largest = std::numeric_limits<double>::max();
    return measure > 0.0 && measure <= largest && partners / measure <= largest;
}

// |det H| expanded along the first row: the 3-D measure where a kernel derives the volume
// from the cell instead of taking the caller's volume.
inline double cell_abs_det(const double* H) {
    const double* a = H;
    const double* b = H + 3;
    const double* c = H + 6;
    return std::fabs(((b[1] * c[2] - b[2] * c[1]) * a[0] - (b[0] * c[2] - b[2] * c[0]) * a[1]) +
                     (b[0] * c[1] - b[1] * c[0]) * a[2]);
}

}  // namespace corvane
