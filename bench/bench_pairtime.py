"""Benchmark of pairtime.vhf_self: thread scaling and cost growth with atoms and frames.

Plain script: python bench/bench_pairtime.py [--quick] [--atoms N] [--frames T] [--lags K] [--repeat R]
Prints displacement evaluations per second (total and per thread) and the speed-up over one
thread, for distance modes 1 (xyz) and 2 (xy, per-frame cell), then the cost growth with N and T.
"""
import argparse
import os
import time

import numpy as np

import pairtime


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=10_000)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--lags", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="a short run (500 atoms, 400 frames)")
    args = ap.parse_args()
    if args.quick:
        args.atoms, args.frames = 500, 400
    cores = os.cpu_count() or 1
    pos, cell = trajectory(args.frames, args.atoms)
    lags = lag_list(args.frames, args.lags)
    print(f"vhf_self, N={args.atoms} atoms, T={args.frames} frames, K={len(lags)} lags, "
          f"best of {args.repeat}, float64")
    print(f"{'mode':>4} {'threads':>7} {'time s':>8} {'disp/s':>10} {'disp/s/thr':>11} {'speed-up':>8}")
    for mode in (1, 2):
        base = None
        for W in sorted({1, 2, 4, cores}):
            t, d = run(pos, cell, mode, lags, W, args.repeat)
            base = base or t
            print(f"{mode:>4} {W:>7} {t:>8.3f} {d / t:>10.3e} {d / t / W:>11.3e} {base / t:>8.2f}")
    print()
    print("cost growth, mode 1, one thread")
    print(f"{'N':>6} {'T':>6} {'time s':>8} {'disp/s':>10}")
    for N, T in ((args.atoms // 4, args.frames), (args.atoms, args.frames),
                 (args.atoms, args.frames // 4), (args.atoms * 2, args.frames // 2)):
        p, c = trajectory(T, N, seed=1)
        t, d = run(p, c, 1, lag_list(T, args.lags), 1, args.repeat)
        print(f"{N:>6} {T:>6} {t:>8.3f} {d / t:>10.3e}")
    pos32 = pos.astype(np.float32)
    t, d = run(pos32, cell, 1, lags, 1, args.repeat)
    print(f"\nfloat32 input, mode 1, one thread: {d / t:.3e} disp/s")


if __name__ == "__main__":
    main()
