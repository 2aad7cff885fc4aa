"""Slow, obviously-correct NumPy references for the pairtime kernels.

A frame pair is left out (no origin, no density, no count) when a cell it uses has a NaN or
infinite entry: the geometry frame's cell in the self function (modes 2-7); in the distinct
function the later frame's mode rows, or with a variable cell the later and the origin frame's
whole cells. A singular geometry (self) or later (distinct, variable cell) cell is left out too.
"""
import math

import numpy as np

MODE_ROWS = {1: (0, 1, 2), 2: (0, 1), 3: (0, 2), 4: (1, 2), 5: (0,), 6: (1,), 7: (2,)}


def finite(H):
    return bool(np.isfinite(H).all())


def shell_volumes(ndim, dr, nbins):
    lo = np.arange(nbins) * dr
    hi = lo + dr
    if ndim == 3:
        return 4.0 / 3.0 * np.pi * (hi**3 - lo**3)
    if ndim == 2:
        return np.pi * (hi**2 - lo**2)
    return np.full(nbins, 2.0 * dr)


def vhf_self_counts(pos, cell, r_max, dr, nbins, mode, lags, lag_rows, cell_static):
    """Raw displacement counts (K, nbins) and origins (K,) of the self van Hove function.

    Modes 2-7 project the Cartesian displacement onto the plane or line of the mode's cell
    rows: the fractional displacement in the geometry frame's basis keeps only the mode's
    components, which are mapped back to Cartesian space and measured there.
    """
    pos = np.asarray(pos, dtype=np.float64)
    T, NA, _ = pos.shape
    K = len(lags)
    rows = MODE_ROWS[mode]
    covered = np.zeros(K, bool)
    for s0, s1 in lag_rows:
        covered[max(s0, 0):min(s1, K)] = True
    counts = np.zeros((K, nbins))
    n_origins = np.zeros(K)
    for k, L in enumerate(lags):
        if mode == 1:
            n_origins[k] = T - L
        if not covered[k]:
            continue
        for t0 in range(T - L):
            t1 = t0 + L
            du = pos[t1] - pos[t0]
            if mode == 1:
                d = np.sqrt((du**2).sum(axis=1))
            else:
                H = cell[0] if cell_static else cell[t1]
                if not finite(H) or abs(np.linalg.det(H)) < 1e-18:
                    continue
                n_origins[k] += 1
                ds = du @ np.linalg.inv(H)
                v = ds[:, list(rows)] @ H[list(rows)]
                d = np.sqrt((v**2).sum(axis=1))
            d = d[d < r_max]
            b = np.floor(d / dr).astype(np.int64)
            b = b[b < nbins]
            counts[k] += np.bincount(b, minlength=nbins)[:nbins]
    return counts, n_origins


def vhf_self(pos, cell, r_max, dr, nbins, mode, lags, lag_rows, cell_static):
    counts, n_origins = vhf_self_counts(pos, cell, r_max, dr, nbins, mode, lags, lag_rows,
                                        cell_static)
    NA = np.asarray(pos).shape[1]
    shell = shell_volumes(len(MODE_ROWS[mode]), dr, nbins)
    G = np.zeros_like(counts)
    for k in range(len(lags)):
        if n_origins[k] > 0:
            G[k] = counts[k] / (shell * n_origins[k] * NA)
    return G, n_origins


def wrap(s):
    return s - np.floor(s)


def mic_d2(ds, rows_H, periodic, shells):
    """Squared minimum-image distances of fractional differences ds (..., D) along the cell rows
    rows_H (D, 3), measured in Cartesian space over every integer shift |m_a| <= shells on the
    periodic axes (0 on open axes)."""
    ranges = [np.arange(-shells, shells + 1) if p else np.zeros(1) for p in periodic]
    shifts = np.stack(np.meshgrid(*ranges, indexing="ij"), -1).reshape(-1, len(periodic))
    if ds.ndim == 1:
        cart = (ds + shifts) @ rows_H
        return (cart * cart).sum(-1).min()
    best = np.full(ds.shape[:-1], np.inf)
    for m in shifts:
        cart = (ds + m) @ rows_H
        best = np.minimum(best, (cart * cart).sum(-1))
    return best


