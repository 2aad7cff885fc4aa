// Fractional coordinates between the bases of two frames: positions of an earlier frame in the
// later frame's cell, and unwrapped Cartesian displacements in the later frame's basis.
#pragma once

#include "shared/minimum_image.hpp"

#include <cstdint>

namespace corvane {

// M = H(t0)·Hinv(t1): a row s of fractional coordinates in the cell of t0 becomes s·M in the
// cell of t1 (the Cartesian point s·H(t0) re-expressed as r·Hinv(t1)).
inline void cell_transfer(const double* H0, const double* Hinv1, double* M) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            M[3 * i + j] = (H0[3 * i] * Hinv1[j] + H0[3 * i + 1] * Hinv1[3 + j]) +
                           H0[3 * i + 2] * Hinv1[6 + j];
}

// s' = s·M for one atom, its coordinates widened to double.
template <class T>
void transfer_row(const T* s, const double* M, double* out) {
    const double s0 = static_cast<double>(s[0]), s1 = static_cast<double>(s[1]),
                 s2 = static_cast<double>(s[2]);
    for (int j = 0; j < 3; ++j) out[j] = (s0 * M[j] + s1 * M[3 + j]) + s2 * M[6 + j];
}

// s' = s·M for one atom of the origin frame, each component on an axis that is periodic in that
// frame first wrapped into [0, 1): M is no integer matrix when the cell changes, so s and s + n
// (n integer) would be carried to places that are not images of each other in the later cell;
// wrapped, every periodic image of the atom lands where the one inside the origin cell does.
// Coordinates already in [0, 1) are carried bit for bit as by transfer_row; open axes keep
// theirs as given.
template <class T>
void transfer_row_wrapped(const T* s, const bool* periodic, const double* M, double* out) {
    double w[3];
    for (int c = 0; c < 3; ++c) {
        const double v = static_cast<double>(s[c]);
        w[c] = periodic[c] ? wrap_fractional(v) : v;
    }
    transfer_row(w, M, out);
}

// ds = Hinvᵀ·(u(t1) − u(t0)) for one atom from unwrapped Cartesian positions; Hinv is the
// inverse of the later frame's cell (of frame 0 when the cell is static).
template <class T>
void fractional_displacement(const T* u1, const T* u0, const double* Hinv, double* ds) {
    const double du0 = static_cast<double>(u1[0]) - static_cast<double>(u0[0]);
    const double du1 = static_cast<double>(u1[1]) - static_cast<double>(u0[1]);
    const double du2 = static_cast<double>(u1[2]) - static_cast<double>(u0[2]);
    for (int j = 0; j < 3; ++j) ds[j] = (Hinv[j] * du0 + Hinv[3 + j] * du1) + Hinv[6 + j] * du2;
}

}  // namespace corvane
