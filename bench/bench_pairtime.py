"""Benchmark of pairtime: thread scaling and cost growth with atoms and frames.

Plain script: python bench/bench_pairtime.py [--which self|distinct|both] [--quick] [--repeat R]
              [--atoms N] [--frames T] [--lags K]            (vhf_self sizes)
              [--d-atoms N] [--d-frames T] [--d-repeat R] [--no-freud]    (vhf_distinct)

vhf_self: displacement evaluations per second (total and per thread) and the speed-up over one
thread, for distance modes 1 (xyz) and 2 (xy, per-frame cell), then the cost growth with N and T.

vhf_distinct: a liquid at density 0.8 (jittered simple-cubic lattice, small moves per frame),
cutoff 4, 10 lags, modes 1 and 2: binned pairs per second (total and per thread) and the
speed-up over one thread, then the cost growth with N and T. Where freud-analysis is installed,
its density.RDF runs on the same frames as lag 0 of vhf_distinct (the same pair histogram) and
the time ratio is printed. Each table line is the best of --repeat runs (vhf_self) or
--d-repeat runs (vhf_distinct, 2 by default), at most two in the cost-growth tables, which run
shorter trajectories: a quarter of the vhf_self frames and an eighth of the vhf_distinct
frames, and below. The machine's load average is printed with each table, since other work on
the machine skews the figures. The default run takes some ten minutes on 8 cores.

Last (with vhf_distinct), the peak memory of vhf_distinct with one row per later frame against
4 rows (T = 2000, 50 lags, 1000 bins; bench/peak_memory.py); --memory prints only that table.
"""
import argparse
import os
import time

import numpy as np

import pairtime
import peak_memory
from bench_pairstat import RHO, liquid  # the same liquid: jittered lattice, small moves

CUTOFF = 4.0
DR = 0.05
DISTINCT_LAGS = np.array([0, 1, 2, 4, 8, 16, 32, 64, 100, 150], dtype=np.int32)


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


# ---------------------------------------------------------------- vhf_self

def trajectory(T, N, seed=0):
    rng = np.random.default_rng(seed)
    pos = np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0)
    L = 20.0
    cell = np.tile(np.diag([L, L, L]), (T, 1, 1))
    cell[:, 1, 0] = 2.0  # a sheared cell, so the projected modes do real work
    return pos, cell


