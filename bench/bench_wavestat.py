"""Benchmark of wavestat.ssf_shell_static and wavestat.ssf_shell_varcell.

Random fractional positions in a cubic box, every integer wave vector n with |n| <= nmax
(|q| = 2 pi |n| / side), same=True, so one atom-phase evaluation (one sincos) per atom, frame
and used vector. Prints thread scaling, cost growth with atoms and frames, and, where the
independent freud-analysis package can be imported, its StaticStructureFactorDirect on the
same frames.

    python bench/bench_wavestat.py                # 10^4 atoms, 100 frames, |n| <= 8
    python bench/bench_wavestat.py --frames 20    # a moderate run on a shared machine
    python bench/bench_wavestat.py --quick        # a few seconds
"""

import argparse
import math
import os
import time

import numpy as np

import wavestat


def integer_vectors(nmax):
    g = np.arange(-nmax, nmax + 1)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    return np.ascontiguousarray(n[(n * n).sum(axis=1) <= nmax * nmax], dtype=np.int32)


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


def run_static(pos, k, side, n_threads):
    dq = 2 * math.pi / side
    qn = dq * np.sqrt((k.astype(float) ** 2).sum(axis=1))
    sid = np.floor(qn / dq + 1e-9).astype(np.int32)
    nbins = int(sid.max()) + 1
    T, N = pos.shape[:2]
    dt, (s, c) = timed(lambda: wavestat.ssf_shell_static(pos, pos, k, sid, True, 0, T, nbins,
                                                         n_threads))
    return dt, int(c.sum()) * N, (s, c)


def run_varcell(pos, k, side, nmax, n_threads):
    T, N = pos.shape[:2]
    dq = 2 * math.pi / side
    cell = np.tile(np.eye(3) * side, (T, 1, 1))
    k_max = dq * nmax * (1 + 1e-9)
    nbins = int(k_max / dq) + 2
    dt, (s, c) = timed(lambda: wavestat.ssf_shell_varcell(pos, pos, cell, k, 0.0, k_max, dq, True,
                                                          0, T, nbins, n_threads))
    return dt, int(c.sum()) * N, (s, c)


def thread_counts():
    cores = os.cpu_count() or 1
    return sorted({w for w in (1, 2, 4, cores) if w <= cores})


def scaling(pos, k, side, nmax):
    print(f"\nThread scaling: T={pos.shape[0]} frames, N={pos.shape[1]} atoms, "
          f"NK={len(k)} vectors (|n| <= {nmax}), box side {side}")
    print(f"{'kernel':<9}{'threads':>8}{'seconds':>10}{'phases/s/thread':>18}{'speed-up':>10}"
          f"{'eff.':>7}")
    for name in ("static", "varcell"):
        base = None
        for w in thread_counts():
            if name == "static":
                dt, phases, _ = run_static(pos, k, side, w)
            else:
                dt, phases, _ = run_varcell(pos, k, side, nmax, w)
            base = base or dt
            used = min(w, pos.shape[0])  # one thread per frame chunk at most
            print(f"{name:<9}{w:>8}{dt:>10.3f}{phases / dt / used:>18.3e}{base / dt:>10.2f}"
                  f"{base / dt / used:>7.2f}")


def growth(rng, side, nmax, frames, atoms):
    k = integer_vectors(nmax)
    w = os.cpu_count() or 1
    print(f"\nCost growth, static kernel, {w} threads, NK={len(k)} vectors (|n| <= {nmax})")
    print(f"{'T':>6}{'N':>8}{'seconds':>10}{'phases/s':>12}")
    cases = [(frames, n) for n in (atoms // 4, atoms // 2, atoms, 2 * atoms)]
    cases += [(f, atoms) for f in (frames // 2, 2 * frames) if f >= 1]
    for T, N in cases:
        pos = rng.random((T, N, 3))
        dt, phases, _ = run_static(pos, k, side, w)
        print(f"{T:>6}{N:>8}{dt:>10.3f}{phases / dt:>12.3e}")


def versus_freud(pos, k, side, nmax):
    try:
        import freud
    except ImportError:
        print("\nfreud-analysis not importable: comparison skipped")
        return
    w = os.cpu_count() or 1
    freud.parallel.set_num_threads(w)
    T = pos.shape[0]
    dq = 2 * math.pi / side
    k_max = dq * nmax * (1 + 1e-9)
    box = freud.box.Box.cube(side)
    cart = ((pos - 0.5) * side).astype(np.float32)
    sf = freud.diffraction.StaticStructureFactorDirect(bins=nmax + 1, k_max=k_max, k_min=0.0)

    def run():
        for t in range(T):
            sf.compute((box, cart[t]), reset=(t == 0))
        return sf.S_k

    dt_f, _ = timed(run)
    dt_w, phases, _ = run_static(pos, k, side, w)
    print(f"\nfreud {freud.__version__} StaticStructureFactorDirect, same frames, {w} threads")
    print(f"{'code':<28}{'seconds':>10}")
    print(f"{'wavestat.ssf_shell_static':<28}{dt_w:>10.3f}")
    print(f"{'freud (Direct)':<28}{dt_f:>10.3f}")
    print(f"freud time / wavestat time: {dt_f / dt_w:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--atoms", type=int, default=10_000)
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--nmax", type=int, default=8)
    ap.add_argument("--side", type=float, default=20.0)
    ap.add_argument("--growth-nmax", type=int, default=4)
    ap.add_argument("--no-freud", action="store_true")
    ap.add_argument("--quick", action="store_true", help="2000 atoms, 4 frames, |n| <= 4")
    a = ap.parse_args()
    if a.quick:
        a.atoms, a.frames, a.nmax = 2000, 4, 4
    rng = np.random.default_rng(1)
    pos = rng.random((a.frames, a.atoms, 3))
    k = integer_vectors(a.nmax)
    scaling(pos, k, a.side, a.nmax)
    growth(rng, a.side, a.growth_nmax, max(1, a.frames // 2), a.atoms)
    if not a.no_freud:
        versus_freud(pos, k, a.side, a.nmax)


if __name__ == "__main__":
    main()
