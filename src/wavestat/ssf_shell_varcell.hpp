// Variable-cell partial SSF over one frame range: the wave vectors and their shells are chosen
// in every frame from that frame's cell.
#pragma once

#include "shared/arrays.hpp"
#include "wavestat/density_sums.hpp"
#include "wavestat/ssf_shell_static.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace wavestat {

// 2 pi times the inverse of one cell H (rows are the cell vectors): adjugate by cofactors,
// determinant along the first column, the reciprocal of the determinant formed once.
// Returns false for a singular cell: |det| < 1e-18, or a determinant that is not finite
// (a NaN or infinite entry), whose inverse would silently select nothing. Not
// corvane::invert3x3, which expands the determinant along the first row (other last bits, to
// which this module's results are pinned) and inverts a cell whose determinant is NaN.
inline bool finite_scaled_inverse(const double H[9], double G[9]) {
    const double H00 = H[0], H01 = H[1], H02 = H[2];
    const double H10 = H[3], H11 = H[4], H12 = H[5];
    const double H20 = H[6], H21 = H[7], H22 = H[8];
    const double a[9] = {
        H11 * H22 - H21 * H12,    -(H01 * H22 - H21 * H02), H01 * H12 - H11 * H02,
        -(H10 * H22 - H20 * H12), H00 * H22 - H20 * H02,    -(H00 * H12 - H02 * H10),
        H10 * H21 - H20 * H11,    -(H00 * H21 - H20 * H01), H00 * H11 - H01 * H10,
    };
    const double det = (H00 * a[0] + H10 * a[1]) + H20 * a[2];
    if (!std::isfinite(det) || std::fabs(det) < 1e-18) return false;
    const double r = 1.0 / det;
    for (int i = 0; i < 9; ++i) G[i] = (a[i] * r) * two_pi;
    return true;
}

// Entered with the interpreter lock held; releases it around the frame loop (the singular-cell
// error leaves through the release guard, which takes the lock back).
template <class T>
pybind11::tuple ssf_shell_varcell_range(const pybind11::buffer_info& posA,
                                        const pybind11::buffer_info& posB,
                                        const pybind11::buffer_info& cell,
                                        const pybind11::buffer_info& k_int, bool same,
                                        double k_min, double k_max, double dk_shell,
                                        std::int64_t start, std::int64_t stop,
                                        std::int32_t nbins) {
    namespace py = pybind11;
    const std::int64_t n_frames = posA.shape[0], NA = posA.shape[1], NB = posB.shape[1];
    if (NA <= 0 || NB <= 0) throw std::runtime_error("NA/NB must be positive.");
    if (nbins <= 0) throw std::runtime_error("nbins must be >= 1.");
    // Written so that a NaN fails as well.
    if (!(dk_shell > 0.0)) throw std::runtime_error("dk_shell must be > 0.");
    if (!(k_max > 0.0) || !(k_min >= 0.0) || !(k_min < k_max))
        throw std::runtime_error("Invalid k_min/k_max.");
    start = std::max<std::int64_t>(start, 0);
    stop = std::min(stop, n_frames);
    if (start >= stop) throw std::runtime_error("Invalid frame range.");

    auto sum = corvane::make_zeroed_array<double>({nbins});
    auto counts = corvane::make_zeroed_array<std::int64_t>({nbins});

    const sample_setup su = make_sample_setup(posA.ptr, posB.ptr, NA, NB, same);
    const double lo = k_min + 1e-12, hi = k_max + 1e-12;
    const double lo2 = lo * lo, hi2 = hi * hi;
    const double inv_dk = 1.0 / dk_shell;
    const double nbins_d = static_cast<double>(nbins);
    const auto kappa = scaled_triples(k_int);
    std::vector<std::array<double, 3>> nu(kappa.size());
    const auto* kbase = static_cast<const unsigned char*>(k_int.ptr);
    for (std::size_t r = 0; r < nu.size(); ++r)
        for (std::size_t c = 0; c < 3; ++c)
            nu[r][c] = static_cast<double>(corvane::load_unaligned<std::int32_t>(kbase, 3 * r + c));

    const auto* cbase = static_cast<const unsigned char*>(cell.ptr);
    double* out = sum.mutable_data();
    std::int64_t* cnt = counts.mutable_data();
    std::vector<std::size_t> rows;
    std::vector<std::int32_t> shells;
    rows.reserve(nu.size());
    shells.reserve(nu.size());
    frame_scratch scratch(nu.size());
    std::vector<double> value(nu.size());
    {
        py::gil_scoped_release release;
        for (std::int64_t t = start; t < stop; ++t) {
            double H[9], G[9];
            for (std::size_t i = 0; i < 9; ++i)
                H[i] = corvane::load_unaligned<double>(cbase, static_cast<std::size_t>(t) * 9 + i);
            if (!finite_scaled_inverse(H, G))
                throw std::runtime_error("Singular cell encountered in variable-cell SSF.");
            rows.clear();
            shells.clear();
            for (std::size_t r = 0; r < nu.size(); ++r) {
                const double n0 = nu[r][0], n1 = nu[r][1], n2 = nu[r][2];
                const double kx = (G[0] * n0 + G[1] * n1) + G[2] * n2;
                const double ky = (G[3] * n0 + G[4] * n1) + G[5] * n2;
                const double kz = (G[6] * n0 + G[7] * n1) + G[8] * n2;
                const double k2 = (kx * kx + ky * ky) + kz * kz;
                if (!(lo2 < k2 && k2 <= hi2)) continue;  // a NaN |k|^2 is dropped
                // Compared in double before any integer conversion: a NaN or huge product is
                // outside the shells.
                const double x = std::sqrt(k2) * inv_dk;
                if (!(x >= 0.0 && x < nbins_d)) continue;
                rows.push_back(r);
                shells.push_back(static_cast<std::int32_t>(x));
            }
            // The selected rows are evaluated together; their samples are added in row order.
            sample_values<T>(su, t, kappa, rows.data(), rows.size(), scratch, value.data());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                out[shells[i]] = value[i] + out[shells[i]];
                cnt[shells[i]] += 1;
            }
        }
    }
    return py::make_tuple(sum, counts);
}

}  // namespace wavestat
