"""Slow, obviously-correct NumPy references for the pairtime kernels."""
import numpy as np

MODE_ROWS = {1: (0, 1, 2), 2: (0, 1), 3: (0, 2), 4: (1, 2), 5: (0,), 6: (1,), 7: (2,)}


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
                if abs(np.linalg.det(H)) < 1e-18:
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
