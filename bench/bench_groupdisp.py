"""Timings of the groupdisp kernels.

cmsd_tensor: reduction of pos to per-frame sums plus a lag window, reported as GB/s of
positions read. cmsd_tensor_sumpos: all T(T-1)/2 (lag, origin) terms on 1, 2, 4 and all cores,
reported as terms per second per thread and the speed-up over one thread.

    python bench/bench_groupdisp.py [--quick]
"""
import os
import sys
import time

import numpy as np

import groupdisp


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    quick = "--quick" in sys.argv
    rng = np.random.default_rng(0)
    cores = os.cpu_count() or 1

    print("cmsd_tensor (lags 0..99)")
    print(f"{'T':>6} {'N':>8} {'dtype':>8} {'seconds':>9} {'GB/s read':>10}")
    sizes = [(2000, 10_000, np.float64), (2000, 100_000, np.float32)]
    if quick:
        sizes = [(500, 10_000, np.float64), (500, 10_000, np.float32)]
    for T, N, dtype in sizes:
        pos = rng.standard_normal((T, N, 3), dtype=np.float32).astype(dtype, copy=False)
        sec = best_of(lambda: groupdisp.cmsd_tensor(pos, 0, 100))
        print(f"{T:>6} {N:>8} {np.dtype(dtype).name:>8} {sec:>9.3f} {pos.nbytes / sec / 1e9:>10.2f}")
        del pos

    print()
    print("cmsd_tensor_sumpos (all lags)")
    print(f"{'T':>6} {'threads':>8} {'seconds':>9} {'terms/s/thread':>15} {'speed-up':>9}")
    threads = sorted({1, 2, 4, cores})
    for T in ([10_000, 50_000] if not quick else [5_000, 20_000]):
        S = rng.standard_normal((T, 3)).cumsum(axis=0)
        terms = T * (T - 1) / 2
        base = None
        for W in threads:
            sec = best_of(lambda: groupdisp.cmsd_tensor_sumpos(S, 100, W))
            base = base or sec
            print(f"{T:>6} {W:>8} {sec:>9.3f} {terms / sec / W:>15.3e} {base / sec:>9.2f}")


if __name__ == "__main__":
    main()
