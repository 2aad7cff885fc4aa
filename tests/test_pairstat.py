import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pairstat

sys.path.insert(0, os.path.dirname(__file__))
from images import integer_shifts, wrap_unit  # noqa: E402
import brute_pairstat as brute  # noqa: E402

CELLS = {
    "ortho": np.array([[6.0, 0.0, 0.0], [0.0, 7.0, 0.0], [0.0, 0.0, 8.0]]),
    "skewed": np.array([[6.0, 0.0, 0.0], [4.2, 5.5, 0.0], [-3.1, 2.4, 6.5]]),
}


def make_system(cell_kind="ortho", T=3, na=25, nb=30, seed=0, jitter=0.03):
    rng = np.random.default_rng(seed)
    cell = np.tile(CELLS[cell_kind], (T, 1, 1)) + rng.normal(scale=jitter, size=(T, 3, 3))
    vol = np.abs(np.linalg.det(cell))
    posA = rng.random((T, na, 3))
    posB = rng.random((T, nb, 3))
    pbc = np.ones((T, 3), dtype=bool)
    return posA, posB, cell, pbc, vol


def heights(cell, axes):
    rows = cell[list(axes)]
    g_inv = np.linalg.inv(rows @ rows.T)
    return 1.0 / np.linalg.norm(g_inv @ rows, axis=1)


def call(posA, posB, cell, pbc, vol, periodic_all=True, cell_static=False, same=False, start=0,
         stop=None, r_max=1.0, dr=0.1, nbins=20, mode_int=1, skin=0.0, n_threads=1):
    stop = posA.shape[0] if stop is None else stop
    return pairstat.rdf(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop,
                        r_max, dr, nbins, mode_int, skin, n_threads)


def check_against_brute(args, kw, n_threads=1, shifts=3):
    counts, denom = call(*args, n_threads=n_threads, **kw)
    kw_b = {k: v for k, v in kw.items() if k != "skin"}
    stop = kw_b.pop("stop", args[0].shape[0])
    start = kw_b.pop("start", 0)
    bc, bd = brute.rdf(*args, kw_b.pop("periodic_all", True), kw_b.pop("cell_static", False),
                       kw_b.pop("same", False), start, stop, kw_b.pop("r_max", 1.0),
                       kw_b.pop("dr"), kw_b.pop("nbins"), kw_b.pop("mode_int"),
                       n_threads=n_threads, shifts=shifts)
    np.testing.assert_array_equal(counts, bc)
    np.testing.assert_allclose(denom, bd, rtol=1e-12, atol=0)
    return counts, denom


# ---------------------------------------------------------------------------------------------
# Counts and denominators against an all-pairs search over explicit images


@pytest.mark.parametrize("mode", range(1, 8))
@pytest.mark.parametrize("cell_kind", ["ortho", "skewed"])
@pytest.mark.parametrize("flags", ["periodic_all", "periodic_all+static", "mixed_pbc",
                                   "mixed_pbc+static"])
@pytest.mark.parametrize("skin", [0.0, 0.4])
def test_counts_match_brute_force(mode, cell_kind, flags, skin):
    posA, posB, cell, pbc, vol = make_system(cell_kind, seed=mode)
    axes = brute.MODE_AXES[mode]
    periodic_all = flags.startswith("periodic_all")
    if periodic_all:
        r_eff = 0.97 * min(heights(c, axes).min() for c in cell) / 2  # just below the limit
    else:
        pbc = np.random.default_rng(7).random(pbc.shape) < 0.6
        r_eff = 1.3 * heights(cell[0], axes).min()  # beyond half a plane spacing: 2 shells
    dr = 0.05
    nbins = int(r_eff / dr)
    kw = dict(periodic_all=periodic_all, cell_static=flags.endswith("static"), dr=dr,
              nbins=nbins, mode_int=mode, skin=skin)
    counts, _ = check_against_brute((posA, posB, cell, pbc, vol), kw, shifts=4)
    assert counts.sum() > 0
    # Frames split over threads: whole counts agree exactly with one thread unless the
    # static cell follows the chunks.
    many, _ = call(posA, posB, cell, pbc, vol, n_threads=3, **kw)
    if not kw["cell_static"]:
        np.testing.assert_array_equal(many, counts)


@pytest.mark.parametrize("mode", [1, 2, 4])
def test_open_axes_take_coordinates_outside_the_cell(mode):
    # Open axes need no wrapping: atoms spread over three cell lengths are gridded into the
    # edge cells and still found.
    posA, posB, cell, pbc, vol = make_system("skewed", T=2, na=40, nb=40, seed=30 + mode)
    pbc[:] = [False, True, False]
    for p in (posA, posB):
        p[..., 0] = p[..., 0] * 3 - 1
        p[..., 2] = p[..., 2] * 3 - 1
    kw = dict(periodic_all=False, dr=0.05, nbins=40, mode_int=mode, skin=0.3)
    counts, _ = check_against_brute((posA, posB, cell, pbc, vol), kw)
    assert counts.sum() > 0


def periodic_mask(pbc, periodic_all):
    """(T, 1, 3) flags of the axes that are periodic in each frame."""
    return (np.ones_like(pbc) if periodic_all else pbc)[:, None, :]


def wrapped(pos, pbc, periodic_all):
    """pos wrapped into [0, 1) on the periodic axes of each frame, in float64."""
    return wrap_unit(pos, periodic_mask(pbc, periodic_all)[:, 0, :])


def other_images(pos, pbc, periodic_all, rng):
    """pos moved by whole cells along the periodic axes: shifts in [-2, 3) per frame, atom and
    axis, a tenth of them +-1000. Open axes keep their values."""
    n = integer_shifts(rng, pos.shape, far=0.1).astype(np.float64)
    return pos + np.where(periodic_mask(pbc, periodic_all), n, 0.0)


@pytest.mark.parametrize("mode", [1, 2, 5])
@pytest.mark.parametrize("flags", ["periodic_all", "periodic_all+static", "open_axis",
                                   "open_axis+static"])
@pytest.mark.parametrize("skin", [0.0, 0.3])
def test_any_periodic_image_counts_as_the_wrapped_coordinate(mode, flags, skin):
    # Atoms that move by a fifth of an angstrom per frame and cross the cell's faces, each
    # frame given in other periodic images: the counts are those of the coordinates wrapped
    # into [0, 1) and of the all-pairs minimum image, also while the list is reused.
    pos, cell, pbc, vol = slow_trajectory(T=8, n=55, step=0.12, seed=70 + mode, cell_drift=0.003)
    periodic_all = flags.startswith("periodic_all")
    axes = brute.MODE_AXES[mode]
    if periodic_all:
        r_eff = 0.95 * min(heights(c, axes).min() for c in cell) / 2
    else:
        pbc[:, 1] = False  # open: its coordinates spread over three cell lengths, kept as given
        pos[..., 1] = pos[..., 1] * 3 - 1
        r_eff = 1.3 * heights(cell[0], axes).min()
    rng = np.random.default_rng(mode)
    shifted = other_images(pos, pbc, periodic_all, rng)
    posA, posB = shifted[:, :25], shifted[:, 25:]
    dr = 0.05
    kw = dict(periodic_all=periodic_all, cell_static=flags.endswith("static"), dr=dr,
              nbins=int(r_eff / dr), mode_int=mode, skin=skin)
    got = call(posA, posB, cell, pbc, vol, **kw)
    ref = call(wrapped(posA, pbc, periodic_all), wrapped(posB, pbc, periodic_all), cell, pbc,
               vol, **kw)
    np.testing.assert_array_equal(got[0], ref[0])
    assert got[1].tobytes() == ref[1].tobytes()
    counts, _ = check_against_brute((posA, posB, cell, pbc, vol), kw, shifts=4)
    assert counts.sum() > 0
    if not kw["cell_static"]:
        np.testing.assert_array_equal(call(posA, posB, cell, pbc, vol, n_threads=3, **kw)[0],
                                      counts)


