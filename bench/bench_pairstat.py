"""Benchmark of pairstat.rdf on an LJ-like liquid (density 0.8, jittered lattice, small moves).

Prints, per system size, mode, skin and thread count: wall time, frames per second, binned
pairs per second per thread, the share of frames whose neighbour list was reused (replayed in
NumPy with the same reuse rule) and the speed-up over one thread. Where freud-analysis is
installed its density.RDF runs on the same frames for comparison (mode xyz only).

Usage: python bench/bench_pairstat.py [--sizes 10000 100000] [--frames 100] [--threads 1 2 4 8]
"""
import argparse
import os
import time

import numpy as np

import pairstat

RHO = 0.8
CUTOFF = 4.0
DR = 0.02


def liquid(n_atoms, frames, step, seed=0):
    """Jittered simple-cubic lattice at density RHO, then `frames` frames of Gaussian moves
    (`step` sigma per axis and frame). Returns fractional positions (T, N, 3) in [0, 1) and L."""
    rng = np.random.default_rng(seed)
    L = (n_atoms / RHO) ** (1 / 3)
    m = int(np.ceil(n_atoms ** (1 / 3)))
    grid = np.stack(np.meshgrid(*[np.arange(m)] * 3, indexing="ij"), -1).reshape(-1, 3)
    grid = grid[rng.permutation(len(grid))[:n_atoms]]
    x = (grid + 0.5 + rng.normal(scale=0.1, size=grid.shape)) * (L / m)
    out = np.empty((frames, n_atoms, 3))
    for t in range(frames):
        out[t] = (x / L) % 1.0
        x = x + rng.normal(scale=step, size=x.shape)
    return out, L


def reuse_share(pos, L, skin, n_chunks):
    """Share of frames that keep their list: every atom within skin/2 of its position at the
    chunk's last rebuild (static cubic cell, minimum image)."""
    if skin <= 0:
        return 0.0
    frames = pos.shape[0]
    base, rem = divmod(frames, n_chunks)
    reused, a = 0, 0
    for c in range(n_chunks):
        e = a + base + (1 if c < rem else 0)
        ref = pos[a]
        for t in range(a + 1, e):
            d = pos[t] - ref
            d -= np.round(d)
            if (np.einsum("ij,ij->i", d, d).max() * L * L) <= (skin / 2) ** 2:
                reused += 1
            else:
                ref = pos[t]
        a = e
    return reused / frames


def run_pairstat(pos, L, mode, skin, threads):
    T = pos.shape[0]
    cell = np.tile(L * np.eye(3), (T, 1, 1))
    pbc = np.ones((T, 3), bool)
    vol = np.full(T, L**3)
    nbins = int(round(CUTOFF / DR))
    t0 = time.perf_counter()
    counts, denom = pairstat.rdf(pos, pos, cell, pbc, vol, True, True, True, 0, T, CUTOFF, DR,
                                 nbins, mode, skin, threads)
    return time.perf_counter() - t0, counts.sum()


def run_freud(pos, L, threads):
    try:
        import freud
    except ImportError:
        return None
    freud.parallel.set_num_threads(threads)
    box = freud.box.Box.cube(L)
    rdf = freud.density.RDF(bins=int(round(CUTOFF / DR)), r_max=CUTOFF)
    t0 = time.perf_counter()
    for t in range(pos.shape[0]):
        rdf.compute(system=(box, (pos[t] - 0.5) * L), reset=False)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--threads", type=int, nargs="+",
                    default=sorted({1, 2, 4, os.cpu_count() or 1}))
    ap.add_argument("--step", type=float, default=0.01, help="move per axis and frame (sigma)")
    ap.add_argument("--no-freud", action="store_true")
    args = ap.parse_args()

    print(f"density {RHO}, cutoff {CUTOFF}, dr {DR}, frames {args.frames}, "
          f"step {args.step} sigma/frame, cores {os.cpu_count()}")
    hdr = (f"{'N':>7} {'mode':>4} {'skin':>4} {'thr':>3} {'time s':>8} {'frames/s':>9} "
           f"{'pairs/s/thr':>12} {'reused':>6} {'speedup':>7} {'freud s':>8} {'ratio':>6}")
    print(hdr)
    print("-" * len(hdr))
    for n in args.sizes:
        pos, L = liquid(n, args.frames, args.step)
        for mode in (1, 2):
            for skin in (0.0, 0.3):
                t1 = None
                for w in args.threads:
                    dt, pairs = run_pairstat(pos, L, mode, skin, w)
                    t1 = dt if t1 is None else t1
                    share = reuse_share(pos, L, skin, min(w, args.frames))
                    fr = ""
                    if mode == 1 and skin == 0.3 and not args.no_freud:
                        ft = run_freud(pos, L, w)
                        if ft is not None:
                            fr = f"{ft:8.3f} {dt / ft:6.2f}"
                    print(f"{n:>7} {mode:>4} {skin:>4} {w:>3} {dt:8.3f} {args.frames / dt:9.1f} "
                          f"{pairs / dt / w:12.3e} {share:6.0%} {t1 / dt:7.2f} {fr}", flush=True)


if __name__ == "__main__":
    main()
