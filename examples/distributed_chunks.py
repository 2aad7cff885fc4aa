"""g(r) and S(q) of a trajectory split by frames over the workers of a Dask cluster.

pairstat.rdf and wavestat.ssf_shell_static return raw sums over a frame range [start, stop), so a
trajectory too large for one machine is cut into frame chunks, every chunk is computed where it
is stored and the partial sums are added. This example writes a synthetic trajectory of
fractional coordinates (and its per-frame cells) as .npy files, starts a LocalCluster of worker
processes, lets each task memory-map its own frames, adds the returned sums and checks them
against one in-process call: the pair and sample counts exactly, the float sums bit for bit
against the threaded call that cuts the frames the same way.

    python -m pip install ".[examples]"
    python examples/distributed_chunks.py                      # a local cluster of worker processes
    python examples/distributed_chunks.py --scheduler tcp://HOST:8786 --data /shared/dir
                                                        # a running cluster; its workers must
                                                        # see --data under the same path
"""
import argparse
import os
import sys
import tempfile

import numpy as np

try:
    from dask.distributed import Client, LocalCluster
except ImportError:
    print('This example needs dask.distributed: python -m pip install ".[examples]"')
    sys.exit(0)

import pairstat
import wavestat

DR, NBINS = 0.1, 40                 # g(r) bins of width 0.1 up to the cutoff nbins * dr = 4
MAX_N = 6                           # wave vectors n with 0 < |n| <= MAX_N, shell = round(|n|)


def frame_chunks(start, stop, k):
    """k contiguous frame ranges covering [start, stop), the first (stop - start) % k of them one
    frame longer: the cut the kernels make with n_threads = k."""
    k = max(1, min(k, stop - start))
    base, rem = divmod(stop - start, k)
    bounds = np.cumsum([start] + [base + (i < rem) for i in range(k)])
    return list(zip(bounds[:-1].tolist(), bounds[1:].tolist()))


def write_trajectory(directory, T, N, seed=0):
    """Atoms jittered about a cubic lattice in a box that breathes by 1 %, written frame by
    frame into memory-mapped .npy files (as a trajectory larger than memory would be)."""
    rng = np.random.default_rng(seed)
    m = int(np.ceil(N ** (1 / 3)))
    site = (np.stack(np.meshgrid(*[np.arange(m)] * 3, indexing="ij"), -1).reshape(-1, 3)[:N]
            + 0.5) / m
    frac = np.lib.format.open_memmap(os.path.join(directory, "frac.npy"), mode="w+",
                                     dtype=np.float64, shape=(T, N, 3))
    for t in range(T):
        frac[t] = np.mod(site + rng.normal(scale=0.08 / m, size=(N, 3)), 1.0)
    frac.flush()
    side = 1.1 * m * (1.0 + 0.01 * np.sin(np.arange(T) / 5.0))     # lattice spacing near 1.1
    np.save(os.path.join(directory, "cell.npy"), side[:, None, None] * np.eye(3))


def load(directory):
    """The trajectory as read-only memory maps: a task touches only the frames it slices."""
    return (np.load(os.path.join(directory, "frac.npy"), mmap_mode="r"),
            np.load(os.path.join(directory, "cell.npy"), mmap_mode="r"))


def wave_vectors():
    g = np.arange(-MAX_N, MAX_N + 1)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
    n = n[((n * n).sum(1) > 0) & ((n * n).sum(1) <= MAX_N ** 2)]
    return (np.ascontiguousarray(n, dtype=np.int32),
            np.rint(np.linalg.norm(n, axis=1)).astype(np.int32))


def rdf_args(cell):
    """The per-frame arrays of rdf besides the positions; the frame ranges come from the slices."""
    vol = np.abs(np.linalg.det(cell))
    return np.ascontiguousarray(cell), np.ones((len(cell), 3), bool), vol


def rdf(frac, cell, start, stop, n_threads):
    c, pbc, vol = rdf_args(cell)
    return pairstat.rdf(frac, frac, c, pbc, vol, periodic_all=True, cell_static=False, same=True,
                        start=start, stop=stop, r_max=NBINS * DR, dr=DR, nbins=NBINS, mode_int=1,
                        skin=0.2, n_threads=n_threads)


def ssf(frac, start, stop, n_threads):
    k_int, shell_id = wave_vectors()
    return wavestat.ssf_shell_static(frac, frac, k_int, shell_id, True, start, stop, MAX_N + 1,
                                     n_threads=n_threads)


