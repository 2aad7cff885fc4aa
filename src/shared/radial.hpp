// Distance histograms: ideal shell volumes per bin and the placement of one squared distance.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace corvane {

// Ideal measure of each bin's shell in 1, 2 or 3 dimensions. The upper edge is r_lo + dr
// (not (b + 1)·dr, as in pairstat's shell_volume_indexed_edges) so that the shells follow the
// same rounding as the bins.
inline std::vector<double> shell_volume(std::int32_t ndim, double dr, std::int32_t nbins) {
    std::vector<double> shell(nbins > 0 ? static_cast<std::size_t>(nbins) : 0);
    for (std::size_t b = 0; b < shell.size(); ++b) {
        const double r_lo = static_cast<double>(b) * dr;
        const double r_hi = r_lo + dr;
        if (ndim == 3)
            shell[b] = ((r_hi * r_hi) * r_hi - r_lo * (r_lo * r_lo)) * 4.1887902047863905;
        else if (ndim == 2)
            shell[b] = (r_hi * r_hi - r_lo * r_lo) * 3.141592653589793;
        else
            shell[b] = dr + dr;
    }
    return shell;
}

// Bin of a pair with squared distance d2, or -1 when it is not counted: the cutoff is strict
// (d2 < r_max2; NaN fails) and the bin value is compared with nbins in double before it is
// truncated, so a NaN or huge value never reaches the integer conversion. A value at or below
// -1 (only with a negative bin width) would give a negative bin and is refused as well.
inline std::int32_t radial_bin(double d2, double r_max2, double inv_dr, std::int32_t nbins) {
    if (!(d2 < r_max2)) return -1;
    const double x = std::sqrt(d2) * inv_dr;
    if (!(x < static_cast<double>(nbins) && x > -1.0)) return -1;
    return static_cast<std::int32_t>(x);
}

// Row k of a (K, shell.size()) histogram divided, bin by bin, by shell[b]·X(k): counts per ideal
// count. A row whose X(k) is not positive (zero, negative or NaN) becomes 0, and so does a bin
// whose product is not, so an empty row gives zeros rather than NaN.
template <class RowDivisor>
void divide_by_shells(double* G, std::size_t K, const std::vector<double>& shell, RowDivisor&& X) {
    const std::size_t nb = shell.size();
    for (std::size_t k = 0; k < K; ++k) {
        double* row = G + k * nb;
        const double x = X(k);
        for (std::size_t b = 0; b < nb; ++b) {
            const double p = shell[b] * x;
            row[b] = (x > 0.0 && p > 0.0) ? row[b] / p : 0.0;
        }
    }
}

}  // namespace corvane
