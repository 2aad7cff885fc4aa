"""Benchmark of wavestat.ssf_shell_static and wavestat.ssf_shell_varcell.

Random fractional positions in a cubic box, every integer wave vector n with |n| <= nmax
(|q| = 2 pi |n| / side), same=True, so one atom-phase evaluation (one sine-cosine) per atom,
frame and used vector. Prints, with the machine's load:
- phases per second per thread on each path of the phase sine-cosine (the platform's scalar
  routine for every phase, the routine one element at a time, and its fastest vector path),
  on 1 thread and on all cores; each path runs in its own process (CORVANE_SINCOS). Choosing
  a path needs a development build with the path switch (README, Development); without it
  only the default path is timed;
- the time of a plain NumPy S(q) on one thread, and where the independent dynasor package can be
  imported, its time on the same frames and vectors at 1 and all threads, with the largest
  difference of the per-shell S(q);
- thread scaling of both kernels, cost growth with atoms and frames, and where freud-analysis can
  be imported, its StaticStructureFactorDirect on the same frames.
Every timing is the best of --repeat runs.

    python bench/bench_wavestat.py                # 10^4 atoms, 16 frames, |n| <= 8
    python bench/bench_wavestat.py --water --paths best --no-numpy --only-paths
                                                  # 11,084 atoms, 36,137 vectors, 20 frames
    python bench/bench_wavestat.py --quick        # a few seconds

The comparison of paths, from the build with the switch (README, Development):

    PYTHONPATH="$PWD/build/switch/site" python bench/bench_wavestat.py --only-paths
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np


def integer_vectors(nmax):
    g = np.arange(-math.floor(nmax), math.floor(nmax) + 1)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    return np.ascontiguousarray(n[(n * n).sum(axis=1) <= nmax * nmax], dtype=np.int32)


def shells(k):
    """Shell b holds |n| in [b, b + 1)."""
    sid = np.floor(np.sqrt((k.astype(float) ** 2).sum(axis=1)) + 1e-9).astype(np.int32)
    return sid, int(sid.max()) + 1


def inputs(a):
    rng = np.random.default_rng(1)
    return rng.random((a.frames, a.atoms, 3)), integer_vectors(a.nmax)


def best_of(fn, repeat):
    best, r = math.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        r = fn()
        best = min(best, time.perf_counter() - t0)
    return best, r


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def cores():
    return os.cpu_count() or 1


def thread_counts():
    return sorted({w for w in (1, 2, 4, cores()) if w <= cores()})


# ---------------------------------------------------------------- workers (own processes)

def worker_wavestat(a):
    import wavestat
    pos, k = inputs(a)
    sid, nbins = shells(k)
    T = pos.shape[0]
    out = {"path": None, "runs": []}
    import _corvane_testhelpers
    out["path"] = _corvane_testhelpers.sincos_path()
    for w in sorted({1, cores()}):
        dt, (s, c) = best_of(lambda: wavestat.ssf_shell_static(pos, pos, k, sid, True, 0, T,
                                                               nbins, w), a.repeat)
        out["runs"].append({"threads": w, "seconds": dt, "used": min(w, T)})
    out["S"] = (s / np.maximum(c, 1)).tolist()
    return out


def worker_numpy(a):
    pos, k = inputs(a)
    sid, nbins = shells(k)
    T, N = pos.shape[:2]
    n = k.astype(np.float64)

    def run():
        total = np.zeros(nbins)
        for t in range(T):
            for i in range(0, len(n), 512):
                rho = np.exp(2j * np.pi * (pos[t] @ n[i:i + 512].T)).sum(axis=0)
                np.add.at(total, sid[i:i + 512], (rho * rho.conj()).real / N)
        return total

    dt, total = best_of(run, a.repeat)
    counts = np.bincount(sid, minlength=nbins) * T
    return {"seconds": dt, "S": (total / np.maximum(counts, 1)).tolist()}


def worker_dynasor(a):
    """dynasor and wavestat timed in one process, their runs alternating, so that both see the
    same load."""
    try:
        import numba
        from dynasor.core.reciprocal import calc_rho_q
    except ImportError:
        return None
    import dynasor
    import wavestat
    pos, k = inputs(a)
    sid, nbins = shells(k)
    T, N = pos.shape[:2]
    cart = pos * a.side
    q = 2 * np.pi * k.astype(np.float64) / a.side
    out = {"version": dynasor.__version__, "runs": []}
    calc_rho_q(cart[0], q)  # compiles the kernel outside the timing
    for w in sorted({1, cores()}):
        numba.set_num_threads(w)

        def theirs():
            total = np.zeros(nbins)
            for t in range(T):
                rho = calc_rho_q(cart[t], q)
                np.add.at(total, sid, (rho * rho.conj()).real / N)
            return total

        def ours():
            return wavestat.ssf_shell_static(pos, pos, k, sid, True, 0, T, nbins, w)

        dt_d = dt_w = math.inf
        for _ in range(a.repeat):
            d, total = best_of(theirs, 1)
            o, _ = best_of(ours, 1)
            dt_d, dt_w = min(dt_d, d), min(dt_w, o)
        out["runs"].append({"threads": w, "seconds": dt_d, "wavestat": dt_w})
    counts = np.bincount(sid, minlength=nbins) * T
    out["S"] = (total / np.maximum(counts, 1)).tolist()
    return out


WORKERS = {"wavestat": worker_wavestat, "numpy": worker_numpy, "dynasor": worker_dynasor}


def spawn(name, a, env):
    args = [sys.executable, os.path.abspath(__file__), "--worker", name, "--atoms", str(a.atoms),
            "--frames", str(a.frames), "--nmax", str(a.nmax), "--side", str(a.side),
            "--repeat", str(a.repeat)]
    r = subprocess.run(args, env=dict(os.environ, **env), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-2000:])
    return json.loads(r.stdout)


# ---------------------------------------------------------------- tables

def paths_and_peers(a):
    pos, k = inputs(a)
    T, N = pos.shape[:2]
    phases = T * N * len(k)
    print(f"\nPhase sine-cosine paths, static kernel: T={T} frames, N={N} atoms, NK={len(k)} "
          f"vectors (|n| <= {a.nmax}), {phases:.3e} phases per call; {load()}")
    paths = a.paths.split(",")
    import _corvane_testhelpers
    if not _corvane_testhelpers.sincos_switch() and paths != ["best"]:
        print("The path switch is not compiled in, so only the default path is timed; for the "
              "others, build with\n-Ccmake.define.CORVANE_SINCOS_SWITCH=ON as the README's "
              "Development section shows.")
        paths = ["best"]
    print(f"{'path':<10}{'threads':>8}{'seconds':>10}{'phases/s/thread':>18}{'vs platform':>13}")
    single = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    base, ours, S_ours = {}, None, None
    for path in paths:
        r = spawn("wavestat", a, {"CORVANE_SINCOS": path} if path != "best" else {})
        for run in r["runs"]:
            w = run["threads"]
            if r["path"] == "platform":
                base[w] = run["seconds"]
            rate = phases / run["seconds"] / run["used"]
            ratio = f"{base[w] / run['seconds']:>12.1f}x" if w in base else ""
            print(f"{r['path']:<10}{w:>8}{run['seconds']:>10.3f}{rate:>18.3e}{ratio}")
        ours, S_ours = r["runs"], np.array(r["S"])
    t1 = ours[0]["seconds"]
    if not a.no_numpy:
        r = spawn("numpy", a, single)
        print(f"\nNumPy S(q) on one thread: {r['seconds']:.3f} s; wavestat 1 thread / NumPy: "
              f"{t1 / r['seconds']:.3f}; largest |S difference| "
              f"{np.abs(np.array(r['S']) - S_ours).max():.2e}")
    if a.no_dynasor:
        return
    r = spawn("dynasor", a, {})
    if r is None:
        print("dynasor not importable: comparison skipped")
        return
    print(f"\ndynasor {r['version']} (calc_rho_q per frame, numba), same frames and vectors; "
          f"largest |S difference| {np.abs(np.array(r['S']) - S_ours).max():.2e}; {load()}")
    print("(wavestat on its fastest path, timed in the same process, runs alternating)")
    print(f"{'threads':>8}{'dynasor s':>11}{'wavestat s':>12}{'dynasor / wavestat':>20}")
    for d in r["runs"]:
        print(f"{d['threads']:>8}{d['seconds']:>11.3f}{d['wavestat']:>12.3f}"
              f"{d['seconds'] / d['wavestat']:>20.2f}")


def run_static(pos, k, n_threads, repeat):
    import wavestat
    sid, nbins = shells(k)
    T, N = pos.shape[:2]
    dt, _ = best_of(lambda: wavestat.ssf_shell_static(pos, pos, k, sid, True, 0, T, nbins,
                                                      n_threads), repeat)
    return dt, T * len(k) * N


def run_varcell(pos, k, side, nmax, n_threads, repeat):
    import wavestat
    T, N = pos.shape[:2]
    dq = 2 * math.pi / side
    cell = np.tile(np.eye(3) * side, (T, 1, 1))
    k_max = dq * nmax * (1 + 1e-9)
    nbins = int(k_max / dq) + 2
    dt, (s, c) = best_of(lambda: wavestat.ssf_shell_varcell(pos, pos, cell, k, 0.0, k_max, dq,
                                                            True, 0, T, nbins, n_threads),
                         repeat)
    return dt, int(c.sum()) * N


def ceiling(pos, k, repeat):
    """Speed-up of W independent one-thread static calls run at once from Python threads over
    one call alone: how many cores the machine gives us at the moment."""
    import threading

    import wavestat
    sid, nbins = shells(k)
    T = pos.shape[0]

    def one():
        wavestat.ssf_shell_static(pos, pos, k, sid, True, 0, T, nbins, 1)

    t1, _ = best_of(one, repeat)
    out = {}
    for w in thread_counts():
        def together():
            threads = [threading.Thread(target=one) for _ in range(w)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        tw, _ = best_of(together, repeat)
        out[w] = w * t1 / tw
    return out


def scaling(a):
    pos, k = inputs(a)
    ceil = ceiling(pos, k, a.repeat)
    print(f"\nThread scaling: T={pos.shape[0]} frames, N={pos.shape[1]} atoms, "
          f"NK={len(k)} vectors (|n| <= {a.nmax}), box side {a.side}; {load()}")
    print("machine ceiling (W one-thread calls at once): "
          + ", ".join(f"W={w}: {c:.2f}" for w, c in ceil.items()))
    print(f"{'kernel':<9}{'threads':>8}{'seconds':>10}{'phases/s/thread':>18}{'speed-up':>10}"
          f"{'eff.':>7}{'of ceil.':>9}")
    for name in ("static", "varcell"):
        base = None
        for w in thread_counts():
            if name == "static":
                dt, phases = run_static(pos, k, w, a.repeat)
            else:
                dt, phases = run_varcell(pos, k, a.side, a.nmax, w, a.repeat)
            base = base or dt
            used = min(w, pos.shape[0])  # one thread per frame chunk at most
            print(f"{name:<9}{w:>8}{dt:>10.3f}{phases / dt / used:>18.3e}{base / dt:>10.2f}"
                  f"{base / dt / used:>7.2f}{base / dt / ceil[w]:>9.2f}")


def growth(a):
    rng = np.random.default_rng(2)
    k = integer_vectors(a.growth_nmax)
    w = cores()
    print(f"\nCost growth, static kernel, {w} threads, NK={len(k)} vectors "
          f"(|n| <= {a.growth_nmax}); {load()}")
    print(f"{'T':>6}{'N':>8}{'seconds':>10}{'phases/s':>12}")
    frames, atoms = a.frames, a.atoms
    cases = [(frames, n) for n in (atoms // 4, atoms // 2, atoms, 2 * atoms)]
    cases += [(f, atoms) for f in (frames // 2, 2 * frames) if f >= 1]
    for T, N in cases:
        pos = rng.random((T, N, 3))
        dt, phases = run_static(pos, k, w, a.repeat)
        print(f"{T:>6}{N:>8}{dt:>10.3f}{phases / dt:>12.3e}")


def versus_freud(a):
    try:
        import freud
    except ImportError:
        print("\nfreud-analysis not importable: comparison skipped")
        return
    pos, k = inputs(a)
    w = cores()
    freud.parallel.set_num_threads(w)
    T = pos.shape[0]
    dq = 2 * math.pi / a.side
    k_max = dq * a.nmax * (1 + 1e-9)
    box = freud.box.Box.cube(a.side)
    cart = ((pos - 0.5) * a.side).astype(np.float32)
    sf = freud.diffraction.StaticStructureFactorDirect(bins=int(a.nmax) + 1, k_max=k_max,
                                                       k_min=0.0)

    def run():
        for t in range(T):
            sf.compute((box, cart[t]), reset=(t == 0))
        return sf.S_k

    dt_f, _ = best_of(run, a.repeat)
    dt_w, _ = run_static(pos, k, w, a.repeat)
    print(f"\nfreud {freud.__version__} StaticStructureFactorDirect, same frames, {w} threads; "
          f"{load()}")
    print(f"{'code':<28}{'seconds':>10}")
    print(f"{'wavestat.ssf_shell_static':<28}{dt_w:>10.3f}")
    print(f"{'freud (Direct)':<28}{dt_f:>10.3f}")
    print(f"freud time / wavestat time: {dt_f / dt_w:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--atoms", type=int, default=10_000)
    ap.add_argument("--frames", type=int, default=16)
    ap.add_argument("--nmax", type=float, default=8)
    ap.add_argument("--side", type=float, default=20.0)
    ap.add_argument("--growth-nmax", type=float, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--paths", default="platform,scalar,best",
                    help="sine-cosine paths to time, the last one compared with the peers")
    ap.add_argument("--no-numpy", action="store_true")
    ap.add_argument("--no-freud", action="store_true")
    ap.add_argument("--no-dynasor", action="store_true")
    ap.add_argument("--only-paths", action="store_true", help="the path and peer tables only")
    ap.add_argument("--quick", action="store_true", help="2000 atoms, 4 frames, |n| <= 4")
    ap.add_argument("--water", action="store_true",
                    help="11,084 atoms, 36,137 vectors (|n| <= 20.5), 20 frames, side 48")
    ap.add_argument("--worker", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.quick:
        a.atoms, a.frames, a.nmax = 2000, 4, 4
    if a.water:
        a.atoms, a.frames, a.nmax, a.side = 11_084, 20, 20.5, 48.0
    if a.worker:
        print(json.dumps(WORKERS[a.worker](a)))
        return
    print(f"{cores()} cores; {load()}")
    paths_and_peers(a)
    if a.only_paths:
        return
    scaling(a)
    growth(a)
    if not a.no_freud:
        versus_freud(a)


if __name__ == "__main__":
    main()