def lag_list(T, K):
    # K distinct lags spread over [0, T/2] (fewer when T is short)
    return np.unique(np.linspace(0, max(T // 2, 1), K).astype(np.int32))


def run(pos, cell, mode, lags, n_threads, repeat):
    rows = np.stack([np.arange(len(lags)), np.arange(1, len(lags) + 1)], axis=1).astype(np.int32)
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        pairtime.vhf_self(pos, cell, 5.0, 0.05, 100, mode, n_threads, lags, rows, False)
        best = min(best, time.perf_counter() - t)
    T, N, _ = pos.shape
    displacements = float(sum(T - int(L) for L in lags)) * N
    return best, displacements


def bench_self(args, cores):
    pos, cell = trajectory(args.frames, args.atoms)
    lags = lag_list(args.frames, args.lags)
    print(f"vhf_self, N={args.atoms} atoms, T={args.frames} frames, K={len(lags)} lags, "
          f"best of {args.repeat}, float64, {load()}")
    print(f"{'mode':>4} {'threads':>7} {'time s':>8} {'disp/s':>10} {'disp/s/thr':>11} {'speed-up':>8}")
    for mode in (1, 2):
        base = None
        for W in sorted({1, 2, 4, cores}):
            t, d = run(pos, cell, mode, lags, W, args.repeat)
            base = base or t
            print(f"{mode:>4} {W:>7} {t:>8.3f} {d / t:>10.3e} {d / t / W:>11.3e} {base / t:>8.2f}")
    # The growth table runs shorter trajectories (a quarter of the frames and below) with at
    # most two repeats, so that the whole default run stays within minutes.
    repeat = min(args.repeat, 2)
    T4 = max(args.frames // 4, 2)
    print()
    print(f"cost growth, mode 1, one thread, best of {repeat}")
    print(f"{'N':>6} {'T':>6} {'time s':>8} {'disp/s':>10}")
    for N, T in ((args.atoms // 4, T4), (args.atoms, T4), (args.atoms, max(T4 // 4, 2)),
                 (args.atoms * 2, max(T4 // 2, 2))):
        p, c = trajectory(T, N, seed=1)
        t, d = run(p, c, 1, lag_list(T, args.lags), 1, repeat)
        print(f"{N:>6} {T:>6} {t:>8.3f} {d / t:>10.3e}")
    pos32 = pos.astype(np.float32)
    t, d = run(pos32, cell, 1, lags, 1, args.repeat)
    print(f"\nfloat32 input, mode 1, one thread: {d / t:.3e} disp/s")


# ---------------------------------------------------------------- vhf_distinct

def run_distinct(frac, L, mode, lags, n_threads, repeat):
    """Best time of vhf_distinct on a static cubic box and the number of binned pairs."""
    T, N, _ = frac.shape
    cell = np.tile(L * np.eye(3), (T, 1, 1))
    pbc = np.ones((T, 3), bool)
    vol = np.full(T, L**3)
    nbins = int(round(CUTOFF / DR))
    # many rows of later frames, so that every worker gets an even share
    edges = np.linspace(0, T, 65).astype(np.int32)
    rows = np.stack([edges[:-1], edges[1:]], axis=1)
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        G, norm_sum, n_origins = pairtime.vhf_distinct(
            frac, frac, cell, pbc, vol, True, True, True, CUTOFF, DR, nbins, mode, n_threads,
            lags, rows, normalize=False)
        best = min(best, time.perf_counter() - t)
    ndim = 3 if mode == 1 else 2
    lo = np.arange(nbins) * DR
    hi = lo + DR
    shell = 4.1887902047863905 * (hi**3 - lo**3) if ndim == 3 else np.pi * (hi**2 - lo**2)
    pairs = float(np.rint(G * shell * (N * n_origins)[:, None]).sum())
    return best, pairs


def run_freud(frac, L, n_threads, repeat):
    """Best time of freud's RDF over every frame (the lag-0 pair histogram), or None."""
    try:
        import freud
    except ImportError:
        return None
    freud.parallel.set_num_threads(n_threads)
    box = freud.box.Box.cube(L)
    points = np.ascontiguousarray((frac - 0.5) * L, dtype=np.float32)
    best = np.inf
    for _ in range(repeat):
        rdf = freud.density.RDF(bins=int(round(CUTOFF / DR)), r_max=CUTOFF)
        t = time.perf_counter()
        for p in points:
            rdf.compute((box, p), reset=False)
        best = min(best, time.perf_counter() - t)
    return best


def ceiling(frac, L, mode, lags, W):
    """The machine's own ceiling for W threads: W independent one-thread runs in W processes at
    once; returns the speed-up they reach together (W times one run's time over their wall time).
    The runs take the first quarter of the frames: the ratio needs no longer trajectory."""
    import multiprocessing as mp
    T = max(frac.shape[0] // 4, 2)
    frac = frac[:T]
    lags = lags[lags < T]
    one, _ = run_distinct(frac, L, mode, lags, 1, 1)
    with mp.get_context("fork").Pool(W) as pool:
        pool.map(abs, range(W))  # workers started before the clock
        t = time.perf_counter()
        pool.starmap(run_distinct, [(frac, L, mode, lags, 1, 1)] * W)
        wall = time.perf_counter() - t
    return W * one / wall


def bench_distinct(args, cores):
    frac, L = liquid(args.d_atoms, args.d_frames, step=0.05)
    lags = DISTINCT_LAGS[DISTINCT_LAGS < args.d_frames]
    threads = sorted({1, 2, 4, cores})
    print(f"vhf_distinct, liquid at density {RHO}, N={args.d_atoms} atoms (box {L:.2f}), "
          f"T={args.d_frames} frames, K={len(lags)} lags, cutoff {CUTOFF}, dr {DR}, same set, "
          f"best of {args.d_repeat}, float64, {load()}")
    print("ceiling: the speed-up of as many independent one-thread runs in separate processes")
    print(f"{'mode':>4} {'threads':>7} {'time s':>8} {'pairs/s':>10} {'pairs/s/thr':>11} "
          f"{'speed-up':>8} {'ceiling':>7}")
    for mode in (1, 2):
        base = None
        for W in threads:
            t, pairs = run_distinct(frac, L, mode, lags, W, args.d_repeat)
            base = base or t
            top = ceiling(frac, L, mode, lags, W) if W > 1 else 1.0
            print(f"{mode:>4} {W:>7} {t:>8.3f} {pairs / t:>10.3e} {pairs / t / W:>11.3e} "
                  f"{base / t:>8.2f} {top:>7.2f}")
    # The growth table runs an eighth of the frames and below, with at most two repeats: the
    # full trajectory at every size would take most of the run.
    repeat = min(args.d_repeat, 2)
    T8 = max(args.d_frames // 8, 2)
    print()
    print(f"cost growth, mode 1, one thread, best of {repeat}, {load()}")
    print(f"{'N':>6} {'T':>6} {'time s':>8} {'pairs/s':>10}")
    for N, T in ((args.d_atoms // 2, T8), (args.d_atoms, T8), (args.d_atoms, max(T8 // 2, 2)),
                 (args.d_atoms * 2, max(T8 // 2, 2))):
        f, box = liquid(N, T, step=0.05, seed=1)
        t, pairs = run_distinct(f, box, 1, DISTINCT_LAGS[DISTINCT_LAGS < T], 1, repeat)
        print(f"{N:>6} {T:>6} {t:>8.3f} {pairs / t:>10.3e}")
    if args.no_freud:
        return
    print()
    print(f"lag 0 only (the pair histogram of every frame) against freud.density.RDF, {load()}")
    print(f"{'threads':>7} {'pairtime s':>10} {'freud s':>8} {'ratio':>6}")
    for W in (1, cores):
        ft = run_freud(frac, L, W, args.d_repeat)
        if ft is None:
            print("freud-analysis is not installed")
            return
        t, _ = run_distinct(frac, L, 1, np.array([0], np.int32), W, args.d_repeat)
        print(f"{W:>7} {t:>10.3f} {ft:>8.3f} {ft / t:>6.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--which", choices=("self", "distinct", "both"), default="both")
    ap.add_argument("--atoms", type=int, default=10_000)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--lags", type=int, default=50)
    ap.add_argument("--d-atoms", type=int, default=4000)
    ap.add_argument("--d-frames", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--d-repeat", type=int, default=2,
                    help="repeats of each vhf_distinct line (a one-thread run of the default "
                         "size takes some 40 s)")
    ap.add_argument("--no-freud", action="store_true")
    ap.add_argument("--memory", action="store_true", help="only the peak-memory table")
    ap.add_argument("--quick", action="store_true",
                    help="a short run (vhf_self 500 atoms, 400 frames; vhf_distinct 2000 atoms, "
                         "40 frames)")
    args = ap.parse_args()
    if args.memory:
        peak_memory.table(["vhf_distinct"])
        return
    if args.quick:
        args.atoms, args.frames = 500, 400
        args.d_atoms, args.d_frames = 2000, 40
    cores = os.cpu_count() or 1
    if args.which in ("self", "both"):
        bench_self(args, cores)
    if args.which in ("distinct", "both"):
        if args.which == "both":
            print()
        bench_distinct(args, cores)
        print()
        peak_memory.table(["vhf_distinct"])


if __name__ == "__main__":
    main()
