"""A small synthetic trajectory run through the corvane kernels.

Random walkers in a cubic box; each section prints a short table of one module's results.
"""
import numpy as np

import groupdisp
import hetdyn
import pairstat
import pairtime
import segdisp
import wavestat
import wavetime

rng = np.random.default_rng(42)
T, N, L = 200, 500, 20.0
# unwrapped Cartesian positions of random walkers in a cubic box of side L
pos = (rng.uniform(0.0, L, size=(1, N, 3))
       + rng.normal(scale=0.2, size=(T, N, 3)).cumsum(axis=0))

# groupdisp: collective MSD tensor of all atoms, from positions and from their per-frame sum
cmsd = groupdisp.cmsd_tensor(pos, 0, 50)
cmsd_sum = groupdisp.cmsd_tensor_sumpos(pos.sum(axis=1), N, 4)
print("groupdisp: collective MSD trace per lag (ideal 3 * 0.2^2 * lag for free walkers;"
      " one short trajectory scatters around it)")
print(f"{'lag':>5} {'trace':>10} {'from sums':>10} {'ideal':>10}")
for lag in (1, 2, 5, 10, 20, 40):
    print(f"{lag:>5} {np.trace(cmsd[lag]):>10.4f} {np.trace(cmsd_sum[lag]):>10.4f} "
          f"{3 * 0.04 * lag:>10.4f}")

# segdisp: MSD tensor per lag and block of time origins, and the collective tensor
lags = np.array([1, 5, 20, 50], dtype=np.int64)
origin_count = T - int(lags.max())                            # origins every lag can use
edges = np.linspace(0, origin_count, 5).astype(np.int64)      # 4 blocks of time origins
msd_b = segdisp.msd_block_tensor(pos, lags, edges)            # (n_lag, n_block, 3, 3)
cmsd_b = segdisp.cmsd_block_tensor_sumpos(pos.sum(axis=1), N, lags, edges)
print()
print("segdisp: trace of the MSD tensor per block of origins, and of the cMSD tensor (block mean)")
print(" lag" + "".join(f"   block {b}" for b in range(len(edges) - 1)) + "      cMSD")
for k, lag in enumerate(lags):
    tr = np.trace(msd_b[k], axis1=1, axis2=2)
    print(f"{lag:4d}" + "".join(f"{v:10.4f}" for v in tr)
          + f"{np.trace(cmsd_b[k].mean(axis=0)):10.4f}")

# pairtime: self van Hove function G_s(r, lag) of the unwrapped positions (mode 1 = full 3-D)
cell = np.tile(L * np.eye(3), (T, 1, 1))
lags = np.array([1, 5, 20], dtype=np.int32)
lag_rows = np.array([[k, k + 1] for k in range(len(lags))], dtype=np.int32)  # one lag per task
dr, nbins = 0.25, 8
G, n_origins = pairtime.vhf_self(pos, cell, r_max=nbins * dr, dr=dr, nbins=nbins, mode_int=1,
                                 n_threads=4, lags=lags, lag_idx_slices=lag_rows,
                                 cell_static=True)
r = (np.arange(nbins) + 0.5) * dr
print()
print("pairtime: self van Hove G_s(r, lag), measured vs Gaussian for free walkers")
print(f"{'r':>5} " + " ".join(f"{'lag ' + str(lag):>9} {'gauss':>7}" for lag in lags))
for b in range(nbins):
    row = []
    for k, lag in enumerate(lags):
        s2 = 0.04 * lag  # per-component variance of the displacement
        gauss = np.exp(-r[b] ** 2 / (2 * s2)) / (2 * np.pi * s2) ** 1.5
        row.append(f"{G[k, b]:>9.4f} {gauss:>7.4f}")
    print(f"{r[b]:>5.2f} " + " ".join(row))

# pairtime: distinct van Hove function G_d(r, lag) of the walkers with themselves, from
# fractional positions, minimum-image distances in the later frame's cell
frac = np.mod(pos / L, 1.0)
pbc = np.ones((T, 3), dtype=bool)
vol = np.full(T, L ** 3)
t1_rows = np.array([[0, 50], [50, 100], [100, 150], [150, 200]], dtype=np.int32)
lags_d = np.array([0, 5, 20], dtype=np.int32)
dr, nbins = 1.0, 8
G_d, norm_sum, n_origins = pairtime.vhf_distinct(
    frac, frac, cell, pbc, vol, periodic_all=True, cell_static=True, same=True,
    r_max=nbins * dr, dr=dr, nbins=nbins, mode_int=1, n_threads=4, lags=lags_d, t1_slices=t1_rows)
r = (np.arange(nbins) + 0.5) * dr
print()
print("pairtime: distinct van Hove G_d(r, lag) of the random walkers (uncorrelated: close to 1)")
print(f"{'r':>5} " + " ".join(f"{'lag ' + str(lag):>8}" for lag in lags_d))
for b in range(1, nbins):
    print(f"{r[b]:>5.2f} " + " ".join(f"{G_d[k, b]:>8.4f}" for k in range(len(lags_d))))

