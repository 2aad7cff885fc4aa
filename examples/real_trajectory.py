"""Structure and dynamics of the water oxygens of a real trajectory.

Reads the adenylate kinase in water system that MDAnalysisTests ships (GROMACS, constant
pressure, a triclinic box, 11,084 water oxygens, 10 frames 100 ps apart) with MDAnalysis, turns
it into the arrays the kernels expect and prints g(r) O-O, the MSD, S(q), the self van Hove
function G_s(r, t) and the self intermediate scattering function F_s(q, t) with their bin
centres, and the four-point susceptibility chi4(t). Each result is checked against an independent
computation (MDAnalysis, freud where it is installed, plain NumPy); the example ends with exit
status 1 if one of them differs by more than the rounding of that computation explains.

    python -m pip install ".[examples]"
    python examples/real_trajectory.py            # --frames 3 for a quicker run
"""
import argparse
import sys
import warnings

import numpy as np

try:
    import MDAnalysis as mda
    from MDAnalysis.lib.mdamath import triclinic_vectors
    from MDAnalysisTests.datafiles import TPR, XTC
except ImportError:
    print('This example needs MDAnalysis and MDAnalysisTests: python -m pip install ".[examples]"')
    sys.exit(0)

import hetdyn
import pairstat
import pairtime
import segdisp
import wavestat
import wavetime

parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
parser.add_argument("--frames", type=int, default=10, help="frames to read (at most 10)")
parser.add_argument("--threads", type=int, default=4)
args = parser.parse_args()
if args.frames < 2:
    parser.error("--frames must be at least 2")
warnings.filterwarnings("ignore", module="MDAnalysis")   # topology notes that do not matter here

mismatches = []


def check(what, peer, ours, theirs, tol):
    """Prints the largest difference from an independent computation, relative to the largest
    value; notes it as a mismatch when it is above tol."""
    diff = np.abs(np.asarray(theirs) - ours).max() / np.abs(ours).max()
    ok = diff <= tol
    print(f"  {what}: largest difference from {peer} {diff:.1e}{'' if ok else '  MISMATCH'}")
    if not ok:
        mismatches.append(f"{what} vs {peer}")


# --- Reading: Cartesian positions, cells (rows = cell vectors a, b, c), volumes ---------------
u = mda.Universe(TPR, XTC)
ow = u.select_atoms("name OW")
T, N = min(args.frames, len(u.trajectory)), len(ow)
dt = u.trajectory.dt                                          # ps between frames
xyz = np.empty((T, N, 3))
cell = np.empty((T, 3, 3))
for t, ts in enumerate(u.trajectory[:T]):
    xyz[t] = ow.positions
    cell[t] = triclinic_vectors(ts.dimensions)                # rows a, b, c: cell[t] = H
vol = np.abs(np.linalg.det(cell))
inv = np.linalg.inv(cell)

# Fractional coordinates s with r = s @ H, as they come (the kernels take any periodic image).
frac = np.einsum("tni,tij->tnj", xyz, inv)

# Unwrapped positions: each frame-to-frame step is taken to the nearest image in the later
# frame's cell, then the steps are added up.
shifts = np.stack(np.meshgrid(*[[-1, 0, 1]] * 3, indexing="ij"), -1).reshape(-1, 3)
unwrapped = np.empty_like(xyz)
unwrapped[0] = xyz[0]
for t in range(1, T):
    step = xyz[t] - xyz[t - 1]
    base = step - np.rint(step @ inv[t]) @ cell[t]
    images = base[:, None, :] + (shifts @ cell[t])[None]      # (N, 27, 3)
    nearest = np.argmin((images ** 2).sum(-1), axis=1)
    unwrapped[t] = unwrapped[t - 1] + images[np.arange(N), nearest]
print(f"{N} water oxygens, {T} frames {dt:.0f} ps apart, "
      f"box volume {vol.min():.0f}..{vol.max():.0f} A^3")

# --- g(r) O-O ----------------------------------------------------------------------------------
dr, nbins = 0.1, 100                                          # the cutoff is nbins * dr = 10 A
counts, denom = pairstat.rdf(frac, frac, cell, np.ones((T, 3), bool), vol,
                             periodic_all=True, cell_static=False, same=True, start=0, stop=T,
                             r_max=nbins * dr, dr=dr, nbins=nbins, mode_int=1, skin=0.0,
                             n_threads=args.threads)    # skin 0: atoms move far between frames
g = counts / denom
r = (np.arange(nbins) + 0.5) * dr                             # bin b covers [b dr, (b+1) dr)
peak = int(np.argmax(g))
print(f"\ng(r) O-O: first peak g = {g[peak]:.3f} at r = {r[peak]:.2f} A")
print("    r/A    g(r)")
for b in sorted(set(range(peak - 4, peak + 5)) | set(range(20, nbins, 5))):  # finer at the peak
    print(f"  {r[b]:5.2f}  {g[b]:6.3f}")

from MDAnalysis.analysis.rdf import InterRDF                  # noqa: E402

