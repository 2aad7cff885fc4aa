"""Slow, obviously-correct NumPy reference for pairstat.rdf (small systems only)."""
import math

import numpy as np

from brute_chunks import split_frame_range

MODE_AXES = {1: (0, 1, 2), 2: (0, 1), 3: (0, 2), 4: (1, 2), 5: (0,), 6: (1,), 7: (2,)}


def shell_volumes(nbins, dr, ndim):
    lo = np.arange(nbins) * dr
    hi = (np.arange(nbins) + 1) * dr
    if ndim == 3:
        return 4.0 / 3.0 * math.pi * (hi**3 - lo**3)
    if ndim == 2:
        return math.pi * (hi**2 - lo**2)
    return np.full(nbins, 2.0 * dr)


def measure(cell, vol, axes):
    if len(axes) == 3:
        return vol
    if len(axes) == 2:
        return float(np.linalg.norm(np.cross(cell[axes[0]], cell[axes[1]])))
    return float(np.linalg.norm(cell[axes[0]]))


def usable(m, partners):
    """A measure gives a density when it is positive and finite and partners / m is finite."""
    return 0 < m < math.inf and partners / m < math.inf


def min_image_distances(sa, sb, rows, periodic, shifts):
    """All-pairs nearest-image distances by explicit images: sa (NA, d), sb (NB, d) fractional
    coordinates along the mode rows (d, 3); shifts -shifts..shifts on periodic axes."""
    d = rows.shape[0]
    ranges = [np.arange(-shifts, shifts + 1) if periodic[k] else np.array([0]) for k in range(d)]
    grid = np.stack(np.meshgrid(*ranges, indexing="ij"), axis=-1).reshape(-1, d)
    ds = sb[None, :, :] - sa[:, None, :]  # (NA, NB, d)
    u = ds[:, :, None, :] - grid[None, None, :, :]  # (NA, NB, S, d)
    r = u @ rows  # Cartesian
    return np.sqrt((r * r).sum(-1)).min(-1)


def rdf(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop, r_max, dr,
        nbins, mode_int, skin=0.0, n_threads=1, shifts=3):
    """Counts and denominators; with cell_static each chunk of the n_threads split measures
    its frames in the cell of its own first frame."""
    posA = np.asarray(posA)
    dtype = np.float32 if posA.dtype == np.float32 else np.float64
    posA = posA.astype(dtype).astype(np.float64)
    posB = np.asarray(posB).astype(dtype).astype(np.float64)
    cell = np.asarray(cell, dtype=np.float64)
    pbc = np.asarray(pbc, dtype=bool)
    vol = np.asarray(vol, dtype=np.float64)
    T = posA.shape[0]
    start, stop = max(start, 0), min(stop, T)
    axes = list(MODE_AXES[mode_int])
    ndim = len(axes)
    na, nb = posA.shape[1], posB.shape[1]
    r_eff = nbins * dr
    shell = shell_volumes(nbins, dr, ndim)
    counts = np.zeros(nbins)
    denom = np.zeros(nbins)
    partners = max(nb - (1 if same else 0), 0)
    first = {}
    for a, e in split_frame_range(start, stop, n_threads):
        for t in range(a, e):
            first[t] = a
    for t in range(start, stop):
        geo = first[t] if cell_static else t
        m = measure(cell[geo], vol[geo], axes)
        if not usable(m, partners):
            continue
        denom += shell * partners / m * na
        periodic = [True] * ndim if periodic_all else [bool(pbc[t, a]) for a in axes]
        sa, sb = posA[t][:, axes], posB[t][:, axes]
        # any integer image of a coordinate is the same point on a periodic axis
        with np.errstate(invalid="ignore"):
            sa = np.where(periodic, sa - np.floor(sa), sa)
            sb = np.where(periodic, sb - np.floor(sb), sb)
        dist = min_image_distances(sa, sb, cell[geo][axes], periodic, shifts)
        if same and na == nb:
            np.fill_diagonal(dist, np.inf)
        dist = dist[dist < r_eff]
        b = np.floor(dist / dr).astype(np.int64)
        b = b[(b >= 0) & (b < nbins)]
        counts += np.bincount(b, minlength=nbins)
    return counts, denom
