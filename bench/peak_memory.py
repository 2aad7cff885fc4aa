"""Peak resident memory of the kernels whose threads take the rows of t1_slices, for one row per
later frame against 4 rows: T frames, K lags, nbins bins, a few random walkers in a cubic box of
side 10 (record sizes do not depend on the atoms). Used by bench_pairtime, bench_wavetime and
bench_hetdyn; python bench/peak_memory.py prints the table of all three.

Each call runs in a fresh interpreter, started through a small launcher: a child started
straight from a large benchmark process would report that process's peak as its own, as the
peak is carried across exec. The baseline is the peak after the imports and the inputs; the
growth is what the call adds to it (records, results and scratch). Linux and macOS only (the
resource module; ru_maxrss is in KiB on Linux and in bytes on macOS).
"""
import os
import subprocess
import sys

CHILD = r"""
import resource, sys, time
import numpy as np
kernel, T, K, NB, n_rows, n_threads, N = sys.argv[1], *map(int, sys.argv[2:])
L = 10.0
rng = np.random.default_rng(0)
frac = rng.random((T, N, 3))
unwrap = frac * L + np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0)
cell = np.tile(np.eye(3) * L, (T, 1, 1))
lags = np.unique(np.linspace(0, T // 2, K).astype(np.int32))
if n_rows == 0:
    rows = np.stack([np.arange(T), np.arange(1, T + 1)], 1).astype(np.int32)
else:
    edges = np.linspace(0, T, n_rows + 1).astype(np.int32)
    rows = np.stack([edges[:-1], edges[1:]], 1)
if kernel == "g4":
    import hetdyn
    run = lambda: hetdyn.g4(frac, unwrap, cell, 0.5, 4.9, 4.9 / NB, NB, lags, n_threads, rows)
elif kernel == "isf_self":
    import wavetime
    q = rng.integers(-3, 4, size=(8, 3)).astype(np.int32)
    shell_id = rng.integers(0, NB, size=8).astype(np.int32)
    run = lambda: wavetime.isf_self(unwrap, cell, q, shell_id, 0.0, 10.0, 0.01, NB, lags,
                                    n_threads, rows, True)
else:
    import pairtime
    pbc, vol = np.ones((T, 3), bool), np.full(T, L ** 3)
    run = lambda: pairtime.vhf_distinct(frac, frac, cell, pbc, vol, True, True, True, 4.9,
                                        4.9 / NB, NB, 1, n_threads, lags, rows)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
run()
t = time.perf_counter() - t
print(base, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, t)
"""

LAUNCH = "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))"
MIB = 1024 * 1024 if sys.platform == "darwin" else 1024


def peak(kernel, T, K, nbins, n_rows, n_threads, atoms):
    """(baseline MiB, peak MiB, seconds) of one call; n_rows 0 means one row per frame."""
    args = [kernel] + [str(x) for x in (T, K, nbins, n_rows, n_threads, atoms)]
    out = subprocess.run([sys.executable, "-c", LAUNCH, sys.executable, "-c", CHILD,
                          *args], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]) / MIB, int(out[1]) / MIB, float(out[2])


def table(kernels, T=2000, K=50, nbins=1000, n_threads=None, atoms=8):
    n_threads = n_threads or os.cpu_count() or 1
    print(f"peak memory: T={T} frames, {K} lags, {nbins} bins, {atoms} atoms, "
          f"n_threads={n_threads}, a fresh interpreter per call (MiB)")
    print(f"{'kernel':>12} {'rows':>10} {'time s':>7} {'baseline':>9} {'peak':>8} {'growth':>8}"
          f" {'peak/4-row':>10} {'growth/4-row':>12}")
    for kernel in kernels:
        four = peak(kernel, T, K, nbins, 4, n_threads, atoms)
        frames = peak(kernel, T, K, nbins, 0, n_threads, atoms)
        for name, (base, top, t) in (("4", four), ("per frame", frames)):
            print(f"{kernel:>12} {name:>10} {t:>7.2f} {base:>9.1f} {top:>8.1f} {top - base:>8.1f}"
                  f" {top / four[1]:>10.2f} {(top - base) / (four[1] - four[0]):>12.2f}")


if __name__ == "__main__":
    table(["vhf_distinct", "isf_self", "g4"])
