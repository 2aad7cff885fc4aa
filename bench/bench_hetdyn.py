"""Benchmark of hetdyn: chi4, g4 and s4 thread scaling and cost growth with atoms and frames.

Plain script: python bench/bench_hetdyn.py [--quick] [--atoms N] [--frames T] [--repeat R]
A liquid-like system at number density 0.8 (a jittered lattice of random walkers), 10 lags
spread over [1, T/5], the later frames cut into 8 rows for every thread count (results are
the same for every thread count; g4 and static-cell s4 serve all lags of an origin frame in a
row from one pair search or one set of phases, so longer rows reuse more). Throughputs per second, in total and per thread:
  chi4  mobility tests   (frame pairs x atoms)
  g4    binned pairs     (ordered atom pairs within r_max = 4, summed over frame pairs)
  s4    phases           (frame pairs x atoms x vectors, 200 vectors; static and per-frame cell)
and the speed-up over one thread. Last, the peak memory of g4 with one row per later frame against
4 rows (T = 2000, 50 lags, 1000 bins; bench/peak_memory.py); --memory prints only that table.
"""
import argparse
import hashlib
import os
import threading
import time

# NumPy's BLAS threads would spin beside the kernels' own threads after a linear-algebra call.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import hetdyn  # noqa: E402
import peak_memory  # noqa: E402

DENSITY = 0.8


def system(T, N, seed=0):
    rng = np.random.default_rng(seed)
    L = (N / DENSITY) ** (1.0 / 3.0)
    m = int(np.ceil(N ** (1.0 / 3.0)))
    grid = np.stack(np.meshgrid(*[np.arange(m)] * 3, indexing="ij"), -1).reshape(-1, 3)[:N]
    start = (grid + 0.5 + rng.uniform(-0.2, 0.2, grid.shape)) * (L / m)
    pos_unwrap = start[None] + np.cumsum(rng.normal(scale=0.08, size=(T, N, 3)), axis=0)
    cell = np.tile(np.eye(3) * L, (T, 1, 1))
    cell[:, 1, 0] = 0.05 * L                     # a slightly sheared cell
    pos = np.einsum("tnj,tjk->tnk", pos_unwrap, np.linalg.inv(cell))
    return pos, pos_unwrap, cell


def lag_list(T):
    return np.unique(np.geomspace(1, max(T // 5, 1), 10).round()).astype(np.int32)


def wave_vectors(n=200, seed=1):
    rng = np.random.default_rng(seed)
    q = rng.integers(-6, 7, size=(4 * n, 3))
    q = q[(q * q).sum(1) > 0][:n].astype(np.int32)
    return q, np.minimum(np.sqrt((q * q).sum(1)).astype(np.int32), 9)


def rows_for(T, n_rows=8):
    edges = np.linspace(0, T, n_rows + 1).astype(np.int32)
    return np.stack([edges[:-1], edges[1:]], 1)


def best_of(repeat, fn):
    best, out = np.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def kernels(pos, pos_unwrap, cell, a=0.5):
    T, N, _ = pos.shape
    lags, rows = lag_list(T), rows_for(T)
    q_int, shell_id = wave_vectors()
    # g4's cutoff: 4, or below half the thinnest plane spacing of a small system's cells
    spacing = 1.0 / np.linalg.norm(np.linalg.inv(cell), axis=1).max()
    r_g4 = min(4.0, 0.49 * spacing)
    nb_g4 = max(1, int(r_g4 / 0.05))
    return {
        "chi4": (lambda W: hetdyn.chi4(pos_unwrap, a, lags, W, rows),
                 lambda out: float(out[2].sum()) * N, "tests/s"),
        "g4": (lambda W: hetdyn.g4(pos, pos_unwrap, cell, a, r_g4, 0.05, nb_g4, lags, W, rows),
               lambda out: float(out[2].sum()), "pairs/s"),
        "s4 static": (lambda W: hetdyn.s4(pos, pos_unwrap, cell, q_int, shell_id, 0.0, 10.0, 0.5,
                                          20, a, lags, W, rows, True),
                      lambda out: float(out[1].sum()) * N, "phases/s"),
        "s4 varcell": (lambda W: hetdyn.s4(pos, pos_unwrap, cell, q_int, None, 0.0, 10.0, 0.5,
                                           20, a, lags, W, rows, False),
                       lambda out: float(out[1].sum()) * N, "phases/s"),
    }


def ceiling(W, mb=64):
    """Speed-up of W threads over one on a CPU-bound job outside this package (SHA-256 of a
    buffer, which releases the interpreter lock): what the machine offers right now."""
    data = os.urandom(mb << 20)

    def run(n):
        ts = [threading.Thread(target=hashlib.sha256, args=(data,)) for _ in range(n)]
        t = time.perf_counter()
        for x in ts:
            x.start()
        for x in ts:
            x.join()
        return time.perf_counter() - t

    one = min(run(1) for _ in range(3))
    return W * one / min(run(W) for _ in range(3))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=4000)
    ap.add_argument("--frames", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated kernels (chi4,g4,s4 static,...)")
    ap.add_argument("--quick", action="store_true", help="a short run (1000 atoms, 60 frames)")
    ap.add_argument("--memory", action="store_true", help="only the peak-memory table")
    args = ap.parse_args()
    if args.memory:
        peak_memory.table(["g4"])
        return
    if args.quick:
        args.atoms, args.frames = 1000, 60
    cores = os.cpu_count() or 1
    pos, pu, cell = system(args.frames, args.atoms)
    print(f"hetdyn, N={args.atoms} atoms, T={args.frames} frames, "
          f"lags {[int(x) for x in lag_list(args.frames)]}, 8 rows, best of {args.repeat}, float64, "
          f"load {os.getloadavg()[0]:.1f} on {cores} cores")
    print("machine ceiling (SHA-256 in W threads): " +
          ", ".join(f"W={W}: {ceiling(W):.2f}" for W in sorted({2, 4, cores})))
    print(f"{'kernel':>10} {'threads':>7} {'time s':>8} {'per s':>10} {'per s/thr':>10} {'speed-up':>8}")
    only = [k.strip() for k in args.only.split(",") if k.strip()]
    ks = kernels(pos, pu, cell)
    for name, (run, amount, unit) in ks.items():
        if only and name not in only:
            continue
        base = None
        for W in sorted({1, 2, 4, cores}):
            t, out = best_of(args.repeat, lambda: run(W))
            base = base or t
            n = amount(out)
            print(f"{name:>10} {W:>7} {t:>8.3f} {n / t:>10.3e} {n / t / W:>10.3e} {base / t:>8.2f}  {unit}")
    print()
    print(f"cost growth, one thread, one run each (load {os.getloadavg()[0]:.1f})")
    print(f"{'kernel':>10} {'N':>6} {'T':>5} {'time s':>8} {'per s':>10}")
    for N, T in ((args.atoms // 4, args.frames // 4), (args.atoms, args.frames // 4),
                 (args.atoms // 4, args.frames)):
        p, u, c = system(T, N, seed=2)
        for name, (run, amount, unit) in kernels(p, u, c).items():
            if only and name not in only:
                continue
            t, out = best_of(1, lambda: run(1))
            print(f"{name:>10} {N:>6} {T:>5} {t:>8.3f} {amount(out) / t:>10.3e}  {unit}")
    print()
    peak_memory.table(["g4"])


if __name__ == "__main__":
    main()