@pytest.mark.parametrize("mode", [1, 3, 7])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_one_buffer_in_any_periodic_image(mode, dtype):
    # One buffer for both sets stays one buffer when its frames are wrapped; float32
    # coordinates, a tiny negative one among them, are widened and wrapped in double.
    pos, cell, pbc, vol = slow_trajectory(T=6, n=50, step=0.12, seed=80 + mode)
    pbc[::2, 2] = False
    shifted = other_images(pos, pbc, False, np.random.default_rng(mode)).astype(dtype)
    shifted[0, 0] = -1e-8
    kw = dict(same=True, periodic_all=False, dr=0.05, nbins=60, mode_int=mode, skin=0.4)
    got = call(shifted, shifted, cell, pbc, vol, **kw)
    w = wrapped(shifted, pbc, False)
    np.testing.assert_array_equal(got[0], call(w, w, cell, pbc, vol, **kw)[0])
    np.testing.assert_array_equal(got[0], call(shifted, shifted.copy(), cell, pbc, vol, **kw)[0])
    bc, _ = brute.rdf(shifted, shifted, cell, pbc, vol, False, False, True, 0, 6, 1.0, 0.05, 60,
                      mode, shifts=4)
    np.testing.assert_array_equal(got[0], bc)


@pytest.mark.parametrize("skin", [1e7, 1e300, np.inf])
@pytest.mark.parametrize("mode", [1, 2, 6])
def test_enormous_skin_searches_a_bounded_image_range(skin, mode):
    # rc of 1e6 cell lengths or more: every pair is listed, the image search still ends quickly
    # and the counts are those of a list rebuilt at every frame.
    pos, cell, pbc, vol = slow_trajectory(T=4, n=30, seed=31)
    kw = dict(same=True, periodic_all=False, dr=0.05, nbins=60, mode_int=mode)
    np.testing.assert_array_equal(call(pos, pos, cell, pbc, vol, skin=skin, **kw)[0],
                                  call(pos, pos, cell, pbc, vol, skin=0.0, **kw)[0])


# The far-coordinate calls below once searched up to (2 * 2^20 + 1)^3 image shifts per pair.
# Each runs in a subprocess: a hang fails its test, not the run.
FAR_SEARCHES = {
    "infinite skin, one B atom at 1e12": dict(skin=np.inf),
    "infinite cutoff, every B atom at 1e12": dict(dr=1.7976931348623157e308,
                                                  periodic_all=False),
    "skin 1e300, one B frame at -1e12": dict(skin=1e300),
    "cutoff 1e13 with every B atom at 1e12": dict(dr=1e12, nbins=10, periodic_all=False),
    "cutoff 1e13 with every B atom at 1e12 on an open axis": dict(dr=1e12, nbins=10,
                                                                  periodic_all=False),
}

SEARCH_TOO_LARGE = ("Minimum-image search too large: a separation far beyond the cell on an "
                    "open axis, or a cell too skewed for the search radius.")


def far_search_system(case):
    posA, posB, cell, pbc, vol = make_system("skewed", T=3, na=12, nb=12, seed=50)
    if case.startswith("infinite skin"):
        posB[0, 5, 0] = 1e12
    elif case.startswith("skin 1e300"):
        posB[1] = -1e12
    else:
        posB[:] = 1e12
    if case.endswith("open axis"):
        pbc[:, 0] = False
    kw = dict(periodic_all=True, dr=0.1, nbins=20, skin=0.3)
    kw.update(FAR_SEARCHES[case])
    return (posA, posB, cell, pbc, vol), kw