ref = InterRDF(ow, ow, nbins=nbins, range=(0.0, nbins * dr), exclusion_block=(1, 1)).run(
    stop=T, backend="multiprocessing", n_workers=args.threads)
# InterRDF divides by the mean volume, the kernel adds N (N-1) / V_t frame by frame; with
# float32 distances a few pairs land on the other side of a bin edge.
check("g(r)", "MDAnalysis InterRDF", g, ref.results.rdf, 1e-3)
check("pair counts", "MDAnalysis InterRDF", counts, ref.results.count, 1e-4)
try:
    import freud
except ImportError:
    freud = None
if freud is not None:
    fr = freud.density.RDF(bins=nbins, r_max=nbins * dr)
    for t in range(T):                                        # freud's matrix: columns a, b, c
        fr.compute(system=(freud.box.Box.from_matrix(cell[t].T), xyz[t]), reset=False)
    check("pair counts", "freud RDF", counts, fr.bin_counts, 1e-4)

# --- MSD ---------------------------------------------------------------------------------------
# One call per lag with a single block of all T - lag origins: the MSD over every origin.
# (One call with many lags would give every lag only the T - max(lags) common origins.)
lags = np.arange(T)
msd = np.array([np.trace(segdisp.msd_block_tensor(unwrapped, np.array([lag]),
                                                  np.array([0, T - lag]))[0, 0])
                for lag in lags])
print("\nMSD of the water oxygens")
print("    t/ps  MSD/A^2")
for lag in lags:
    print(f"  {lag * dt:6.0f}  {msd[lag]:7.2f}")

from MDAnalysis.analysis.msd import EinsteinMSD                # noqa: E402
from MDAnalysis.coordinates.memory import MemoryReader         # noqa: E402

unwrapped_u = mda.Merge(ow)
unwrapped_u.load_new(unwrapped.astype(np.float32), format=MemoryReader)
ref = EinsteinMSD(unwrapped_u, select="all", msd_type="xyz", fft=False).run()
check("MSD", "MDAnalysis EinsteinMSD (float32)", msd, ref.results.timeseries, 1e-5)
if freud is not None:
    fm = freud.msd.MSD(mode="window")
    fm.compute(unwrapped)
    check("MSD", "freud MSD (float32)", msd, fm.msd, 1e-5)

# --- S(q) --------------------------------------------------------------------------------------
# Integer wave vectors n with q = 2 pi inverse(H) n; ssf_shell_varcell picks per frame those with
# k_min < |q| <= k_max and puts each into shell trunc(|q| / dk). A sample of at most 40 vectors
# per shell (shells of frame 0) keeps the run short.
k_min, k_max, dk = 0.0, 3.0, 0.25
nsh = int(k_max / dk)
reach = np.ceil(1.05 * k_max * np.linalg.norm(cell[0], axis=1) / (2 * np.pi)).astype(int)
n_all = np.stack(np.meshgrid(*[np.arange(-m, m + 1) for m in reach], indexing="ij"),
                 -1).reshape(-1, 3)
q0 = np.linalg.norm(2 * np.pi * n_all @ inv[0].T, axis=1)
n_all, q0 = n_all[(q0 > 0) & (q0 <= 1.05 * k_max)], q0[(q0 > 0) & (q0 <= 1.05 * k_max)]
rng = np.random.default_rng(0)
picked = [rng.permutation(np.nonzero((q0 >= b * dk) & (q0 < (b + 1) * dk))[0])[:40]
          for b in range(nsh + 1)]
k_int = np.ascontiguousarray(n_all[np.concatenate(picked)], dtype=np.int32)
s_sum, s_counts = wavestat.ssf_shell_varcell(frac, frac, cell, k_int, k_min, k_max, dk, True,
                                             0, T, nsh, n_threads=args.threads)
S = s_sum / np.maximum(s_counts, 1)
print("\nS(q) of the water oxygens")
print("  q/A^-1  samples   S(q)")
for b in np.nonzero(s_counts)[0]:
    print(f"  {(b + 0.5) * dk:6.3f}  {s_counts[b]:7d}  {S[b]:6.3f}")

ref_sum, ref_counts = np.zeros(nsh), np.zeros(nsh, dtype=np.int64)
for t in range(T):
    q = np.linalg.norm(2 * np.pi * k_int @ inv[t].T, axis=1)
    shell = np.trunc(q / dk).astype(int)
    keep = (q > k_min) & (q <= k_max) & (shell < nsh)
    rho = np.exp(2j * np.pi * frac[t] @ k_int[keep].T).sum(axis=0)
    np.add.at(ref_sum, shell[keep], np.abs(rho) ** 2 / N)
    np.add.at(ref_counts, shell[keep], 1)
if not np.array_equal(ref_counts, s_counts):
    mismatches.append("S(q) samples vs NumPy")
check("S(q)", "NumPy", S, ref_sum / np.maximum(ref_counts, 1), 1e-9)

