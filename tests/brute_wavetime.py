"""Slow, obviously-correct NumPy references for the wavetime kernels.

Wave vectors are Cartesian, q = 2*pi*inv(H) @ n with H the later frame's cell (cell[0] in
static-cell mode), and every phase is q.r on Cartesian positions: r = s @ H for fractional
coordinates s of the frame they belong to (set A of the distinct function from its image inside
the cell, s wrapped into [0, 1)), unwrapped positions as they are. Density sums are
complex exponentials. A later frame whose cell is singular or not finite is skipped (variable
cell); in the distinct function so is a frame pair whose origin cell is.
"""
import numpy as np


def usable(H):
    return bool(np.isfinite(H).all()) and abs(np.linalg.det(H)) >= 1e-18


def select(H, q_int, shell_id, q_min, q_max, dq, nbins, cell_static):
    """Cartesian wave vectors (NQsel, 3) and their shells, or None for a skipped frame."""
    n = q_int.astype(np.float64)
    if cell_static:
        return 2 * np.pi * n @ np.linalg.inv(H).T, np.asarray(shell_id)
    if not usable(H):
        return None
    q = 2 * np.pi * n @ np.linalg.inv(H).T
    qn = np.linalg.norm(q, axis=1)
    shell = np.floor(qn / dq)
    keep = (qn > q_min) & (qn <= q_max) & (shell < nbins)
    return q[keep], shell[keep].astype(np.int64)


def _walk(T, lags, t1_slices):
    for s0, s1 in t1_slices:
        for t1 in range(max(s0, 0), min(s1, T)):
            for k, L in enumerate(lags):
                if L <= t1:
                    yield k, t1 - L, t1


def _finish(total, counts, NA):
    with np.errstate(invalid="ignore", divide="ignore"):
        F = np.where(counts > 0, total / (NA * np.maximum(counts, 1)), np.nan)
    return F


def isf_self(u, cell, q_int, shell_id, q_min, q_max, dq, nbins, lags, t1_slices, cell_static):
    u = np.asarray(u, dtype=np.float64)
    T, NA, _ = u.shape
    K = len(lags)
    total = np.zeros((K, nbins))
    counts = np.zeros((K, nbins), np.int64)
    n_origins = np.zeros(K, np.int64)
    for k, t0, t1 in _walk(T, lags, t1_slices):
        sel = select(cell[0] if cell_static else cell[t1], q_int, shell_id, q_min, q_max, dq,
                     nbins, cell_static)
        if sel is None:
            continue
        q, shells = sel
        n_origins[k] += 1
        np.add.at(counts[k], shells, 1)
        e = np.cos((u[t1] - u[t0]) @ q.T).sum(axis=0)
        np.add.at(total[k], shells, e)
    return _finish(total, counts, NA), counts, n_origins


def isf_distinct(a, b, u, cell, q_int, shell_id, q_min, q_max, dq, nbins, same, lags,
                 t1_slices, cell_static):
    a, b, u = (np.asarray(x, dtype=np.float64) for x in (a, b, u))
    T, NA, _ = a.shape
    K = len(lags)
    total = np.zeros((K, nbins))
    counts = np.zeros((K, nbins), np.int64)
    n_origins = np.zeros(K, np.int64)
    for k, t0, t1 in _walk(T, lags, t1_slices):
        H1 = cell[0] if cell_static else cell[t1]
        H0 = cell[0] if cell_static else cell[t0]
        sel = select(H1, q_int, shell_id, q_min, q_max, dq, nbins, cell_static)
        if sel is None or not (cell_static or usable(H0)):
            continue
        q, shells = sel
        n_origins[k] += 1
        np.add.at(counts[k], shells, 1)
        rho_a = np.exp(1j * ((a[t0] - np.floor(a[t0])) @ H0) @ q.T).sum(axis=0)
        rho_b = np.exp(1j * (b[t1] @ H1) @ q.T).sum(axis=0)
        c = (rho_a * np.conj(rho_b)).real
        if same:
            c = c - np.cos((u[t1] - u[t0]) @ q.T).sum(axis=0)
        np.add.at(total[k], shells, c)
    return _finish(total, counts, NA), counts, n_origins
