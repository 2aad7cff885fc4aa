"""Timings of segdisp: block MSD and cMSD tensors.

Run with the module on the path, e.g.
    PYTHONPATH=build/segdisp python3 bench/bench_segdisp.py [--quick]

Atom terms are (lag, origin, atom) triples with a non-zero lag: K * origin_count * N for
msd_block_tensor and K * origin_count for the cMSD kernels (one summed position per frame).
The module runs in the calling thread; the "callers" table runs several Python threads at
once (the kernels release the interpreter lock) to show how independent calls scale.
"""

import argparse
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import segdisp


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def walkers(T, N, dtype, seed=0):
    rng = np.random.default_rng(seed)
    pos = np.empty((T, N, 3), dtype=dtype)
    pos[0] = rng.uniform(0.0, 20.0, size=(N, 3))
    for t in range(1, T):
        pos[t] = pos[t - 1] + rng.normal(scale=0.1, size=(N, 3))
    return pos


def block_setup(origin_count, n_lag, n_block, lag_step):
    lags = lag_step * np.arange(1, n_lag + 1, dtype=np.int64)
    edges = np.linspace(0, origin_count, n_block + 1).astype(np.int64)
    return lags, edges, origin_count + int(lags.max())


def row(*cells, widths=(36, 10, 12, 14)):
    print("".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                  for i, (c, w) in enumerate(zip(cells, widths))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes (a few seconds)")
    args = ap.parse_args()
    scale = 4 if args.quick else 1
    repeat = 3

    N, origin_count, n_lag, n_block = 10_000 // scale, 1_000, 20, 10
    lags, edges, T = block_setup(origin_count, n_lag, n_block, lag_step=5)
    print(f"msd_block_tensor: N={N}, T={T}, origin_count={origin_count}, {n_lag} lags "
          f"(5..{lags.max()}), {n_block} blocks")
    row("case", "seconds", "terms", "terms/s")
    pos64 = walkers(T, N, np.float64)
    for name, pos in (("float64", pos64), ("float32", pos64.astype(np.float32))):
        sec = best_of(lambda: segdisp.msd_block_tensor(pos, lags, edges), repeat)
        terms = n_lag * origin_count * N
        row(f"msd_block_tensor {name}", f"{sec:.3f}", f"{terms:.2e}", f"{terms / sec:.3e}")

    print(f"\nmsd_block_tensor float64, growth with N (origin_count {origin_count}) and with "
          f"origin_count (N={N // 4})")
    row("case", "seconds", "terms", "terms/s")
    for n in (N // 8, N // 4, N // 2, N):
        p = np.ascontiguousarray(pos64[:, :n])
        sec = best_of(lambda: segdisp.msd_block_tensor(p, lags, edges), repeat)
        terms = n_lag * origin_count * n
        row(f"N={n}", f"{sec:.3f}", f"{terms:.2e}", f"{terms / sec:.3e}")
    p = np.ascontiguousarray(pos64[:, : N // 4])
    for oc in (125, 250, 500, 1000):
        l2, e2, T2 = block_setup(oc, n_lag, n_block, lag_step=5)
        q = p[:T2]
        sec = best_of(lambda: segdisp.msd_block_tensor(q, l2, e2), repeat)
        terms = n_lag * oc * (N // 4)
        row(f"origin_count={oc} (T={T2})", f"{sec:.3f}", f"{terms:.2e}", f"{terms / sec:.3e}")

    print(f"\nmsd_block_tensor float64 from several Python threads at once (N={N // 4} per call)")
    row("callers", "seconds", "terms", "terms/s")
    for callers in (1, 2, 4, 8):
        def work(_):
            return segdisp.msd_block_tensor(p, lags, edges)
        with ThreadPoolExecutor(max_workers=callers) as ex:
            sec = best_of(lambda: list(ex.map(work, range(callers))), repeat)
        terms = callers * n_lag * origin_count * (N // 4)
        row(f"{callers}", f"{sec:.3f}", f"{terms:.2e}", f"{terms / sec:.3e}")
    del pos64, p

    T, n_lag = 100_000 // scale, 50
    lags, edges, _ = block_setup(T - 1000, n_lag, 10, lag_step=20)
    rng = np.random.default_rng(1)
    S = rng.normal(size=(T, 3)).cumsum(axis=0)
    oc = T - int(lags.max())
    print(f"\ncmsd kernels: T={T}, {n_lag} lags (20..{lags.max()}), 10 blocks")
    row("case", "seconds", "terms", "terms/s")
    for name, s in (("float64", S), ("float32", S.astype(np.float32))):
        sec = best_of(lambda: segdisp.cmsd_block_tensor_sumpos(s, 100, lags, edges), repeat)
        terms = n_lag * oc
        row(f"cmsd_block_tensor_sumpos {name}", f"{sec:.4f}", f"{terms:.2e}", f"{terms / sec:.3e}")
    pos = walkers(T // 10, 100, np.float64)
    l3, e3, _ = block_setup(T // 10 - 1000, n_lag, 10, lag_step=20)
    sec = best_of(lambda: segdisp.cmsd_block_tensor(pos, l3, e3), repeat)
    terms = (T // 10) * 100
    row(f"cmsd_block_tensor N=100 T={T // 10}", f"{sec:.4f}", f"{terms:.2e}",
        f"{terms / sec:.3e}")
    print("(cmsd_block_tensor: terms = T*N atom positions summed; the tensor part is small)")


if __name__ == "__main__":
    main()