def wide_shells(rows_H, r_max):
    """A shift range that holds every minimum image within r_max: the largest reciprocal
    spacing times r_max, plus two."""
    G = rows_H @ rows_H.T
    inv_h = np.sqrt(np.diag(np.linalg.inv(G)))
    return int(np.ceil(inv_h.max() * r_max)) + 2


def measure(mode, H, vol_t):
    rows = MODE_ROWS[mode]
    if len(rows) == 3:
        return vol_t
    if len(rows) == 2:
        return np.linalg.norm(np.cross(H[rows[0]], H[rows[1]]))
    return np.linalg.norm(H[rows[0]])


def vhf_distinct_parts(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, r_max, dr,
                       nbins, mode, lags, t1_slices, normalize=True):
    """Raw pair counts (K, nbins), norm_sum (K,) and n_origins (K,) of the distinct van Hove
    function, over all pairs with explicit periodic images and Cartesian distances. With a
    variable cell, A atoms are carried from their image inside the origin cell. A normalised
    result leaves out a later frame whose measure gives no density: not a positive finite number,
    or so small that the density overflows; unnormalised, such a frame adds density 0."""
    posA = np.asarray(posA, np.float64)
    posB = np.asarray(posB, np.float64)
    T, NA, _ = posA.shape
    NB = posB.shape[1]
    rows = list(MODE_ROWS[mode])
    K = len(lags)
    counts = np.zeros((K, nbins))
    norm_sum = np.zeros(K)
    n_origins = np.zeros(K)
    for s0, s1 in t1_slices:
        for t1 in range(max(s0, 0), min(s1, T)):
            if t1 < lags[0]:
                continue
            H1 = cell[t1]
            if not finite(H1[rows]):
                continue
            if not cell_static and (not finite(H1) or abs(np.linalg.det(H1)) < 1e-18):
                continue
            per = [True] * len(rows) if periodic_all else [bool(pbc[t1][a]) for a in rows]
            meas = float(measure(mode, H1, vol[t1]))
            nb_eff = NB - 1 if same else NB
            usable = 0 < meas < math.inf and nb_eff / meas < math.inf
            if normalize and not usable:
                continue
            rho = nb_eff / meas if usable and nb_eff > 0 else 0.0
            B = posB[t1][:, rows].copy()
            B[:, per] = wrap(B[:, per])
            shells = wide_shells(H1[rows], r_max)
            for k, L in enumerate(lags):
                if L > t1:
                    break
                t0 = t1 - L
                if not cell_static and not finite(cell[t0]):
                    continue
                n_origins[k] += 1
                norm_sum[k] += NA * rho
                if cell_static:
                    A = posA[t0]
                else:
                    # the atom's image inside the origin cell (on the axes periodic at t0, every
                    # mode axis with periodic_all) carried into the basis of t1
                    per0 = np.asarray(pbc[t0], bool).copy()
                    if periodic_all:
                        per0[rows] = True
                    A = posA[t0].copy()
                    A[:, per0] = wrap(A[:, per0])
                    A = A @ (cell[t0] @ np.linalg.inv(H1))
                A = A[:, rows].copy()
                A[:, per] = wrap(A[:, per])
                d2 = mic_d2(B[None, :, :] - A[:, None, :], H1[rows], per, shells)
                if same:
                    np.fill_diagonal(d2, np.inf)
                d = np.sqrt(d2[d2 < r_max * r_max])
                b = np.floor(d / dr).astype(np.int64)
                counts[k] += np.bincount(b[b < nbins], minlength=nbins)
    return counts, norm_sum, n_origins


def vhf_distinct(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, r_max, dr, nbins,
                 mode, lags, t1_slices, normalize=True):
    counts, norm_sum, n_origins = vhf_distinct_parts(posA, posB, cell, pbc, vol, periodic_all,
                                                     cell_static, same, r_max, dr, nbins, mode,
                                                     lags, t1_slices, normalize)
    NA = np.asarray(posA).shape[1]
    shell = shell_volumes(len(MODE_ROWS[mode]), dr, nbins)
    G = np.zeros_like(counts)
    for k in range(len(lags)):
        X = norm_sum[k] if normalize else NA * n_origins[k]
        if X > 0:
            G[k] = counts[k] / (shell * X)
    return G, norm_sum, n_origins