# --- G_s(r, t) ---------------------------------------------------------------------------------
vh_lags = np.array([lag for lag in (1, 2, 5) if lag < T], dtype=np.int32)
dr_s, nbins_s = 1.0, 40
rows = np.array([[k, k + 1] for k in range(len(vh_lags))], dtype=np.int32)  # every lag covered
G, n_origins = pairtime.vhf_self(unwrapped, cell, r_max=nbins_s * dr_s, dr=dr_s, nbins=nbins_s,
                                 mode_int=1, n_threads=args.threads, lags=vh_lags,
                                 lag_idx_slices=rows, cell_static=False)
r_s = (np.arange(nbins_s) + 0.5) * dr_s
print("\nself van Hove G_s(r, t) of the water oxygens, in A^-3")
print("    r/A" + "".join(f"  {lag * dt:6.0f} ps" for lag in vh_lags))
for b in range(0, nbins_s, 4):
    print(f"  {r_s[b]:5.1f}" + "".join(f"  {G[k, b]:9.2e}" for k in range(len(vh_lags))))

edges = np.arange(nbins_s + 1) * dr_s
shell_vol = 4.0 / 3.0 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
ref = np.array([np.histogram(np.linalg.norm(unwrapped[lag:] - unwrapped[:T - lag], axis=-1),
                             bins=edges)[0] / (shell_vol * (T - lag) * N) for lag in vh_lags])
check("G_s", "NumPy", G, ref, 1e-12)

# --- F_s(q, t) ---------------------------------------------------------------------------------
# The wave vectors of S(q), chosen again for each later frame t1 from its own cell (q_min < |q| <=
# q_max, shell trunc(|q| / dq)); the phase of an atom is q . (r(t1) - r(t1 - lag)) on unwrapped
# positions. t1_slices are rows of later frames, the unit of parallel work.
t1_rows = np.array([[t, t + 1] for t in range(T)], dtype=np.int32)
Fs, fs_counts, fs_origins = wavetime.isf_self(unwrapped, cell, k_int, None, k_min, k_max, dk,
                                              nsh, vh_lags, n_threads=args.threads,
                                              t1_slices=t1_rows, cell_static=False)
print("\nself intermediate scattering F_s(q, t) of the water oxygens (NaN: no vector)")
print("  q/A^-1" + "".join(f"  {lag * dt:6.0f} ps" for lag in vh_lags))
for b in range(nsh):
    print(f"  {(b + 0.5) * dk:6.3f}" + "".join(f"  {Fs[k, b]:9.3f}" for k in range(len(vh_lags))))

ref_F = np.zeros((len(vh_lags), nsh))
ref_counts = np.zeros((len(vh_lags), nsh), dtype=np.int64)
for k, lag in enumerate(vh_lags):
    for t1 in range(lag, T):
        q = np.linalg.norm(2 * np.pi * k_int @ inv[t1].T, axis=1)
        shell = np.trunc(q / dk).astype(int)
        keep = (q > k_min) & (q <= k_max) & (shell < nsh)
        ds = (unwrapped[t1] - unwrapped[t1 - lag]) @ inv[t1]    # fractional in the later cell
        np.add.at(ref_F[k], shell[keep], np.cos(2 * np.pi * ds @ k_int[keep].T).mean(axis=0))
        np.add.at(ref_counts[k], shell[keep], 1)
if not np.array_equal(ref_counts, fs_counts):
    mismatches.append("F_s samples vs NumPy")
seen = fs_counts > 0
check("F_s", "NumPy", Fs[seen], ref_F[seen] / ref_counts[seen], 1e-9)

# --- chi4(t) -----------------------------------------------------------------------------------
# An oxygen is mobile over a frame pair when it moved at least a; Q is the mobile fraction of the
# pair and chi4 = N (<Q^2> - <Q>^2) over the pairs of each lag. t1_slices are rows of later
# frames, the unit of parallel work.
a = 12.0                                                      # A, near the rms step of 100 ps
chi_lags = np.arange(1, T, dtype=np.int32)
chi4, Q_mean, chi_origins = hetdyn.chi4(unwrapped, a, chi_lags, n_threads=args.threads,
                                        t1_slices=t1_rows)
print(f"\nchi4(t) of the water oxygens, mobile when moved at least {a:.0f} A")
print("    t/ps  pairs    <Q>    chi4")
for k, lag in enumerate(chi_lags):
    print(f"  {lag * dt:6.0f}  {chi_origins[k]:5.0f}  {Q_mean[k]:5.3f}  {chi4[k]:6.3f}")

Q = [((unwrapped[lag:] - unwrapped[:T - lag]) ** 2).sum(-1) >= a * a for lag in chi_lags]
Q = [q.mean(axis=1) for q in Q]                               # mobile fraction per frame pair
check("<Q>", "NumPy", Q_mean, [q.mean() for q in Q], 1e-12)
check("chi4", "NumPy", chi4, [N * (np.mean(q * q) - q.mean() ** 2) for q in Q], 1e-9)

if mismatches:
    print("\nMISMATCH: " + ", ".join(mismatches))
    sys.exit(1)
