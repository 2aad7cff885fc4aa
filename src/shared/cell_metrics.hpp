// Real-space cell geometry shared by the two-time kernels: Gram metrics of one, two or three
// cell rows (with the inverse Gram matrix and reciprocal plane spacings) and the cofactor
// inverse of a 3x3 matrix. A cell H is 9 doubles, row-major, row i = cell vector i. (pairstat
// keeps its own strict_metric3/2/1, which refuse a NaN determinant and round the spacings
// otherwise; it shares row_dot.)
#pragma once

#include <cmath>
#include <stdexcept>

namespace corvane {

// Dot product of two cell rows, in a fixed grouping so that every caller rounds alike.
inline double row_dot(const double* u, const double* v) {
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
}

struct metric3_t {
    double gram[3][3];
    double gram_inv[3][3];
    double inv_height[3];  // reciprocal spacing of the lattice planes normal to each row's dual
};

struct metric2_t {
    double gram[2][2];
    double gram_inv[2][2];
    double inv_height[2];
};

struct metric1_t {
    double len2;
    double inv_len;
};

namespace detail {
// sqrt of a positive diagonal entry of the inverse Gram matrix; 0 otherwise (NaN included).
inline double height_from_inverse(double g) { return g > 0.0 ? std::sqrt(g) : 0.0; }
}  // namespace detail

// Gram metric of rows p0, p1, p2 of H. A determinant that is not positive is refused; a NaN
// determinant is let through and gives NaN inverse entries and zero heights.
inline metric3_t metric3(const double* H, int p0, int p1, int p2) {
    const double* a0 = H + 3 * p0;
    const double* a1 = H + 3 * p1;
    const double* a2 = H + 3 * p2;
    const double G00 = row_dot(a0, a0), G11 = row_dot(a1, a1), G22 = row_dot(a2, a2);
    const double G01 = row_dot(a0, a1), G02 = row_dot(a0, a2), G12 = row_dot(a1, a2);
    const double C00 = G11 * G22 - G12 * G12;
    const double M01 = G22 * G01 - G12 * G02;
    const double C02 = G12 * G01 - G11 * G02;
    const double det = (C00 * G00 - M01 * G01) + C02 * G02;
    if (det <= 0.0) throw std::runtime_error("metric3: non-positive determinant");
    const double r = 1.0 / det;
    metric3_t m;
    m.gram[0][0] = G00; m.gram[0][1] = G01; m.gram[0][2] = G02;
    m.gram[1][0] = G01; m.gram[1][1] = G11; m.gram[1][2] = G12;
    m.gram[2][0] = G02; m.gram[2][1] = G12; m.gram[2][2] = G22;
    m.gram_inv[0][0] = C00 * r;
    m.gram_inv[0][1] = m.gram_inv[1][0] = (G12 * G02 - G22 * G01) * r;
    m.gram_inv[0][2] = m.gram_inv[2][0] = C02 * r;
    m.gram_inv[1][1] = (G22 * G00 - G02 * G02) * r;
    m.gram_inv[1][2] = m.gram_inv[2][1] = (G02 * G01 - G12 * G00) * r;
    m.gram_inv[2][2] = (G11 * G00 - G01 * G01) * r;
    for (int a = 0; a < 3; ++a) m.inv_height[a] = detail::height_from_inverse(m.gram_inv[a][a]);
    return m;
}

// Gram metric of rows p0, p1 of H (the plane of a 2-D distance mode).
inline metric2_t metric2(const double* H, int p0, int p1) {
    const double* a0 = H + 3 * p0;
    const double* a1 = H + 3 * p1;
    const double G00 = row_dot(a0, a0), G01 = row_dot(a0, a1), G11 = row_dot(a1, a1);
    const double det = G11 * G00 - G01 * G01;
    if (det <= 0.0) throw std::runtime_error("metric2: non-positive determinant");
    const double r = 1.0 / det;
    metric2_t m;
    m.gram[0][0] = G00; m.gram[0][1] = G01;
    m.gram[1][0] = G01; m.gram[1][1] = G11;
    m.gram_inv[0][0] = G11 * r;
    m.gram_inv[0][1] = m.gram_inv[1][0] = (-G01) * r;
    m.gram_inv[1][1] = G00 * r;
    for (int a = 0; a < 2; ++a) m.inv_height[a] = detail::height_from_inverse(m.gram_inv[a][a]);
    return m;
}

// Squared length of row p0 of H and the reciprocal of its length (the line of a 1-D mode).
inline metric1_t metric1(const double* H, int p0) {
    const double* a0 = H + 3 * p0;
    metric1_t m;
    m.len2 = row_dot(a0, a0);
    if (m.len2 <= 0.0) throw std::runtime_error("metric1: non-positive length");
    m.inv_len = 1.0 / std::sqrt(m.len2);
    return m;
}

// Cofactor inverse of the row-major 3x3 matrix M into out, the determinant expanded along the
// first row. A matrix with |det| < 1e-18 is singular: false is returned and out is left
// untouched. A NaN determinant fails that comparison, so it counts as invertible and out is
// filled with NaN. (wavestat's finite_scaled_inverse expands along the first column and
// refuses a determinant that is not finite.)
inline bool invert3x3(const double* M, double* out) {
    const double m00 = M[0], m01 = M[1], m02 = M[2];
    const double m10 = M[3], m11 = M[4], m12 = M[5];
    const double m20 = M[6], m21 = M[7], m22 = M[8];
    const double C00 = m11 * m22 - m12 * m21;
    const double C01 = -(m10 * m22 - m12 * m20);
    const double C02 = m10 * m21 - m11 * m20;
    const double det = (m00 * C00 + m01 * C01) + m02 * C02;
    if (std::fabs(det) < 1e-18) return false;
    const double r = 1.0 / det;
    out[0] = C00 * r;
    out[3] = C01 * r;
    out[6] = C02 * r;
    out[1] = -(m01 * m22 - m02 * m21) * r;
    out[4] = (m00 * m22 - m02 * m20) * r;
    out[7] = -(m00 * m21 - m01 * m20) * r;
    out[2] = (m01 * m12 - m02 * m11) * r;
    out[5] = -(m00 * m12 - m02 * m10) * r;
    out[8] = (m00 * m11 - m01 * m10) * r;
    return true;
}

// Whether every entry of the cell H is finite. A NaN or infinite entry passes invert3x3 (its
// determinant is NaN or infinite) and the metrics, and makes the distances, wave vectors and
// carries measured with the cell NaN: the two-time kernels leave out each frame pair that uses
// such a cell, its origin and measure with its sums, as they do for a singular cell, so that
// sums and origins stay in step.
inline bool cell_is_finite(const double* H) {
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(H[i])) return false;
    return true;
}

// The inverse of a cell that a frame pair can use: true, with Hinv written, for a finite and
// invertible cell.
inline bool invert_usable_cell(const double* H, double* Hinv) {
    return cell_is_finite(H) && invert3x3(H, Hinv);
}

}  // namespace corvane