# wavestat: S(q) from every integer wave vector 0 < |n| <= 6, shell b holding |n| rounded to b
g = np.arange(-6, 7)
n = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
n2 = (n * n).sum(1)
k_int = np.ascontiguousarray(n[(n2 > 0) & (n2 <= 36)], dtype=np.int32)
shell_id = np.rint(np.sqrt((k_int ** 2).sum(1))).astype(np.int32)
s_sum, counts = wavestat.ssf_shell_static(frac, frac, k_int, shell_id, same=True,
                                          start=0, stop=len(frac), nbins=7, n_threads=4)
print()
print("wavestat: S(q) of the random walkers (uncorrelated: S close to 1)")
print("      q  samples     S(q)")
for b in np.nonzero(counts)[0]:
    print(f"{2 * np.pi * b / L:7.3f} {counts[b]:8d} {s_sum[b] / counts[b]:8.4f}")

# pairstat: g(r) of the walkers with themselves, 3-D minimum-image distances
dr, nbins = 0.5, 20                                   # cutoff nbins * dr = L / 2
counts, denom = pairstat.rdf(frac, frac, cell, pbc, vol, periodic_all=True, cell_static=True,
                             same=True, start=0, stop=T, r_max=nbins * dr, dr=dr, nbins=nbins,
                             mode_int=1, skin=0.3, n_threads=4)
g = counts / denom
r = (np.arange(nbins) + 0.5) * dr
print()
print("pairstat: g(r) of the random walkers (uncorrelated: g close to 1)")
print("    r    g(r)")
for i in range(0, nbins, 3):
    print(f"{r[i]:5.2f}  {g[i]:6.3f}")

# hetdyn: four-point susceptibility chi4(t) of the mobile fraction (mobile: moved at least a)
lags = np.array([1, 2, 5, 10, 20, 50, 100], dtype=np.int32)
rows = np.array([[t, t + 50] for t in range(0, T, 50)], dtype=np.int32)  # later frames per task
a = 1.0
chi4, Q_mean, n_origins = hetdyn.chi4(pos, a, lags, n_threads=4, t1_slices=rows)
print()
print(f"hetdyn: chi4(t) of the random walkers, mobile when displaced by at least a = {a}")
print(f"{'lag':>5} {'pairs':>6} {'<Q>':>8} {'chi4':>8}")
for k, lag in enumerate(lags):
    print(f"{lag:>5} {n_origins[k]:>6} {Q_mean[k]:>8.4f} {chi4[k]:>8.4f}")

# wavetime: self intermediate scattering function F_s(q, t) and the full F(q, t) = F_d + F_s
# on the wave vectors along the cell axes, shell b holding |n| = b + 1 (|q| = 2 pi |n| / L)
axes = np.vstack([m * np.eye(3, dtype=np.int32) * s for m in (1, 2, 3) for s in (1, -1)])
q_int = np.ascontiguousarray(axes, dtype=np.int32)
shell_id = (np.abs(q_int).sum(axis=1) - 1).astype(np.int32)
lags = np.array([0, 1, 2, 5, 10, 20, 50], dtype=np.int32)
t1_rows = np.array([[0, 100], [100, T]], dtype=np.int32)    # later frames, one task each
Fs, counts, n_origins = wavetime.isf_self(pos, cell, q_int, shell_id, 0.0, 1.0, 1.0, 3, lags,
                                          n_threads=4, t1_slices=t1_rows, cell_static=True)
Fd, _, _ = wavetime.isf_distinct(frac, frac, pos, cell, q_int, shell_id, 0.0, 1.0, 1.0, 3,
                                 same=True, lags=lags, n_threads=4, t1_slices=t1_rows,
                                 cell_static=True)
F = Fd + Fs
# F(q, 0) is S(q) on these same vectors: wavestat on them gives the lag-0 row of F
s_axes, n_axes = wavestat.ssf_shell_static(frac, frac, q_int, shell_id, same=True, start=0,
                                           stop=T, nbins=3, n_threads=4)
S_axes = s_axes / n_axes
print()
print("wavetime: F_s(q, t), Gaussian exp(-q^2 0.04 t / 2) for free walkers,"
      " and F(q, t) = F_d + F_s")
print("F(q, 0) is S(q) on these 6 vectors per shell (wavestat on them: "
      + ", ".join(f"{v:.3f}" for v in S_axes) + "); the S(q) table")
print("above averages every vector with |n| rounded to its shell (18 in the first), so it differs")
print(f"{'lag':>5} " + " ".join(f"{'Fs q=%.2f' % (2 * np.pi * (b + 1) / L):>10} {'gauss':>6} {'F':>7}"
                                for b in range(3)))
for k, lag in enumerate(lags):
    row = []
    for b in range(3):
        q2 = (2 * np.pi * (b + 1) / L) ** 2
        row.append(f"{Fs[k, b]:>10.4f} {np.exp(-q2 * 0.04 * lag / 2):>6.4f} {F[k, b]:>7.3f}")
    print(f"{lag:>5} " + " ".join(row))
