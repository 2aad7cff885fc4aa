"""Benchmark of wavetime.isf_self and wavetime.isf_distinct.

Random walkers in a cubic box (unwrapped Cartesian positions and their fractional coordinates),
the 200 shortest non-zero integer wave vectors in 5 shells of 40, lags 0 to 19.

    python bench/bench_wavetime.py                 # 4000 atoms, 1000 frames
    python bench/bench_wavetime.py --quick         # a short run
    python bench/bench_wavetime.py --compare-frames 1000   # dynasor on the whole trajectory

Thread scaling and cost growth run on a window of later frames at the end of the trajectory
(`--later`, cut into one contiguous row per thread): every such frame has all 20 lags, so the
rate per frame pair is that of the full run. Rates count atom-phase evaluations as the kernels'
arithmetic defines them: F_s one cosine per (atom, vector, frame pair); F_d one sine-cosine per
atom of A per (vector, frame pair), one per atom of B per (vector, later frame), plus the self
cosine with same=True. In static-cell mode F_d evaluates the density sums of A once per origin
frame and row rather than once per frame pair, so its nominal rate exceeds the evaluation rate.

Where the independent dynasor package can be imported (for comparison only), its F(q, t) is
timed on the same trajectory, q-points and window (window_size 19), with the same thread
count, and the ratio ours/theirs is printed for the coherent sum (F_d with same=True plus F_s,
which add up to F(q, t)) and for F_s.

Last, the peak memory of F_s with one row per later frame against 4 rows (T = 2000, 50 lags,
1000 bins; bench/peak_memory.py); --memory prints only that table.
"""
import argparse
import os
import tempfile
import time

import numpy as np

import wavetime
import peak_memory

NQ, N_SHELLS, N_LAGS = 200, 5, 20


def trajectory(T, N, L=30.0, seed=0):
    rng = np.random.default_rng(seed)
    u = rng.uniform(0, L, (1, N, 3)) + np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0)
    return u, np.mod(u / L, 1.0), L


