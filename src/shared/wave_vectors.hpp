// Wave vectors of integer triples in a frame's reciprocal basis, and the choice of the
// wave vectors (and their shells) that a frame uses.
#pragma once

#include "shared/cell_metrics.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace corvane {

constexpr double two_pi = 6.283185307179586;

// Gamma = 2π·Hinv, each entry scaled after the inverse is formed; column j is the
// reciprocal vector b_j.
inline void reciprocal_basis(const double* Hinv, double* gamma) {
    for (int i = 0; i < 9; ++i) gamma[i] = Hinv[i] * two_pi;
}

// q = Gamma·n for the integer triple n; returns |q|². The groupings are fixed because the shell
// boundaries depend on the rounding.
inline double wave_vector(const double* gamma, const std::int32_t* n, double* q) {
    const double n0 = n[0], n1 = n[1], n2 = n[2];
    for (int i = 0; i < 3; ++i)
        q[i] = (gamma[3 * i] * n0 + gamma[3 * i + 1] * n1) + gamma[3 * i + 2] * n2;
    return (q[0] * q[0] + q[1] * q[1]) + q[2] * q[2];
}

// The q_int rows a frame uses. In static-cell mode every row is used with its shell_id and
// `shells` stays empty (the caller reads shell_id itself).
struct shell_selection_t {
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> shells;
    std::vector<std::int64_t> shell_counts;  // nbins entries
};

// Variable-cell selection from the frame's cell H: keeps rows with
// (q_min + 1e-12)² < |q|² <= (q_max + 1e-12)² whose shell trunc(|q|·(1/dq_shell)) lies in
// [0, nbins). Writes the frame's inverse to Hinv and returns true, or returns false with an
// empty selection when the cell is singular or not finite (the caller skips the frame).
inline bool shell_selection_varcell(const double* H, const std::int32_t* q_int, std::int32_t NQ,
                                    std::int32_t nbins, double q_min, double q_max,
                                    double dq_shell, shell_selection_t& sel, double* Hinv) {
    const std::size_t nq = NQ > 0 ? static_cast<std::size_t>(NQ) : 0;
    sel.rows.clear();
    sel.shells.clear();
    // Reserved for every row once, so a worker that reuses its record allocates only once.
    sel.rows.reserve(nq);
    sel.shells.reserve(nq);
    sel.shell_counts.assign(nbins > 0 ? static_cast<std::size_t>(nbins) : 0, 0);
    if (!invert_usable_cell(H, Hinv)) return false;
    double gamma[9];
    reciprocal_basis(Hinv, gamma);
    const double lo = (q_min + 1e-12) * (q_min + 1e-12);
    const double hi = (q_max + 1e-12) * (q_max + 1e-12);
    const double inv_dq = 1.0 / dq_shell;
    for (std::size_t i = 0; i < nq; ++i) {
        double q[3];
        const double q2 = wave_vector(gamma, q_int + 3 * i, q);
        if (!(lo < q2 && q2 <= hi)) continue;
        const double x = std::sqrt(q2) * inv_dq;
        // Only a value that fits a 32-bit int is truncated; NaN and infinities fail the test.
        if (!(x > -2147483649.0 && x < 2147483648.0)) continue;
        const std::int32_t shell = static_cast<std::int32_t>(x);
        if (shell < 0 || shell >= nbins) continue;
        sel.rows.push_back(static_cast<std::int32_t>(i));
        sel.shells.push_back(shell);
        ++sel.shell_counts[static_cast<std::size_t>(shell)];
    }
    return true;
}

// Static-cell selection, built once per call: every row, with its shell_id in [0, nbins).
inline shell_selection_t shell_selection_static(const std::int32_t* shell_id, std::int32_t NQ,
                                                std::int32_t nbins) {
    shell_selection_t sel;
    sel.shell_counts.assign(nbins > 0 ? static_cast<std::size_t>(nbins) : 0, 0);
    const std::size_t nq = NQ > 0 ? static_cast<std::size_t>(NQ) : 0;
    sel.rows.reserve(nq);
    for (std::size_t i = 0; i < nq; ++i) {
        const std::int32_t s = shell_id[i];
        if (s < 0 || s >= nbins)
            throw std::invalid_argument("shell_id contains out-of-range values");
        sel.rows.push_back(static_cast<std::int32_t>(i));
        ++sel.shell_counts[static_cast<std::size_t>(s)];
    }
    return sel;
}

}  // namespace corvane
