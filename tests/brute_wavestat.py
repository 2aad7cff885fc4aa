"""Slow, obviously-correct NumPy references for the wavestat kernels.

Density sums are complex exponentials: in static-cell mode of 2*pi*n.s on the fractional
coordinates, in variable-cell mode of q.r with Cartesian r = s @ H and q = 2*pi*inv(H) @ n.
"""

import numpy as np


def _sample(rho_a, rho_b, na, nb):
    return (rho_a * np.conj(rho_b)).real / np.sqrt(na * nb)


def ssf_static(posA, posB, k_int, shell_id, same, start, stop, nbins):
    T = posA.shape[0]
    start, stop = max(start, 0), min(stop, T)
    posA = posA.astype(np.float64)
    posB = posA if same else posB.astype(np.float64)
    n = k_int.astype(np.float64)
    total = np.zeros(nbins)
    for t in range(start, stop):
        rho_a = np.exp(2j * np.pi * (posA[t] @ n.T)).sum(axis=0)
        rho_b = np.exp(2j * np.pi * (posB[t] @ n.T)).sum(axis=0)
        np.add.at(total, shell_id, _sample(rho_a, rho_b, posA.shape[1], posB.shape[1]))
    counts = np.bincount(shell_id, minlength=nbins).astype(np.int64) * (stop - start)
    return total, counts


def ssf_varcell(posA, posB, cell, k_int, k_min, k_max, dk, same, start, stop, nbins):
    """Also returns the smallest distance of any |q| from a window bound or shell edge, in
    units of |q| / dk, so a test can tell that its system decides no selection by rounding."""
    T = posA.shape[0]
    start, stop = max(start, 0), min(stop, T)
    posA = posA.astype(np.float64)
    posB = posA if same else posB.astype(np.float64)
    n = k_int.astype(np.float64)
    total = np.zeros(nbins)
    counts = np.zeros(nbins, dtype=np.int64)
    margin = np.inf
    for t in range(start, stop):
        H = cell[t]
        q = 2 * np.pi * (np.linalg.inv(H) @ n.T)  # (3, NK)
        qn = np.linalg.norm(q, axis=0)
        x = qn / dk
        nz = qn > 0  # n = 0 has |q| = 0 and is never inside the window
        if nz.any():
            margin = min(margin, np.abs(x[nz] - np.round(x[nz])).min(),
                         np.abs(qn[nz] - k_min).min() / dk, np.abs(qn[nz] - k_max).min() / dk)
        keep = (qn > k_min) & (qn <= k_max) & (np.floor(x) < nbins)
        ra, rb = posA[t] @ H, posB[t] @ H
        rho_a = np.exp(1j * (ra @ q[:, keep])).sum(axis=0)
        rho_b = np.exp(1j * (rb @ q[:, keep])).sum(axis=0)
        shells = np.floor(x[keep]).astype(np.int64)
        np.add.at(total, shells, _sample(rho_a, rho_b, posA.shape[1], posB.shape[1]))
        np.add.at(counts, shells, 1)
    return total, counts, margin