def rdf_task(directory, a, b):
    """Runs on a worker: the raw g(r) sums of frames [a, b)."""
    frac, cell = load(directory)
    return rdf(frac[a:b], cell[a:b], 0, b - a, 1)


def ssf_task(directory, a, b):
    """Runs on a worker: the raw S(q) sums of frames [a, b)."""
    frac, _ = load(directory)
    return ssf(frac[a:b], 0, b - a, 1)


def add_up(parts):
    """Adds the partial sums in chunk order, starting from zeros, as the threaded kernels do."""
    total = [np.zeros_like(x) for x in parts[0]]
    for part in parts:
        for acc, x in zip(total, part):
            acc += x
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--atoms", type=int, default=2197)
    parser.add_argument("--chunks", type=int, default=8, help="frame chunks, one task each")
    parser.add_argument("--workers", type=int, default=4, help="worker processes of LocalCluster")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--data", help="directory for the .npy files (default: a temporary one)")
    args = parser.parse_args()
    if args.atoms < 512:
        parser.error("--atoms must be at least 512 (8 lattice sites per side, so that the cutoff "
                     "4 stays below half the box)")

    with tempfile.TemporaryDirectory() as tmp:
        directory = os.path.abspath(args.data or tmp)
        write_trajectory(directory, args.frames, args.atoms)
        chunks = frame_chunks(0, args.frames, args.chunks)
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                         processes=True, dashboard_address=None))
        with client:
            rdf_parts = client.gather(client.map(rdf_task, [directory] * len(chunks),
                                                 *zip(*chunks), pure=False))
            ssf_parts = client.gather(client.map(ssf_task, [directory] * len(chunks),
                                                 *zip(*chunks), pure=False))
        counts, denom = add_up(rdf_parts)
        s_sum, s_counts = add_up(ssf_parts)

        # One in-process call over the whole trajectory, threaded with the same cuts, and one
        # single-threaded call (its float sums are added in another order).
        frac, cell = load(directory)
        T, k = args.frames, len(chunks)
        counts_k, denom_k = rdf(frac, cell, 0, T, k)
        counts_1, denom_1 = rdf(frac, cell, 0, T, 1)
        s_sum_k, s_counts_k = ssf(frac, 0, T, k)
        s_sum_1, s_counts_1 = ssf(frac, 0, T, 1)

    r = (np.arange(NBINS) + 0.5) * DR
    g = counts / denom
    print(f"{T} frames of {args.atoms} atoms in {k} chunks on {args.scheduler or 'a LocalCluster'}")
    print("\ng(r) added up over the chunks")
    print("     r   g(r)")
    for b in range(5, NBINS, 3):
        print(f"  {r[b]:4.2f}  {g[b]:5.3f}")
    print("\nS(q) added up over the chunks (shell b: q near 2 pi b / L)")
    print("  shell  samples   S(q)")
    for b in range(1, MAX_N + 1):
        print(f"  {b:5d}  {s_counts[b]:7d}  {s_sum[b] / s_counts[b]:6.3f}")

    checks = [
        ("g(r) pair counts equal to one call", np.array_equal(counts, counts_1)),
        (f"g(r) denominators bit for bit those of n_threads={k}", np.array_equal(denom, denom_k)),
        (f"g(r) pair counts equal to those of n_threads={k}", np.array_equal(counts, counts_k)),
        ("g(r) denominators within 1e-12 of one thread",
         np.allclose(denom, denom_1, rtol=1e-12, atol=0.0)),
        ("S(q) sample counts equal to one call", np.array_equal(s_counts, s_counts_1)),
        (f"S(q) sums bit for bit those of n_threads={k}", np.array_equal(s_sum, s_sum_k)),
        (f"S(q) sample counts equal to those of n_threads={k}",
         np.array_equal(s_counts, s_counts_k)),
        ("S(q) sums within 1e-12 of one thread",
         np.allclose(s_sum, s_sum_1, rtol=1e-12, atol=1e-12 * np.abs(s_sum_1).max())),
    ]
    print()
    for text, ok in checks:
        print(f"  {'yes' if ok else 'NO '}  {text}")
    if not all(ok for _, ok in checks):
        sys.exit(1)


if __name__ == "__main__":
    main()