def run_timed_call(tmp_path, args, kw):
    """rdf(*args, **kw) in a fresh interpreter: its result or RuntimeError text, and the seconds
    the call took."""
    np.savez(tmp_path / "args.npz", *args)
    (tmp_path / "kw.json").write_text(json.dumps(kw))
    script = textwrap.dedent(f"""
        import json, time, numpy as np, pairstat
        arrays = np.load({str(tmp_path / "args.npz")!r})
        args = [arrays[f"arr_{{i}}"] for i in range(5)]
        kw = json.loads(open({str(tmp_path / "kw.json")!r}).read())
        t = time.perf_counter()
        try:
            out = dict(counts=pairstat.rdf(*args, **kw)[0].tolist())
        except RuntimeError as e:
            out = dict(error=str(e))
        out["seconds"] = time.perf_counter() - t
        print(json.dumps(out))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize("mode", [1, 2, 5])
@pytest.mark.parametrize("case", list(FAR_SEARCHES))
def test_far_coordinates_with_a_huge_search_radius_finish(case, mode, tmp_path):
    args, kw = far_search_system(case)
    kw = dict(kw, cell_static=False, same=False, start=0, stop=3, r_max=1.0, mode_int=mode)
    out = run_timed_call(tmp_path, args, kw)
    assert out["seconds"] < 1.0
    if case.endswith("open axis"):
        # Every pair lies within the cutoff; in 3-D its distance, 1e12 cells along an open
        # axis of a skewed cell, is known only through a search too large to run. On periodic
        # axes the coordinates are wrapped and such a search does not arise.
        if mode == 1:
            assert out["error"] == SEARCH_TOO_LARGE
        else:
            assert sum(out["counts"]) == 3 * 12 * 12
        return
    counts = np.array(out["counts"])
    if case.startswith("infinite cutoff"):
        # Every pair lies within the cutoff, in bin floor(d / dr) = 0.
        assert counts[0] == 3 * 12 * 12 and not counts[1:].any()
        return
    bc, _ = brute.rdf(*args, kw["periodic_all"], False, False, 0, 3, 1.0, kw["dr"], kw["nbins"],
                      mode, shifts=3)
    np.testing.assert_array_equal(counts, bc)


@pytest.mark.parametrize("mode", [1, 2])
def test_strongly_skewed_cell_on_the_grid(mode):
    # Plane spacings far below the row lengths; a cutoff within one spacing keeps the grid.
    rng = np.random.default_rng(40 + mode)
    rows = np.array([[6.0, 0.0, 0.0], [5.2, 1.9, 0.0], [4.7, 1.1, 1.6]])
    T, n = 2, 80
    cell = np.tile(rows, (T, 1, 1)) + rng.normal(scale=0.01, size=(T, 3, 3))
    vol = np.abs(np.linalg.det(cell))
    pos = rng.random((T, n, 3))
    h = min(heights(c, brute.MODE_AXES[mode]).min() for c in cell)
    kw = dict(same=True, dr=0.01, nbins=int(0.45 * h / 0.01), mode_int=mode, skin=0.05)
    counts, _ = check_against_brute((pos, pos, cell, np.ones((T, 3), bool), vol), kw, shifts=4)
    assert counts.sum() > 0


# Three rows within about a tenth of a degree of each other: the plane spacings computed from
# this cell's Gram matrix are off by some 1e-4 of their value, far more than its row lengths
# and spacings alone suggest.
NEAR_COPLANAR = np.array([
    [-0.3831888120680442, -0.0047468506574975065, 0.7480148758660229],
    [-0.38300461274905045, -0.005817316671964302, 0.748102443343673],
    [-0.38270197197403516, -0.00575252408518979, 0.7482578896102462]])


@pytest.mark.parametrize("case", ["image window", "grid cells"])
def test_nearly_coplanar_cell_keeps_pairs_just_inside_the_cutoff(case):
    # One pair along the direction in which the first fractional coordinate grows fastest with
    # distance, open axes: with the image window (or the grid cells) taken from the computed
    # spacings as they are, the pair was dropped.
    cell = NEAR_COPLANAR
    g_inv = np.linalg.inv(cell @ cell.T)
    dual = g_inv[0] / g_inv[0, 0]  # fractional direction with the largest s_0 per distance
    if case == "image window":
        posA = np.array([[[0.25, 0.5, 0.75]]])
        posB = posA + 3.0 * dual
    else:
        # a list radius just above a quarter of the spacing along row 0: four grid cells if
        # sized by the computed spacing, and a pair that spans two of them
        rc = 0.25 * (1 + 5e-5) / math.sqrt(g_inv[0, 0])
        posA = np.array([[[0.249998, 0.5, 0.5]]])
        posB = posA + 0.25001 * dual
    d = float(np.linalg.norm((posB - posA)[0, 0] @ cell))
    r_eff = d * (1 + 1e-5) if case == "image window" else rc
    args = (posA, posB, cell[None], np.zeros((1, 3), bool), np.ones(1))
    kw = dict(periodic_all=False, dr=r_eff, nbins=1, mode_int=1, skin=0.0)
    counts, _ = check_against_brute(args, kw)
    assert counts.tolist() == [1.0]


def test_tiny_cutoff_keeps_the_grid_small():
    # A cutoff of 1e-4 in a box of 10 would ask for 512^3 cells; the grid is capped.
    posA = np.array([[[0.5, 0.5, 0.5], [0.1, 0.2, 0.3]]])
    posB = posA + np.array([3.5e-6, 0.0, 0.0])
    cell = 10 * np.eye(3)[None]
    counts, _ = call(posA, posB, cell, np.ones((1, 3), bool), np.array([1e3]), dr=1e-5,
                     nbins=10, skin=0.0)
    np.testing.assert_array_equal(np.nonzero(counts)[0], [3])
    assert counts[3] == 2


@pytest.mark.parametrize("mode", [1, 2, 5])
def test_large_cutoff_many_image_shells(mode):
    # A cutoff of several plane spacings: the search needs three or more shells per axis.
    posA, posB, cell, pbc, vol = make_system("skewed", na=12, nb=15, seed=3)
    cell = cell / 2.5
    vol = np.abs(np.linalg.det(cell))
    kw = dict(periodic_all=False, dr=0.05, nbins=130, mode_int=mode, skin=0.3)
    counts, _ = check_against_brute((posA, posB, cell, pbc, vol), kw, shifts=8)
    assert counts.sum() == 3 * 12 * 15


def search_outcome(v, R, inclusive, r_eff, dr, nbins):
    """What the kernel does with a searched squared distance v: the radius test, and the bin."""
    below = v <= R * R if inclusive else v < R * R
    q = math.sqrt(v) / dr if v < r_eff * r_eff else math.inf
    return below, math.floor(q) if 0 <= q < nbins else -1


@pytest.mark.parametrize("seed", range(4))
def test_bounded_image_search_decides_like_the_enumeration(seed):
    # Many shells with coordinates far outside the box, or a skewed cell, send the image search
    # through its bounded path (a level walk, or a decision from bounds alone). Whatever it
    # returns must give the radius test and the bin of the plain windowed enumeration.
    from _corvane_testhelpers import pairstat_min_image
    rng = np.random.default_rng(seed)
    cells = [np.diag([5.0, 6.0, 7.0]), CELLS["skewed"],
             np.array([[6.0, 0.0, 0.0], [5.2, 1.9, 0.0], [4.7, 1.1, 1.6]])]
    for _ in range(1500):
        rows = cells[rng.integers(0, 3)] * rng.uniform(0.5, 2.0)
        mode = int(rng.integers(1, 8))
        axes = list(brute.MODE_AXES[mode])
        h = heights(rows, axes).min()
        rc = h * rng.uniform(0.3, 25.0)
        periodic = [bool(x) for x in rng.random(len(axes)) < 0.85]
        ds = list((rng.random(len(axes)) - 0.5) * 2 * [0.5, 3.0, 50.0, 1e3][rng.integers(0, 4)])
        R = rc * (1.0 if rng.random() < 0.3 else rng.uniform(0.05, 1.0))
        inclusive = bool(rng.random() < 0.3)
        r_eff = R * rng.uniform(0.2, 1.0)
        nbins = int(rng.choice([1, 20, 2000]))
        args = (ds, list(rows.ravel()), mode, rc, periodic, R, inclusive, True, r_eff ** 2,
                r_eff / nbins, nbins)
        full = pairstat_min_image(*args, math.inf)
        bounded = pairstat_min_image(*args, 0.0)
        assert search_outcome(bounded, R, inclusive, r_eff, r_eff / nbins, nbins) == \
            search_outcome(full, R, inclusive, r_eff, r_eff / nbins, nbins), (args, full, bounded)


@pytest.mark.parametrize("same", [True, False])
def test_same_set_skips_only_the_diagonal(same):
    posA, _, cell, pbc, vol = make_system("skewed", na=30, seed=4)
    kw = dict(same=same, dr=0.1, nbins=20, mode_int=1, skin=0.5)
    check_against_brute((posA, posA, cell, pbc, vol), kw)
    # NA != NB: nothing is skipped, the denominators still use NB - 1.
    posB = posA[:, :20]
    check_against_brute((posA, posB, cell, pbc, vol), kw)


@pytest.mark.parametrize("mode", [1, 3, 7])
@pytest.mark.parametrize("skin", [0.0, 0.6])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_same_buffer_equals_a_copy(mode, skin, dtype):
    # One buffer for both sets lists each pair once and counts it twice.
    pos, cell, pbc, vol = slow_trajectory(T=6, n=50, seed=20 + mode)
    pos = pos.astype(dtype)
    kw = dict(same=True, periodic_all=False, dr=0.05, nbins=60, mode_int=mode, skin=skin)
    pbc[::2, 1] = False
    a = call(pos, pos, cell, pbc, vol, **kw)
    b = call(pos, pos.copy(), cell, pbc, vol, **kw)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    bc, _ = brute.rdf(pos, pos, cell, pbc, vol, False, False, True, 0, 6, 1.0, 0.05, 60, mode,
                      shifts=4)
    np.testing.assert_array_equal(a[0], bc)


@pytest.mark.parametrize("a_dtype,b_dtype", [(np.float32, np.float64), (np.float64, np.float32),
                                             (np.float32, np.float32), (np.int32, np.float64)])
def test_dtypes(a_dtype, b_dtype):
    posA, posB, cell, pbc, vol = make_system("skewed", seed=5)
    kw = dict(dr=0.1, nbins=20, mode_int=1, skin=0.2)
    if a_dtype == np.int32:  # the double path on a converted copy
        posA = (posA * 2).astype(np.int32)
        ref = call(posA.astype(np.float64), posB, cell, pbc, vol, **kw)
        got = call(posA, posB, cell, pbc, vol, **kw)
        np.testing.assert_array_equal(got[0], ref[0])
        return
    posA, posB = posA.astype(a_dtype), posB.astype(b_dtype)
    check_against_brute((posA, posB, cell, pbc, vol), kw)
    # float32 posA: posB is rounded to float32 before use.
    if a_dtype == np.float32 and b_dtype == np.float64:
        ref = call(posA, posB.astype(np.float32), cell, pbc, vol, **kw)
        got = call(posA, posB, cell, pbc, vol, **kw)
        np.testing.assert_array_equal(got[0], ref[0])
        np.testing.assert_array_equal(got[1], ref[1])


def test_non_contiguous_and_other_dtypes_are_converted():
    posA, posB, cell, pbc, vol = make_system("ortho", T=4, seed=6)
    kw = dict(dr=0.1, nbins=25, mode_int=1, skin=0.2)
    ref = call(posA, posB, cell, pbc, vol, **kw)
    big = np.zeros((4, posA.shape[1], 6))
    big[:, :, ::2] = posA
    got = call(big[:, :, ::2], posB, cell.astype(np.float32).astype(np.float64),
               pbc.astype(np.int8), vol.astype(np.float32).astype(np.float64), **kw)
    np.testing.assert_array_equal(got[0], ref[0])


def misaligned(a):
    """A copy of `a` in a buffer that starts one byte past an element boundary."""
    buf = np.zeros(a.nbytes + 1, np.uint8)
    view = buf[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize("names", [("posA",), ("posB",), ("cell",), ("vol",), ("posA", "posB"),
                                   ("posA", "posB", "cell", "vol")])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_misaligned_arrays_give_the_aligned_result(names, dtype, n_threads):
    # Views at an odd byte offset (packed records, memory maps) are read as aligned copies.
    posA, posB, cell, pbc, vol = make_system("skewed", T=4, na=20, nb=25, seed=11, jitter=0.05)
    args = dict(posA=posA.astype(dtype), posB=posB.astype(dtype), cell=cell, pbc=pbc, vol=vol)
    kw = dict(dr=0.1, nbins=19, mode_int=1, skin=0.3, n_threads=n_threads)
    if names == ("posA", "posB"):  # one buffer for both sets
        args["posB"] = args["posA"]
        kw["same"] = True
    ref = call(**args, **kw)
    odd = {k: misaligned(v) for k, v in args.items() if k in names}
    if "posB" in odd and kw.get("same"):
        odd["posB"] = odd["posA"]
    got = call(**dict(args, **odd), **kw)
    np.testing.assert_array_equal(got[0], ref[0])
    np.testing.assert_array_equal(got[1], ref[1])
    assert got[0].sum() > 0


def test_pbc_bytes_other_than_one_are_periodic():
    # A bool array made from raw bytes may hold any byte value; every nonzero one is true.
    posA, posB, cell, _, vol = make_system("skewed", T=3, seed=12)
    raw = np.array([[2, 0, 255], [0, 7, 1], [1, 1, 0]], np.uint8)
    kw = dict(periodic_all=False, dr=0.1, nbins=25, mode_int=1, skin=0.3)
    got = call(posA, posB, cell, raw.view(bool), vol, **kw)
    ref = call(posA, posB, cell, raw != 0, vol, **kw)
    np.testing.assert_array_equal(got[0], ref[0])


# ---------------------------------------------------------------------------------------------
# Frame range and threads


def test_range_is_clamped():
    posA, posB, cell, pbc, vol = make_system(T=4)
    kw = dict(dr=0.1, nbins=25, mode_int=1)
    whole = call(posA, posB, cell, pbc, vol, **kw)
    clamped = call(posA, posB, cell, pbc, vol, start=-5, stop=4 + 10, **kw)
    np.testing.assert_array_equal(whole[0], clamped[0])
    np.testing.assert_array_equal(whole[1], clamped[1])
    part = call(posA, posB, cell, pbc, vol, start=1, stop=3, **kw)
    ref = brute.rdf(posA, posB, cell, pbc, vol, True, False, False, 1, 3, 1.0, 0.1, 25, 1)
    np.testing.assert_array_equal(part[0], ref[0])


@pytest.mark.parametrize("T,n_threads", [(10, 3), (7, 100), (5, 2), (1, 8), (6, 6)])
def test_threads_follow_the_frame_split(T, n_threads):
    # With cell_static each chunk measures its frames in its own first frame's cell, so the
    # denominators show where the range was cut: chunks of ceil/floor(T / k) frames.
    rng = np.random.default_rng(T)
    posA, posB, cell, pbc, vol = make_system("skewed", T=T, na=10, nb=12, seed=T)
    cell = cell * (1 + 0.05 * np.arange(T))[:, None, None]
    vol = vol * (1 + rng.random(T))
    kw = dict(cell_static=True, periodic_all=True, dr=0.1, nbins=15, mode_int=1, skin=0.3)
    check_against_brute((posA, posB, cell, pbc, vol), kw, n_threads=n_threads)


def test_thread_counts_agree_on_a_moving_system():
    posA, posB, cell, pbc, vol = make_system("skewed", T=9, na=40, nb=40, seed=8, jitter=0.1)
    kw = dict(dr=0.05, nbins=38, mode_int=1, skin=0.3)
    one = call(posA, posB, cell, pbc, vol, **kw)
    for n in (2, 4, 9, 50):
        many = call(posA, posB, cell, pbc, vol, n_threads=n, **kw)
        np.testing.assert_array_equal(many[0], one[0])
        np.testing.assert_allclose(many[1], one[1], rtol=1e-13)


def test_single_chunk_result_is_returned_unchanged():
    posA, posB, cell, pbc, vol = make_system(T=3)
    kw = dict(dr=0.1, nbins=25, mode_int=1, skin=0.2)
    a = call(posA, posB, cell, pbc, vol, **kw)
    b = call(posA, posB, cell, pbc, vol, start=1, stop=2, n_threads=8, **kw)
    assert isinstance(a, tuple) and len(a) == 2
    assert all(x.dtype == np.float64 and x.shape == (25,) and x.flags.c_contiguous for x in a)
    ref = brute.rdf(posA, posB, cell, pbc, vol, True, False, False, 1, 2, 1.0, 0.1, 25, 1)
    np.testing.assert_array_equal(b[0], ref[0])


# ---------------------------------------------------------------------------------------------
# Neighbour list reuse: a rebuild at every frame (skin 0) gives the same counts


def slow_trajectory(T=12, n=60, step=0.02, seed=9, cell_kind="skewed", cell_drift=0.0):
    rng = np.random.default_rng(seed)
    base = CELLS[cell_kind]
    cell = np.array([base * (1 + cell_drift * t) for t in range(T)])
    frac = rng.random((n, 3))
    pos = [frac]
    for _ in range(T - 1):
        cart = pos[-1] @ cell[0] + rng.normal(scale=step, size=(n, 3))
        pos.append(np.linalg.solve(cell[0].T, cart.T).T % 1.0)
    pos = np.array(pos)
    vol = np.abs(np.linalg.det(cell))
    return pos, cell, np.ones((T, 3), bool), vol


@pytest.mark.parametrize("mode", [1, 2, 4, 6])
@pytest.mark.parametrize("cell_drift", [0.0, 0.004])
def test_list_reuse_matches_rebuild_every_frame(mode, cell_drift):
    pos, cell, pbc, vol = slow_trajectory(cell_drift=cell_drift, seed=mode)
    kw = dict(same=True, dr=0.04, nbins=50, mode_int=mode)
    fresh = call(pos, pos, cell, pbc, vol, skin=0.0, **kw)
    for skin in (0.1, 0.5, 3.0):
        reused = call(pos, pos, cell, pbc, vol, skin=skin, **kw)
        np.testing.assert_array_equal(reused[0], fresh[0])
    for skin in (-1.0, float("nan")):  # no skin at all
        np.testing.assert_array_equal(call(pos, pos, cell, pbc, vol, skin=skin, **kw)[0],
                                      fresh[0])
    bc, _ = brute.rdf(pos, pos, cell, pbc, vol, True, False, True, 0, len(pos), 1.0, 0.04, 50,
                      mode)
    np.testing.assert_array_equal(fresh[0], bc)


STRONG = np.array([[6.0, 0.0, 0.0], [5.8, 1.2, 0.0], [-5.5, 0.9, 1.4]])


@pytest.mark.parametrize("mode", [1, 2, 3, 5])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_list_reuse_with_two_sets_open_axes_and_a_skewed_drifting_cell(mode, dtype):
    # Separate sets of different sizes, a strongly skewed cell that drifts every frame, axes
    # that open and close, and a NaN displacement in the middle of a slowly moving trajectory.
    rng = np.random.default_rng(mode)
    T, na, nb = 10, 40, 55
    cell = np.array([STRONG * (1 + 0.003 * t) + 0.01 * rng.normal(size=(3, 3))
                     for t in range(T)])
    pbc = np.ones((T, 3), bool)
    pbc[4:7, 1] = False
    posA = np.cumsum(np.concatenate([rng.random((1, na, 3)),
                                     rng.normal(scale=0.003, size=(T - 1, na, 3))]), axis=0)
    posB = np.cumsum(np.concatenate([rng.random((1, nb, 3)),
                                     rng.normal(scale=0.003, size=(T - 1, nb, 3))]), axis=0)
    posA = posA % 1.0
    posB = posB % 1.0
    posA[5, 7, 0] = np.nan
    posA, posB = posA.astype(dtype), posB.astype(dtype)
    vol = np.abs(np.linalg.det(cell))
    kw = dict(periodic_all=False, dr=0.05, nbins=24, mode_int=mode)
    fresh = call(posA, posB, cell, pbc, vol, skin=0.0, **kw)
    for skin in (0.2, 1.0, 5.0):
        np.testing.assert_array_equal(call(posA, posB, cell, pbc, vol, skin=skin, **kw)[0],
                                      fresh[0])
    np.testing.assert_array_equal(call(posA, posB, cell, pbc, vol, skin=0.2, n_threads=3,
                                       **kw)[0], fresh[0])
    # |m_k| <= cutoff * inv_height_k + 1 <= 3 holds for every minimum image of this cell
    check_against_brute((posA, posB, cell, pbc, vol), dict(kw, skin=0.2), shifts=3)


def test_list_rebuilt_when_an_axis_turns_periodic():
    # Static atoms; the first frame has open axes, the second periodic ones. A list built
    # with open axes holds no image pairs and must not be reused.
    posA, posB, cell, pbc, vol = make_system("ortho", T=2, seed=10, jitter=0.0)
    posA[1], posB[1] = posA[0], posB[0]
    pbc[0] = False
    kw = dict(periodic_all=False, dr=0.1, nbins=25, mode_int=1, skin=2.0)
    check_against_brute((posA, posB, cell, pbc, vol), kw)
    frame0 = call(posA, posB, cell, pbc, vol, stop=1, **kw)[0]
    frame1 = call(posA, posB, cell, pbc, vol, start=1, **kw)[0]
    assert frame1.sum() > frame0.sum()


def test_list_rebuilt_when_cell_shrinks_below_a_long_cutoff():
    # Open axis, cutoff twice the cell length: a pair 2.3 cell lengths apart enters the cutoff
    # when the cell shrinks by 15 %, although the rows change by less than the skin.
    posA = np.zeros((2, 1, 3))
    posB = np.array([[[2.3, 0.0, 0.0]]] * 2)
    cell = np.array([np.eye(3), np.diag([0.85, 1.0, 1.0])])
    pbc = np.zeros((2, 3), bool)
    vol = np.ones(2)
    kw = dict(periodic_all=False, dr=0.1, nbins=20, mode_int=5)
    fresh = call(posA, posB, cell, pbc, vol, skin=0.0, **kw)[0]
    assert fresh[19] == 1 and fresh.sum() == 1  # 2.3 * 0.85 = 1.955
    np.testing.assert_array_equal(call(posA, posB, cell, pbc, vol, skin=0.2, **kw)[0], fresh)


def test_nan_cell_under_static_cell_forces_a_rebuild():
    # Under cell_static a later frame's cell is only compared with the list's reference; a NaN
    # there must not let a stale list be reused for atoms that moved.
    posA, posB, cell, pbc, vol = make_system("ortho", T=2, seed=11, jitter=0.0)
    cell[1] = np.nan
    kw = dict(cell_static=True, dr=0.1, nbins=25, mode_int=1, skin=0.3)
    check_against_brute((posA, posB, cell, pbc, vol), kw)


def test_nan_positions_are_dropped():
    posA, posB, cell, pbc, vol = make_system("ortho", T=3, seed=12)
    ref = call(posA, posB, cell, pbc, vol, dr=0.1, nbins=25, skin=0.3)[0]
    posA[1, 3] = np.nan
    posB[2, 0, 1] = np.nan
    got = call(posA, posB, cell, pbc, vol, dr=0.1, nbins=25, skin=0.3)[0]
    kw = dict(dr=0.1, nbins=25, mode_int=1, skin=0.3)
    check_against_brute((posA, posB, cell, pbc, vol), kw)
    assert got.sum() < ref.sum()


# ---------------------------------------------------------------------------------------------
# Worked examples


def one_pair(dsep, cell, mode=1, periodic=True, same=False, **kw):
    posA = np.zeros((1, 1, 3))
    posB = np.array(dsep, float).reshape(1, 1, 3)
    pbc = np.full((1, 3), periodic)
    vol = np.array([abs(np.linalg.det(cell))])
    args = dict(periodic_all=False, dr=0.1, nbins=100, mode_int=mode)
    args.update(kw)
    return call(posA, posB, cell[None], pbc, vol, **args)


@pytest.mark.parametrize("dsep,periodic,expected_bin", [
    ((0.9375, 0, 0), True, 6),   # nearest image at distance 0.625
    ((0.9375, 0, 0), False, 93),  # open axis: distance 9.375
    ((1.625, 0, 0), True, 37),   # the point 0.625 of the cell: 3.75 away, not 6.25
    ((-8.375, 0, 0), True, 37),  # the same point, nine cells down
    ((0.035, 0, 0), False, 3),   # 0.35 with dr 0.1: lower edge belongs to the bin
    ((0.499, 0, 0), False, 49),  # 4.99 in bin 49 of 50
])
def test_minimum_image_examples(dsep, periodic, expected_bin):
    nbins = 70 if abs(dsep[0]) > 1 else 100  # 70: the cutoff 7 needs one image shell only
    counts, _ = one_pair(dsep, 10 * np.eye(3), periodic=periodic, nbins=nbins)
    assert counts.sum() == 1 and counts[expected_bin] == 1


def test_cutoff_is_strict_and_r_max_only_sign_checked():
    counts, _ = one_pair((0.5, 0, 0), 10 * np.eye(3), periodic=False, nbins=50, r_max=1e-9)
    assert counts.sum() == 0  # d == nbins * dr is not counted
    counts, _ = one_pair((0.499, 0, 0), 10 * np.eye(3), periodic=False, nbins=50, r_max=1e-9)
    assert counts[49] == 1


def test_projection_modes_ignore_the_other_axes():
    for mode, dsep in [(2, (0.0, 0.0, 0.37)), (3, (0.0, 0.37, 0.0)), (7, (0.37, 0.2, 0.0))]:
        counts, _ = one_pair(dsep, 10 * np.eye(3), mode=mode, nbins=10)
        assert counts[0] == 1


def test_same_pair_example_and_denominators():
    posA = np.array([[[0.0, 0.0, 0.0], [0.125, 0.0, 0.0]]])
    cell = 10 * np.eye(3)[None]
    counts, denom = call(posA, posA, cell, np.zeros((1, 3), bool), np.array([1000.0]),
                         periodic_all=False, same=True, dr=0.5, nbins=4, mode_int=1)
    np.testing.assert_array_equal(counts, [0, 0, 2, 0])
    r = 0.5 * np.arange(5)
    np.testing.assert_allclose(denom, 4 / 3 * math.pi * np.diff(r**3) * (1 / 1000) * 2,
                               rtol=1e-14)


@pytest.mark.parametrize("mode,expected", [(1, 4 / 3 * math.pi), (2, math.pi), (5, 2.0)])
def test_denominator_formula(mode, expected):
    # One bin [0, 1): volume/area/length of the shell times (NB - same)/measure * NA * frames.
    posA, posB, cell, pbc, vol = make_system("skewed", T=3, na=4, nb=6, seed=13)
    _, denom = call(posA, posB, cell, pbc, vol, periodic_all=False, dr=1.0, nbins=1,
                    mode_int=mode)
    axes = brute.MODE_AXES[mode]
    meas = [brute.measure(cell[t], vol[t], axes) for t in range(3)]
    np.testing.assert_allclose(denom[0], sum(expected * 6 / m * 4 for m in meas), rtol=1e-14)
    # Static cell: the first frame's measure for every frame.
    _, denom = call(posA, posB, cell, pbc, vol, periodic_all=False, cell_static=True, dr=1.0,
                    nbins=1, mode_int=mode)
    np.testing.assert_allclose(denom[0], 3 * expected * 6 / meas[0] * 4, rtol=1e-14)


@pytest.mark.parametrize("mode,bad", [
    (1, 0.0), (1, -1.0), (1, np.inf),
    (1, 1e-310),  # positive, but (NB - same) / vol overflows
    (2, [1e200, 0.0, 0.0]),  # an area that overflows
])
def test_frames_whose_measure_gives_no_density_are_skipped(mode, bad):
    # Frame 1 adds nothing to either sum: the result is that of the frames without it, and in
    # mode 1 that of the same call with vol[1] NaN at any thread count.
    posA, posB, cell, pbc, vol = make_system("ortho", T=4, seed=14)
    kw = dict(periodic_all=False, same=True, dr=0.1, nbins=25, mode_int=mode, skin=0.3)
    keep = [0, 2, 3]
    without = call(posA[keep], posB[keep], cell[keep], pbc[keep], vol[keep], **kw)
    nan_vol = vol.copy()
    nan_vol[1] = np.nan
    if mode == 1:
        vol[1] = bad
    else:
        cell[1, 0] = bad
    got = call(posA, posB, cell, pbc, vol, **kw)
    assert all(np.array_equal(a, b) for a, b in zip(got, without))
    if mode == 1:
        for n_threads in (1, 3):
            got = call(posA, posB, cell, pbc, vol, n_threads=n_threads, **kw)
            ref = call(posA, posB, cell, pbc, nan_vol, n_threads=n_threads, **kw)
            assert all(np.array_equal(a, b) for a, b in zip(got, ref))
    with np.errstate(over="ignore"):
        check_against_brute((posA, posB, cell, pbc, vol), kw)
    alone = call(posA, posB, cell, pbc, vol, start=1, stop=2, **kw)
    assert alone[0].sum() == 0 and alone[1].sum() == 0


@pytest.mark.parametrize("na,nb", [(0, 5), (5, 0), (0, 0)])
def test_empty_atom_sets(na, nb):
    posA, posB, cell, pbc, vol = make_system("ortho", na=na, nb=nb)
    for same in (False, True):
        counts, denom = call(posA, posB, cell, pbc, vol, same=same, skin=0.2, n_threads=2)
        assert not counts.any() and not denom.any()


# ---------------------------------------------------------------------------------------------
# Messages


def base_args(T=4, **over):
    posA, posB, cell, pbc, vol = make_system("ortho", T=T, na=5, nb=6, seed=15)
    a = dict(posA=posA, posB=posB, cell=cell, pbc=pbc, vol=vol, periodic_all=True,
             cell_static=False, same=False, start=0, stop=T, r_max=1.0, dr=0.1, nbins=20,
             mode_int=1, skin=0.0, n_threads=1)
    a.update(over)
    return a


CUBE = np.tile(10 * np.eye(3), (3, 1, 1))
FLAT = np.tile(np.array([[10.0, 0, 0], [10.0, 0, 0], [0, 0, 10.0]]), (3, 1, 1))
HUGE = np.tile(np.diag([1e200, 1e200, 1.0]), (3, 1, 1))
TRI = np.tile(np.array([[10.0, 0, 0], [5.0, 8.0, 0], [0, 0, 10.0]]), (3, 1, 1))
ZEROROW = np.tile(np.diag([10.0, 0.0, 10.0]), (3, 1, 1))
# two 2-D rows whose Gram determinant rounds positive while their cross product is exactly 0
AREA0 = np.tile(np.array([[-0.15922500991447772, 0.5408455846858077, 0.2146591225063409],
                          [-0.4776750297434331, 1.622536754057423, 0.6439773675190227],
                          [0.0, 0.0, 1.0]]), (3, 1, 1))
NANCELL = CUBE.copy()
NANCELL[:, 2, 2] = np.nan

DIMS = "array has incorrect number of dimensions: "
TOO_LARGE = ("r_max too large for periodic cell: r_max_eff=10.000000 exceeds "
             "r_max_limit=5.000000 (mode_int=1, periodic_all=True).")
TOO_LARGE_SCAN = ("r_max too large for periodic cell (scanned): r_max_eff=10.000000 exceeds "
                  "r_max_limit(min over frames)=5.000000 (mode_int=1, periodic_all=True, "
                  "cell_static=False).")
NO_DENSITY = "%s infinite or too small for a finite density in cell_static."

MESSAGES = [
    # the range, then n_threads, then the kernel's checks in their order
    (dict(start=4), RuntimeError, "Empty [start,stop)."),
    (dict(stop=0), RuntimeError, "Empty [start,stop)."),
    (dict(start=3, stop=2), RuntimeError, "Empty [start,stop)."),
    (dict(T=0, stop=5), RuntimeError, "Empty [start,stop)."),
    (dict(start=9, posB=np.zeros((2, 6, 3))), RuntimeError, "Empty [start,stop)."),
    (dict(n_threads=0), ValueError, "n_threads must be >= 1"),
    (dict(n_threads=-3, nbins=0), ValueError, "n_threads must be >= 1"),
    (dict(posA=np.zeros((4, 5))), ValueError, DIMS + "2; expected 3"),
    (dict(posB=np.zeros((4, 6, 3, 1))), ValueError, DIMS + "4; expected 3"),
    (dict(cell=np.zeros((4, 9))), ValueError, DIMS + "2; expected 3"),
    (dict(pbc=np.ones(4, bool)), ValueError, DIMS + "1; expected 2"),
    (dict(vol=np.ones((4, 1))), ValueError, DIMS + "2; expected 1"),
    (dict(vol=np.ones((4, 1)), nbins=0), ValueError, DIMS + "2; expected 1"),
    (dict(posB=np.zeros((3, 6, 3))), RuntimeError, "T dimension mismatch."),
    (dict(vol=np.ones(5), posA=np.zeros((4, 5, 2))), RuntimeError, "T dimension mismatch."),
    (dict(posA=np.zeros((4, 5, 2))), RuntimeError, "Bad trailing dimensions."),
    (dict(cell=np.zeros((4, 3, 2))), RuntimeError, "Bad trailing dimensions."),
    (dict(pbc=np.ones((4, 2), bool), r_max=-1.0), RuntimeError, "Bad trailing dimensions."),
    (dict(r_max=0.0), RuntimeError, "r_max/dr must be positive."),
    (dict(r_max=float("nan")), RuntimeError, "r_max/dr must be positive."),
    (dict(dr=0.0, nbins=0), RuntimeError, "r_max/dr must be positive."),
    (dict(nbins=0, mode_int=9), RuntimeError, "nbins < 1."),
    (dict(mode_int=0), RuntimeError, "mode_int must be in {1..7}."),
    (dict(mode_int=8, n_threads=3), RuntimeError, "mode_int must be in {1..7}."),
    (dict(T=3, cell=FLAT, mode_int=1), RuntimeError, "Bad cell metric det<=0."),
    (dict(T=3, cell=FLAT, mode_int=2, cell_static=True), RuntimeError, "Bad 2D metric det<=0."),
    (dict(T=3, cell=ZEROROW, mode_int=6), RuntimeError, "Bad 1D metric <=0."),
    (dict(T=3, cell=ZEROROW, mode_int=6, cell_static=True, periodic_all=False), RuntimeError,
     "Bad 1D metric <=0."),
    (dict(T=3, cell=NANCELL, mode_int=1, n_threads=2), RuntimeError, "Bad cell metric det<=0."),
    (dict(T=3, cell=CUBE, vol=np.zeros(3), cell_static=True), RuntimeError,
     "vol<=0 in cell_static."),
    (dict(T=3, cell=AREA0, mode_int=2, cell_static=True, periodic_all=False), RuntimeError,
     "area<=0 in cell_static."),
    (dict(T=3, cell=HUGE, mode_int=2, cell_static=True), RuntimeError,
     "Bad r_max_limit (<=0)."),
    # a positive static measure that gives no density: refused after the limit checks
    (dict(T=3, cell=CUBE, vol=np.array([np.inf, 1e3, 1e3]), cell_static=True), RuntimeError,
     NO_DENSITY % "vol"),
    (dict(T=3, cell=CUBE, vol=np.array([1e-310, 1e3, 1e3]), cell_static=True), RuntimeError,
     NO_DENSITY % "vol"),
    (dict(T=3, cell=CUBE, vol=np.array([np.inf, 1e3, 1e3]), nbins=100, cell_static=True),
     RuntimeError, TOO_LARGE),
    (dict(T=3, cell=HUGE, mode_int=2, cell_static=True, periodic_all=False), RuntimeError,
     NO_DENSITY % "area"),
    (dict(T=3, cell=np.tile(np.diag([1e200, 1.0, 1.0]), (3, 1, 1)), mode_int=5, cell_static=True),
     RuntimeError, NO_DENSITY % "length"),
    (dict(T=3, cell=CUBE, vol=np.full(3, 1e3), nbins=100, cell_static=True), RuntimeError,
     TOO_LARGE),
    (dict(T=3, cell=CUBE, vol=np.full(3, 1e3), nbins=100), RuntimeError, TOO_LARGE_SCAN),
    (dict(T=3, cell=np.tile(np.diag([1e200, 1.0, 1.0]), (3, 1, 1)), mode_int=5), RuntimeError,
     "Bad r_max_limit computed in scan (<=0 or non-finite)."),
    (dict(T=3, cell=TRI, vol=np.full(3, 800.0), nbins=41, cell_static=True, mode_int=2),
     RuntimeError, "r_max too large for periodic cell: r_max_eff=4.100000 exceeds "
     "r_max_limit=4.000000 (mode_int=2, periodic_all=True)."),
]


@pytest.mark.parametrize("over,exc,text", MESSAGES)
def test_messages(over, exc, text):
    T = over.pop("T", 4)
    args = base_args(T=T, **over)
    with pytest.raises(exc) as info:
        pairstat.rdf(**args)
    assert str(info.value) == text
    assert type(info.value) is exc


def test_limit_boundaries_pass():
    # r_max_eff equal to the limit passes (cube of edge 10: 5; the triclinic cell: 4).
    for cell, vol, nbins, mode in [(CUBE, 1e3, 50, 1), (TRI, 800.0, 40, 1), (TRI, 800.0, 40, 2),
                                   (CUBE, 1e3, 50, 4), (CUBE, 1e3, 50, 7)]:
        for static in (True, False):
            args = base_args(T=3, cell=cell, vol=np.full(3, vol), nbins=nbins, mode_int=mode,
                             cell_static=static)
            pairstat.rdf(**args)


@pytest.mark.parametrize("cell_static", [True, False])
def test_refused_cutoff_with_huge_nbins_allocates_nothing(cell_static):
    # 2^28 bins over a cutoff of 26.8 in a cube of edge 10: the refusal comes before the
    # 2 GB arrays. Run under an address-space cap of 1 GB (not under the sanitizer, whose
    # shadow memory needs more), so that filling them would fail with MemoryError.
    nbins, dr = 2**28, 1e-7
    tail = ("r_max_limit=5.000000 (mode_int=1, periodic_all=True)." if cell_static else
            "r_max_limit(min over frames)=5.000000 (mode_int=1, periodic_all=True, "
            "cell_static=False).")
    head = "r_max too large for periodic cell: " if cell_static else \
        "r_max too large for periodic cell (scanned): "
    expected = f"{head}r_max_eff={dr * nbins:.6f} exceeds {tail}"
    script = textwrap.dedent(f"""
        import json, os, resource, time
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import numpy as np, pairstat
        T = 3
        pos = np.random.default_rng(0).random((T, 40, 3))
        args = (pos, pos, np.tile(10 * np.eye(3), (T, 1, 1)), np.ones((T, 3), bool),
                np.full(T, 1e3), True, {cell_static}, True, 0, T, 1.0, {dr!r}, {nbins}, 1, 0.3)
        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        rss0, t = peak(), time.perf_counter()
        try:
            pairstat.rdf(*args)
            out = "no error"
        except (RuntimeError, MemoryError) as e:
            out = type(e).__name__ + ": " + str(e)
        print(json.dumps(dict(out=out, seconds=time.perf_counter() - t,
                              peak_growth_kb=peak() - rss0)))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got["out"] == "RuntimeError: " + expected
    assert got["seconds"] < 0.5
    assert got["peak_growth_kb"] < 64 * 1024


def test_zero_dimensional_posA_and_non_arrays():
    args = base_args(posA=np.array(1.0))
    with pytest.raises(IndexError, match=r"^invalid axis: 0 \(ndim = 0\)$"):
        pairstat.rdf(**args)
    with pytest.raises(TypeError):
        pairstat.rdf(**base_args(posA=[[[0.0, 0.0, 0.0]]]))
    with pytest.raises(ValueError):  # NumPy's own error
        pairstat.rdf(**base_args(vol=np.array(["x"] * 4)))


def test_degenerate_cell_fails_only_in_measured_frames():
    posA, posB, cell, pbc, vol = make_system("ortho", T=3, seed=16)
    cell[1] = FLAT[0]
    with pytest.raises(RuntimeError, match=r"^Bad cell metric det<=0\.$"):
        call(posA, posB, cell, pbc, vol, periodic_all=False)
    vol[1] = -1.0  # the frame is skipped before its cell is looked at
    call(posA, posB, cell, pbc, vol, periodic_all=False)


def test_chunk_errors_lowest_chunk_wins():
    # 9 frames in three chunks [0,3), [3,6), [6,9), each with a static cell from its first
    # frame: chunk 1 is too small for the cutoff, chunk 2 degenerate.
    posA, posB, cell, pbc, vol = make_system("ortho", T=9, seed=17, jitter=0.0)
    cell[:] = 10 * np.eye(3)
    cell[3] = 4 * np.eye(3)
    cell[6] = FLAT[0]
    kw = dict(cell_static=True, dr=0.1, nbins=30)
    call(posA, posB, cell, pbc, vol, **kw)  # serial: frame 0's cell only
    with pytest.raises(RuntimeError) as info:
        call(posA, posB, cell, pbc, vol, n_threads=3, **kw)
    assert str(info.value) == ("r_max too large for periodic cell: r_max_eff=3.000000 exceeds "
                               "r_max_limit=2.000000 (mode_int=1, periodic_all=True).")
    with pytest.raises(RuntimeError, match=r"^Bad cell metric det<=0\.$"):
        call(posA, posB, cell, pbc, vol, start=6, n_threads=2, **kw)


def test_docstring_and_signature():
    doc = pairstat.rdf.__doc__
    assert doc.endswith(
        ") -> tuple\n\nRDF kernel: returns (counts_sum, denom_sum). mode_int: xyz=1, xy=2, xz=3, "
        "yz=4, x=5, y=6, z=7. xy/xz/yz are 2D projection distances. Uses threaded chunk "
        "reduction, neighbor list with skin reuse, and robust MIC for triclinic cells.\n")
    assert "n_threads" in doc and "= 1) -> tuple" in doc


# ---------------------------------------------------------------------------------------------
# Malformed input never crashes the interpreter


def test_malformed_input_does_not_crash():
    script = textwrap.dedent("""
        import numpy as np, pairstat
        rng = np.random.default_rng(0)
        T, N = 3, 20
        pos = rng.random((T, N, 3))
        cell = np.tile(5 * np.eye(3), (T, 1, 1))
        pbc = np.ones((T, 3), bool)
        vol = np.full(T, 125.0)
        big = pos * 1e12
        cases = [
            dict(posA=pos * np.nan), dict(posB=big), dict(posA=-big),
            dict(posA=np.full((T, N, 3), np.inf)),
            dict(cell=cell * np.nan, cell_static=True), dict(cell=cell * np.inf),
            dict(cell=np.tile(np.diag([1e-300, 1, 1]), (T, 1, 1)), periodic_all=False),
            dict(cell=np.tile(np.diag([1e300, 1e300, 1e300]), (T, 1, 1)), periodic_all=False),
            dict(vol=np.full(T, np.nan)), dict(vol=np.full(T, np.inf)),
            dict(skin=1e300), dict(skin=np.inf), dict(skin=np.nan, mode_int=5),
            dict(dr=1e300, nbins=3, periodic_all=False),
            dict(dr=1e-300, nbins=1000, skin=1e-300),
            dict(dr=1e250, nbins=10, skin=1e300, periodic_all=False, mode_int=2),
            dict(dr=5e-324, nbins=5),
            dict(posA=np.zeros((T, 0, 3)), posB=np.zeros((T, 0, 3))),
            dict(start=-2**63, stop=2**63 - 1, n_threads=2**62),
            dict(mode_int=-2**31), dict(nbins=-2**31),
            dict(pbc=np.ones((T, 3), np.float64) * np.nan, periodic_all=False),
            dict(posA=pos.astype(">f4")), dict(posA=pos.astype(np.complex128)),
            dict(posA=np.zeros((T, N, 3))[:, :, :0]),
        ]
        for over in cases:
            a = dict(posA=pos, posB=pos, cell=cell, pbc=pbc, vol=vol, periodic_all=True,
                     cell_static=False, same=True, start=0, stop=T, r_max=1.0, dr=0.1,
                     nbins=20, mode_int=1, skin=0.5, n_threads=2)
            a.update(over)
            try:
                c, d = pairstat.rdf(**a)
                assert c.shape == d.shape
            except (ValueError, RuntimeError, TypeError, IndexError, MemoryError,
                    OverflowError):
                pass
        print("ok")
    """)
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
