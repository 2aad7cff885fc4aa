"""Slow, obviously-correct NumPy references for the hetdyn kernels."""
import numpy as np


def frame_pairs(T, lags, rows):
    """Per lag index, the (t0, t1) pairs that the rows visit (a frame in two rows twice)."""
    pairs = [[] for _ in lags]
    for s0, s1 in rows:
        for t1 in range(max(s0, 0), min(s1, T)):
            for k, L in enumerate(lags):
                if L <= t1:
                    pairs[k].append((t1 - L, t1))
    return pairs


def weights(pos_unwrap, a, t0, t1):
    d = np.asarray(pos_unwrap[t1], np.float64) - np.asarray(pos_unwrap[t0], np.float64)
    return ((d * d).sum(axis=1) >= a * a).astype(np.float64)


def chi4(pos_unwrap, a, lags, rows):
    T, N, _ = pos_unwrap.shape
    out_chi, out_q, out_n = [], [], []
    for pairs in frame_pairs(T, lags, rows):
        Q = np.array([weights(pos_unwrap, a, t0, t1).mean() for t0, t1 in pairs])
        out_n.append(len(Q))
        out_q.append(Q.mean() if len(Q) else np.nan)
        out_chi.append(N * Q.var() if len(Q) else np.nan)
    return np.array(out_chi), np.array(out_q), np.array(out_n)


def mobility_mean(pos_unwrap, a, lags, rows):
    T = pos_unwrap.shape[0]
    return [np.mean([weights(pos_unwrap, a, t0, t1).mean() for t0, t1 in pairs]) if pairs else np.nan
            for pairs in frame_pairs(T, lags, rows)]


def selected_vectors(H, q_int, q_min, q_max, dq, nbins):
    """Variable-cell choice of wave vectors: Cartesian q = 2π·inv(H)·n, kept inside the window
    and below nbins shells; None for a cell that is singular or not finite."""
    if not np.isfinite(H).all() or abs(np.linalg.det(H)) < 1e-18:
        return None
    q = 2 * np.pi * q_int.astype(np.float64) @ np.linalg.inv(H).T
    qn = np.linalg.norm(q, axis=1)
    keep = (qn > q_min + 1e-12) & (qn <= q_max + 1e-12)
    shell = np.floor(qn / dq)
    keep &= shell < nbins
    return [(int(i), q[i], int(shell[i])) for i in np.nonzero(keep)[0]]


def s4(pos, pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq, nbins, a, lags, rows,
       cell_static):
    """S4 (K, nbins), counts, n_origins, w_mean from explicit complex exponentials of the
    mobility deviation at the origin frame (Cartesian q·r in variable-cell mode, r the atom's
    image inside the origin cell)."""
    pos = np.asarray(pos, np.float64)
    T, N, _ = pos.shape
    K = len(lags)
    mean = mobility_mean(pos_unwrap, a, lags, rows)
    S = np.zeros((K, nbins))
    counts = np.zeros((K, nbins), np.int64)
    n_origins = np.zeros(K, np.int64)
    for k, pairs in enumerate(frame_pairs(T, lags, rows)):
        for t0, t1 in pairs:
            dw = weights(pos_unwrap, a, t0, t1) - mean[k]
            if cell_static:
                vecs = [(i, None, shell_id[i]) for i in range(len(q_int))]
            else:
                vecs = selected_vectors(cell[t1], q_int, q_min, q_max, dq, nbins)
                if vecs is None or not np.isfinite(cell[t0]).all():
                    continue
            n_origins[k] += 1
            for i, q, b in vecs:
                if cell_static:
                    phase = 2 * np.pi * pos[t0] @ q_int[i]
                else:
                    # the atom's image inside the origin cell, in Cartesian space
                    phase = ((pos[t0] - np.floor(pos[t0])) @ cell[t0]) @ q
                rho = (dw * np.exp(1j * phase)).sum()
                S[k, b] += abs(rho) ** 2
                counts[k, b] += 1
    with np.errstate(invalid="ignore", divide="ignore"):
        S = np.where(counts > 0, S / (N * counts), np.nan)
    return S, counts, n_origins, np.array(mean)


def shells_3d(dr, nbins):
    lo = np.arange(nbins) * dr
    hi = lo + dr
    return 4.0 / 3.0 * np.pi * (hi ** 3 - lo ** 3)


def g4(pos, pos_unwrap, cell, a, r_max, dr, nbins, lags, rows, images=2):
    """All ordered pairs i != j at the origin frame, Cartesian minimum image over the explicit
    shifts [-images, images]^3 of the wrapped fractional positions."""
    pos = np.asarray(pos, np.float64)
    T, N, _ = pos.shape
    K = len(lags)
    mean = mobility_mean(pos_unwrap, a, lags, rows)
    WW = np.zeros((K, nbins))
    NORM = np.zeros((K, nbins))
    PAIRS = np.zeros((K, nbins), np.int64)
    n_origins = np.zeros(K, np.int64)
    g = np.arange(-images, images + 1)
    shifts = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
    shell = shells_3d(dr, nbins)
    for k, pairs in enumerate(frame_pairs(T, lags, rows)):
        for t0, t1 in pairs:
            n_origins[k] += 1
            dw = weights(pos_unwrap, a, t0, t1) - mean[k]
            H = cell[t0]
            NORM[k] += shell * N * (N - 1) / abs(np.linalg.det(H))
            s = pos[t0] - np.floor(pos[t0])
            ds = s[None, :, :] - s[:, None, :]                      # [i, j] = s_j - s_i
            cart = (ds[:, :, None, :] + shifts[None, None]) @ H      # every image
            d = np.sqrt((cart ** 2).sum(-1)).min(-1)
            np.fill_diagonal(d, np.inf)
            i, j = np.nonzero(d < r_max)
            b = np.floor(d[i, j] / dr).astype(np.int64)
            ok = b < nbins
            np.add.at(WW[k], b[ok], dw[i[ok]] * dw[j[ok]])
            np.add.at(PAIRS[k], b[ok], 1)
    w_mean = np.array(mean)
    return WW, NORM, PAIRS, n_origins, w_mean, (1 - w_mean) * w_mean