def wave_vectors():
    g = np.arange(-6, 7)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
    nn = (n * n).sum(axis=1)
    order = np.argsort(nn, kind="stable")
    order = order[nn[order] > 0][:NQ]
    q = np.ascontiguousarray(n[order], dtype=np.int32)
    return q, (np.arange(NQ) // (NQ // N_SHELLS)).astype(np.int32)


def cells(T, L, variable):
    c = np.tile(L * np.eye(3), (T, 1, 1))
    if variable:  # a breathing box: the selection and the transfer run every frame
        c *= (1.0 + 0.002 * np.sin(np.arange(T) / 7.0))[:, None, None]
    return c


def rows_for(T, later, W):
    edges = np.linspace(T - later, T, W + 1).astype(np.int32)
    return np.stack([edges[:-1], edges[1:]], axis=1)


def call(kind, u, frac, cell, q, sid, L, lags, W, rows, static):
    # variable cell: shells of width 2 pi / L from |q| = 0, 1 to 4 of them hold the vectors
    w = (0.0, 100.0, 1.0, N_SHELLS) if static else (0.1, 6.0, 2 * np.pi / L, 8)
    sh = sid if static else None
    if kind == "F_s":
        return wavetime.isf_self(u, cell, q, sh, *w, lags, W, rows, static)
    same = kind == "F_d same"
    return wavetime.isf_distinct(frac, frac, u, cell, q, sh, *w, same, lags, W, rows, static)


def best_time(fn, repeat):
    best, out = np.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def phases(kind, counts, N):
    """Nominal atom-phase evaluations of a result's samples (vectors x frame pairs)."""
    samples = int(counts.sum())
    if kind == "F_s":
        return samples * N
    # A's sums per pair, B's per later frame (one sample per lag-0 pair), self with same
    b = int(counts[0].sum()) * N
    return samples * N * (2 if kind == "F_d same" else 1) + b


def thread_counts():
    cores = os.cpu_count() or 1
    return sorted({w for w in (1, 2, 4, cores) if w <= cores})


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


# Later frames timed per kernel, as multiples of --later: the cached static densities of F_d
# need rows long against the largest lag, the per-pair sine-cosines of variable-cell F_d cost
# the most.
WINDOW = {("static", "F_s"): 1, ("static", "F_d same"): 2, ("static", "F_d"): 4,
          ("variable", "F_s"): 1, ("variable", "F_d same"): 0.25}


def ceiling(u, frac, L, q, sid, later, repeat):
    """Speed-up of W independent one-thread F_s calls run at once from Python threads over one
    call alone: how many cores this machine gives us at the moment."""
    import threading
    T = u.shape[0]
    cell = cells(T, L, False)
    lags = np.arange(N_LAGS, dtype=np.int32)
    rows = rows_for(T, later, 1)
    one = lambda: call("F_s", u, frac, cell, q, sid, L, lags, 1, rows, True)
    t1, _ = best_time(one, repeat)
    out = {}
    for W in thread_counts():
        def together():
            ts = [threading.Thread(target=one) for _ in range(W)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
        tW, _ = best_time(together, repeat)
        out[W] = W * t1 / tW
    return out


def scaling(u, frac, L, q, sid, later, repeat):
    T, N = u.shape[:2]
    lags = np.arange(N_LAGS, dtype=np.int32)
    ceil = ceiling(u, frac, L, q, sid, later, repeat)
    print(f"\nThread scaling: N={N} atoms, T={T} frames, {NQ} vectors in {N_SHELLS} shells, "
          f"lags 0..{N_LAGS - 1}, one row of later frames per thread, best of {repeat} "
          f"({load()})")
    print("machine ceiling (W one-thread calls at once): "
          + ", ".join(f"W={w}: {c:.2f}" for w, c in ceil.items()))
    print(f"{'cell':<9}{'kernel':<10}{'later':>6}{'threads':>8}{'seconds':>10}"
          f"{'phases/s/thread':>17}{'speed-up':>10}{'eff.':>7}{'of ceil.':>9}")
    for static in (True, False):
        mode = "static" if static else "variable"
        cell = cells(T, L, not static)
        for kind in ("F_s", "F_d same", "F_d"):
            if (mode, kind) not in WINDOW:
                continue
            window = max(1, min(T, int(later * WINDOW[mode, kind])))
            base = None
            for W in thread_counts():
                rows = rows_for(T, window, W)
                dt, res = best_time(lambda: call(kind, u, frac, cell, q, sid, L, lags, W, rows,
                                                 static), repeat)
                base = base or dt
                p = phases(kind, res[1], N)
                print(f"{mode:<9}{kind:<10}{window:>6}{W:>8}{dt:>10.3f}{p / dt / W:>17.3e}"
                      f"{base / dt:>10.2f}{base / dt / W:>7.2f}{base / dt / ceil[W]:>9.2f}")


def growth(L, q, sid, repeat):
    print(f"\nCost growth, static cell, one thread, every later frame, lags 0..{N_LAGS - 1} "
          f"({load()})")
    print(f"{'N':>6}{'T':>6}{'kernel':>10}{'seconds':>10}{'phases/s':>12}")
    lags = np.arange(N_LAGS, dtype=np.int32)
    for N, T in ((500, 40), (2000, 40), (2000, 80)):
        u, frac, _ = trajectory(T, N, L, seed=1)
        cell = cells(T, L, False)
        rows = np.array([[0, T]], np.int32)
        for kind in ("F_s", "F_d same"):
            dt, res = best_time(lambda: call(kind, u, frac, cell, q, sid, L, lags, 1, rows, True),
                                repeat)
            print(f"{N:>6}{T:>6}{kind:>10}{dt:>10.3f}{phases(kind, res[1], N) / dt:>12.3e}")


def dynasor_comparison(u, L, q, sid, frames, thread_list):
    try:
        import numba
        from ase import Atoms
        from ase.io import write
        import dynasor
    except ImportError:
        print("\ndynasor (with ase and numba) is not installed: no comparison")
        return
    import logging
    logging.getLogger("dynasor").setLevel(logging.WARNING)
    u = u[:frames]
    frac = np.mod(u / L, 1.0)
    T, N = u.shape[:2]
    lags = np.arange(N_LAGS, dtype=np.int32)
    cell = cells(T, L, False)
    qc = 2 * np.pi * q.astype(np.float64) @ np.linalg.inv(cell[0]).T  # Cartesian q-points
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "walkers.traj")
        write(path, [Atoms("H" * N, positions=u[t], cell=cell[t], pbc=True) for t in range(T)])

        def run_dynasor(incoherent, n_frames=None):
            traj = dynasor.Trajectory(path, trajectory_format="ase", frame_stop=n_frames)
            return dynasor.compute_dynamic_structure_factors(
                traj, qc, dt=1.0, window_size=N_LAGS - 1, calculate_incoherent=incoherent)

        run_dynasor(True, N_LAGS + 2)  # compile its kernels before timing
        t = time.perf_counter()
        for _ in dynasor.Trajectory(path, trajectory_format="ase"):
            pass
        read = time.perf_counter() - t
        print(f"\ndynasor {dynasor.__version__}: F(q, t) on the same {T} frames, {N} atoms, "
              f"{NQ} q-points, window_size {N_LAGS - 1}; its times include reading the "
              f"trajectory ({read:.2f} s for one pass) ({load()})")
        print(f"{'threads':>7}{'ours F_s':>10}{'F_d same':>10}{'coh. sum':>10}{'F_d A=B':>10}"
              f"{'dyn coh':>10}{'dyn +inc':>10}{'sum/coh':>9}{'A=B/coh':>9}{'F_s/inc':>9}")
        for W in thread_list:
            numba.set_num_threads(W)
            rows = rows_for(T, T, W)
            t_s, _ = best_time(lambda: call("F_s", u, frac, cell, q, sid, L, lags, W, rows, True), 1)
            t_d, _ = best_time(lambda: call("F_d same", u, frac, cell, q, sid, L, lags, W, rows,
                                            True), 1)
            t_ab, _ = best_time(lambda: call("F_d", u, frac, cell, q, sid, L, lags, W, rows, True),
                                1)
            t_coh, _ = best_time(lambda: run_dynasor(False), 1)
            t_inc, _ = best_time(lambda: run_dynasor(True), 1)
            inc_only = max(t_inc - t_coh, 1e-9)
            print(f"{W:>7}{t_s:>10.2f}{t_d:>10.2f}{t_s + t_d:>10.2f}{t_ab:>10.2f}{t_coh:>10.2f}"
                  f"{t_inc:>10.2f}{(t_s + t_d) / t_coh:>9.2f}{t_ab / t_coh:>9.2f}"
                  f"{t_s / inc_only:>9.2f}")
    print("sum/coh: (F_s + F_d with same=True) / dynasor's coherent F(q, t); A=B/coh: F_d with "
          "same=False and posA = posB, which is F(q, t) itself, / the same; F_s/inc: F_s / "
          "(dynasor with the incoherent part - without it)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=4000)
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--later", type=int, default=32, help="later frames timed per F_s call")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--compare-frames", type=int, default=200,
                    help="frames of the trajectory given to the dynasor comparison")
    ap.add_argument("--quick", action="store_true", help="1000 atoms, 100 frames, 16 later")
    ap.add_argument("--memory", action="store_true", help="only the peak-memory table")
    args = ap.parse_args()
    if args.memory:
        peak_memory.table(["isf_self"])
        return
    if args.quick:
        args.atoms, args.frames, args.later, args.compare_frames = 1000, 100, 16, 60
    u, frac, L = trajectory(args.frames, args.atoms)
    q, sid = wave_vectors()
    print(f"wavetime benchmark on {os.cpu_count()} cores, float64 positions")
    scaling(u, frac, L, q, sid, args.later, args.repeat)
    growth(L, q, sid, args.repeat)
    dynasor_comparison(u, L, q, sid, args.compare_frames, [1, os.cpu_count() or 1])
    print()
    peak_memory.table(["isf_self"])


if __name__ == "__main__":
    main()
