import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pairtime
from conftest import many_rows
from images import integer_shifts, wrap_unit
from brute_pairtime import (MODE_ROWS, shell_volumes, vhf_distinct, vhf_distinct_parts,
                            vhf_self_counts)


# ---------------------------------------------------------------- fixtures and helpers

def random_walk(rng, T, NA, step=0.6):
    return np.cumsum(rng.normal(scale=step, size=(T, NA, 3)), axis=0) + rng.uniform(0, 5, (1, NA, 3))


def cells(kind, T, rng):
    if kind == "ortho":
        return np.tile(np.diag([4.0, 5.0, 6.0]), (T, 1, 1))
    # strongly skewed, varying per frame (a stretched, sheared box)
    out = np.empty((T, 3, 3))
    for t in range(T):
        s = 1.0 + 0.1 * rng.random()
        out[t] = [[4.0 * s, 0.0, 0.0], [3.1, 3.5, 0.0], [-2.2, 1.7, 5.0 / s]]
    return out


def call(pos, cell, r_max=3.0, dr=0.25, nbins=12, mode=1, n_threads=1, lags=(0, 1, 3),
         rows=None, cell_static=False):
    lags = np.asarray(lags, dtype=np.int32)
    if rows is None:
        rows = [[k, k + 1] for k in range(len(lags))]
    return pairtime.vhf_self(pos, cell, r_max, dr, nbins, mode, n_threads, lags,
                             np.asarray(rows, dtype=np.int32).reshape(-1, 2), cell_static)


def raw_counts(G, n_origins, NA, mode, dr, nbins):
    shell = shell_volumes(len(MODE_ROWS[mode]), dr, nbins)
    return G * shell[None, :] * (n_origins[:, None] * NA)


@pytest.fixture(scope="module")
def traj():
    rng = np.random.default_rng(7)
    T, NA = 10, 16
    return random_walk(rng, T, NA), rng


# ---------------------------------------------------------------- values against brute force

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("cell_kind,cell_static", [("ortho", True), ("skew", False), ("skew", True)])
@pytest.mark.parametrize("mode", range(1, 8))
def test_matches_brute_force(traj, mode, cell_kind, cell_static, dtype):
    pos, rng = traj
    pos = pos.astype(dtype)
    T, NA, _ = pos.shape
    cell = cells(cell_kind, T, np.random.default_rng(3))
    lags = [0, 1, 2, 5, 9]
    rows = [[0, 2], [2, 3], [3, 5]]
    G, n_origins = call(pos, cell, r_max=2.6, dr=0.2, nbins=12, mode=mode, lags=lags, rows=rows,
                        cell_static=cell_static, n_threads=3)
    counts, n_ref = vhf_self_counts(pos, cell, 2.6, 0.2, 12, mode, lags, rows, cell_static)
    np.testing.assert_array_equal(n_origins, n_ref)
    np.testing.assert_allclose(raw_counts(G, n_origins, NA, mode, 0.2, 12), counts, rtol=1e-12, atol=1e-9)
    assert counts[1:].sum() > 0  # the case exercises the histogram
    assert G.dtype == np.float64 and G.flags.c_contiguous and G.shape == (5, 12)


def test_float32_same_as_widened_float64(traj):
    pos, _ = traj
    p32 = pos.astype(np.float32)
    cell = cells("skew", pos.shape[0], np.random.default_rng(1))
    for mode in (1, 2, 6):
        a = call(p32, cell, mode=mode)
        b = call(p32.astype(np.float64), cell, mode=mode)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("mode,cell_static", [(1, False), (3, False), (3, True), (6, False),
                                               (7, True)])
def test_thread_count_and_row_cut_do_not_change_results(mode, cell_static):
    rng = np.random.default_rng(11)
    pos = random_walk(rng, 30, 40)
    cell = cells("skew", 30, rng)
    lags = list(range(0, 30, 2))
    one_per_lag = [[k, k + 1] for k in range(len(lags))]
    ref = call(pos, cell, mode=mode, lags=lags, rows=one_per_lag, n_threads=1,
               cell_static=cell_static)
    for n_threads in (0, -3, 2, 5, 64):
        for rows in (one_per_lag, [[0, 7], [7, 15]], [[10, 15], [0, 10]]):
            got = call(pos, cell, mode=mode, lags=lags, rows=rows, n_threads=n_threads,
                       cell_static=cell_static)
            assert np.array_equal(got[0], ref[0]) and np.array_equal(got[1], ref[1])


def test_concurrent_calls_from_python_threads():
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(4)
    pos = random_walk(rng, 40, 60)
    cell = cells("skew", 40, rng)
    args = [(mode, n) for mode in (1, 2, 5) for n in (1, 3)]
    serial = [call(pos, cell, mode=m, n_threads=n, lags=[0, 4, 9]) for m, n in args]
    with ThreadPoolExecutor(6) as ex:
        parallel = list(ex.map(lambda a: call(pos, cell, mode=a[0], n_threads=a[1], lags=[0, 4, 9]), args))
    for a, b in zip(serial, parallel):
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


# ---------------------------------------------------------------- documented cases

def test_single_atom_lands_in_bin_one():
    pos = np.zeros((3, 1, 3))
    pos[1:, 0, 2] = 1.5
    G, n_origins = call(pos, np.zeros((3, 3, 3)), r_max=3.0, dr=1.0, nbins=3, lags=[1], rows=[[0, 1]])
    np.testing.assert_array_equal(n_origins, [2.0])
    # origin 0 moves by 1.5 (bin 1), origin 1 does not move (bin 0)
    shell = shell_volumes(3, 1.0, 3)
    np.testing.assert_allclose(G[0] * shell * 2, [1, 1, 0])


def test_lag_zero_fills_bin_zero_only(traj):
    pos, _ = traj
    T, NA, _ = pos.shape
    G, n_origins = call(pos, np.full((T, 3, 3), np.nan), dr=0.3, lags=[0], rows=[[0, 1]])
    assert n_origins[0] == T
    assert G[0, 0] == NA * T / ((0.3 * 0.3 * 0.3 * 4.1887902047863905) * (T * NA))
    assert not G[0, 1:].any()


def test_mode1_ignores_nan_cell_but_checks_its_shape(traj):
    pos, _ = traj
    T = pos.shape[0]
    ref = call(pos, np.tile(np.eye(3), (T, 1, 1)))
    got = call(pos, np.full((T, 3, 3), np.nan))
    assert np.array_equal(ref[0], got[0]) and np.array_equal(ref[1], got[1])
    with pytest.raises(ValueError, match=r"^cell must be \(T,3,3\)$"):
        call(pos, np.full((T, 3, 2), np.nan))


def test_mode2_projection_orthorhombic():
    pos = np.zeros((2, 2, 3))
    pos[1, 0] = [2.0, 0.0, 0.0]      # half of |a| = 4 along a: distance 2
    pos[1, 1] = [0.0, 0.0, 3.7]      # along c only: distance 0 in the xy plane
    cell = np.tile(np.diag([4.0, 5.0, 6.0]), (2, 1, 1))
    G, n_origins = call(pos, cell, r_max=3.0, dr=1.0, nbins=3, mode=2, lags=[1], rows=[[0, 1]])
    np.testing.assert_array_equal(n_origins, [1.0])
    np.testing.assert_allclose(G[0] * shell_volumes(2, 1.0, 3) * 2, [1, 0, 1])


def test_singular_cells_remove_frame_pairs(traj):
    pos, _ = traj
    T = pos.shape[0]
    lags = [0, 1, 2, 3, 4]
    cell = np.tile(np.diag([4.0, 5.0, 6.0]), (T, 1, 1))
    cell[3, 2] = 0.0  # singular as a whole, although mode 2 does not use row c
    G, n_origins = call(pos, cell, mode=2, lags=lags)
    np.testing.assert_array_equal(n_origins, [T - L - (1 if L <= 3 else 0) for L in lags])
    counts, n_ref = vhf_self_counts(pos, cell, 3.0, 0.25, 12, 2, lags, [[0, 5]], False)
    np.testing.assert_allclose(raw_counts(G, n_origins, pos.shape[1], 2, 0.25, 12), counts, atol=1e-9)
    # a singular static cell removes every pair: all zero, not NaN
    static = cell.copy()
    static[0] = cell[3]
    G, n_origins = call(pos, static, mode=2, lags=[0, 1], cell_static=True)
    assert not G.any() and not n_origins.any()


@pytest.mark.parametrize("cell_static", [False, True])
@pytest.mark.parametrize("mode", [2, 5])
@pytest.mark.parametrize("entry", [(0, 0, 1), (3, 2, 2)])  # (frame, row, column); c in no mode
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_cells_remove_frame_pairs(traj, bad, entry, mode, cell_static):
    # a NaN or infinite entry is left out like a singular cell: its pairs add neither counts
    # nor origins (the displacement is taken through the whole inverse)
    pos, _ = traj
    T = pos.shape[0]
    lags = [0, 1, 3]
    cell = np.tile(np.diag([4.0, 5.0, 6.0]), (T, 1, 1))
    cell[entry] = bad
    G, n_origins = call(pos, cell, mode=mode, lags=lags, rows=[[0, 3]], cell_static=cell_static)
    counts, n_ref = vhf_self_counts(pos, cell, 3.0, 0.25, 12, mode, lags, [[0, 3]], cell_static)
    np.testing.assert_array_equal(n_origins, n_ref)
    np.testing.assert_allclose(raw_counts(G, n_origins, pos.shape[1], mode, 0.25, 12), counts,
                               atol=1e-9)
    assert not np.isnan(G).any()
    if cell_static:  # only cell[0] is read
        assert n_origins.any() == (entry[0] != 0)
    else:
        assert list(n_origins) == [T - L - (L <= entry[0]) for L in lags]
    threads = call(pos, cell, mode=mode, lags=lags, rows=[[0, 1], [1, 2], [2, 3]], n_threads=3,
                   cell_static=cell_static)
    assert all(np.array_equal(a, b) for a, b in zip(threads, (G, n_origins)))


@pytest.mark.parametrize("rows", [np.zeros((0, 2)), [[5, 2]], [[3, 6]], [[-4, 0]]])
@pytest.mark.parametrize("mode", [1, 5])
def test_uncovered_lags_give_zero_rows(traj, rows, mode):
    pos, _ = traj
    T = pos.shape[0]
    G, n_origins = call(pos, cells("ortho", T, None), mode=mode, lags=[0, 2, 4], rows=rows)
    assert not G.any()
    np.testing.assert_array_equal(n_origins, [T, T - 2, T - 4] if mode == 1 else [0, 0, 0])


@pytest.mark.parametrize("r_max,dr", [(np.nan, 0.25), (3.0, np.nan)])
def test_nan_cutoff_or_width_counts_nothing(traj, r_max, dr):
    pos, _ = traj
    G, n_origins = call(pos, cells("ortho", pos.shape[0], None), r_max=r_max, dr=dr)
    assert not G.any() and not np.isnan(G).any()
    np.testing.assert_array_equal(n_origins, [10, 9, 7])


def test_cutoff_is_strict_and_bins_beyond_nbins_are_dropped():
    pos = np.zeros((2, 3, 3))
    pos[1, :, 0] = [2.0, 1.0, 0.0]  # d = r_max (dropped), beyond the last bin (dropped), 0 (bin 0)
    G, _ = call(pos, np.zeros((2, 3, 3)), r_max=2.0, dr=0.5, nbins=1, lags=[1], rows=[[0, 1]])
    assert G[0, 0] * shell_volumes(3, 0.5, 1)[0] * 3 == pytest.approx(1.0)


def test_single_frame():
    G, n_origins = call(np.zeros((1, 2, 3)), np.zeros((1, 3, 3)), lags=[0])
    np.testing.assert_array_equal(n_origins, [1.0])
    assert G[0, 0] > 0


# ---------------------------------------------------------------- messages and their order

GOOD = dict(pos=np.zeros((4, 2, 3)), cell=np.tile(np.eye(3), (4, 1, 1)), r_max=1.0, dr=0.5,
            nbins=2, mode=1, lags=[0, 1], rows=[[0, 2]])

MESSAGE_CASES = [
    (dict(mode=0), ValueError, "mode_int must be in [1..7]"),
    (dict(mode=8, nbins=0), ValueError, "mode_int must be in [1..7]"),
    (dict(nbins=0), ValueError, "nbins, dr, r_max must be positive"),
    (dict(dr=0.0), ValueError, "nbins, dr, r_max must be positive"),
    (dict(r_max=-1.0, pos=np.zeros((4, 2))), ValueError, "nbins, dr, r_max must be positive"),
    (dict(pos=np.zeros((4, 2, 2))), ValueError, "posA_unwrap must be (T,NA,3)"),
    (dict(pos=np.zeros((4, 2)), cell=np.zeros((4, 3))), ValueError, "posA_unwrap must be (T,NA,3)"),
    (dict(cell=np.zeros((4, 9))), ValueError, "cell must be (T,3,3)"),
    (dict(cell=np.zeros((3, 3, 3)), pos=np.zeros((0, 2, 3))), ValueError, "cell length mismatch"),
    (dict(pos=np.zeros((0, 2, 3)), cell=np.zeros((0, 3, 3))), ValueError, "empty input"),
    (dict(pos=np.zeros((4, 0, 3)), lags=[]), ValueError, "empty input"),
    # empty input is tested before the int range (a zero-byte array with a huge extent)
    (dict(pos=np.zeros((0, 2**31, 3), np.float32), cell=np.zeros((0, 3, 3))), ValueError, "empty input"),
    (dict(lags=[[0, 1]]), ValueError, "lags must be (K,)"),
    (dict(lags=[]), ValueError, "lags must be non-empty"),
    (dict(lags=[4]), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(lags=[-1]), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(lags=[2, 2, 99]), ValueError, "lags must be strictly increasing"),
    (dict(lags=[99, 2, 2]), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(lags=[3, 1], rows=[1, 2, 3]), ValueError, "lags must be strictly increasing"),
    (dict(rows=[[0, 1, 2]]), ValueError, "lag_idx_slices must be (S,2)"),
    (dict(rows=np.zeros((2, 2, 1))), ValueError, "lag_idx_slices must be (S,2)"),
    (dict(rows=[[0, 2], [1, 2]]), ValueError, "lag_idx_slices rows must not overlap"),
    (dict(rows=[[-9, 1], [0, 5]]), ValueError, "lag_idx_slices rows must not overlap"),
    (dict(mode=2, cell=np.zeros((4, 3, 3))), RuntimeError, "metric2: non-positive determinant"),
    (dict(mode=5, cell=np.zeros((4, 3, 3)), rows=[[0, 1], [0, 1]]), ValueError,
     "lag_idx_slices rows must not overlap"),
    (dict(mode=6, cell=np.tile(np.diag([1.0, 0.0, 1.0]), (4, 1, 1))), RuntimeError,
     "metric1: non-positive length"),
]


def _call_case(over):
    a = {**GOOD, **over}
    rows = np.asarray(a["rows"], dtype=np.int32)
    return pairtime.vhf_self(a["pos"], a["cell"], a["r_max"], a["dr"], a["nbins"], a["mode"], 1,
                             np.asarray(a["lags"], dtype=np.int32), rows, False)


@pytest.mark.parametrize("over,exc,msg", MESSAGE_CASES)
def test_messages(over, exc, msg):
    with pytest.raises(exc) as info:
        _call_case(over)
    assert type(info.value) is exc and str(info.value) == msg


def test_rows_that_touch_or_overlap_only_outside_range_are_accepted():
    # adjacent rows, an empty row inside another, and rows overlapping only beyond K
    for rows in ([[0, 1], [1, 2]], [[0, 2], [1, 1]], [[0, 1], [1, 9], [2, 7]]):
        _call_case(dict(rows=rows))


def test_metric_error_of_a_frame_that_is_never_a_later_frame():
    cell = np.tile(np.eye(3), (4, 1, 1))
    cell[0, 1] = cell[0, 0]  # parallel rows a, b in frame 0, which is never a later frame
    with pytest.raises(RuntimeError, match="^metric2: non-positive determinant$"):
        _call_case(dict(mode=2, cell=cell, lags=[1], rows=np.zeros((0, 2))))
    # with a static cell only frame 0 is measured
    pairtime.vhf_self(GOOD["pos"], cell[::-1].copy(), 1.0, 0.5, 2, 2, 1, np.array([0, 1], np.int32),
                      np.array([[0, 2]], np.int32), True)


# ---------------------------------------------------------------- dtypes and conversions

@pytest.mark.parametrize("dtype", [np.int64, np.float16, np.int32, ">f8", np.complex128])
def test_position_dtype_refused(dtype):
    with pytest.raises(ValueError) as info:
        _call_case(dict(pos=np.zeros((4, 2, 3), dtype=dtype), lags=[]))
    assert str(info.value) == "posA_unwrap dtype must be float32 or float64"


def test_dtype_test_is_by_value_not_descriptor_identity(traj):
    pos, _ = traj
    cell = cells("ortho", pos.shape[0], None)
    ref = call(pos, cell)
    for p in (pickle.loads(pickle.dumps(pos)), pos.astype(np.dtype("<f8", metadata={"x": 1}))):
        got = call(p, cell)
        assert np.array_equal(got[0], ref[0])
    got32 = call(pickle.loads(pickle.dumps(pos.astype(np.float32))), cell)
    assert np.array_equal(got32[0], call(pos.astype(np.float32), cell)[0])


def test_forced_casts_and_strided_input(traj):
    pos, _ = traj
    T = pos.shape[0]
    cell = cells("skew", T, np.random.default_rng(2))
    ref = pairtime.vhf_self(pos, cell, 3.0, 0.25, 12, 2, 2, np.array([1, 3], np.int32),
                            np.array([[0, 2]], np.int32), False)
    big = np.zeros((T, pos.shape[1], 6))
    big[:, :, ::2] = pos
    got = pairtime.vhf_self(big[:, :, ::2], cell.astype(np.float32).astype(np.float64), 3.0, 0.25,
                            12, 2, 2, np.array([1.0, 3.0]), np.array([[0.0, 2.0]]), False)
    assert np.array_equal(got[0], ref[0]) and np.array_equal(got[1], ref[1])
    # a view at an odd byte offset (unaligned) is copied like a strided one
    buf = np.zeros(pos.nbytes + 1, np.uint8)
    odd = np.frombuffer(buf.data, dtype=np.float64, count=pos.size, offset=1).reshape(pos.shape)
    odd[...] = pos
    assert not odd.flags.aligned
    got = pairtime.vhf_self(odd, cell, 3.0, 0.25, 12, 2, 2, np.array([1, 3], np.int32),
                            np.array([[0, 2]], np.int32), False)
    assert np.array_equal(got[0], ref[0])
    # cell given as float32 is widened by the cast
    pairtime.vhf_self(pos, cell.astype(np.float32), 3.0, 0.25, 12, 2, 2, np.array([1], np.int64),
                      np.array([[0, 1]], np.int64), False)


def test_numpy_conversion_errors_pass_through_in_order():
    with pytest.raises(ValueError) as expected:
        np.array(["b"]).astype(np.int32)
    with pytest.raises(ValueError) as info:  # lag_idx_slices is converted before lags
        pairtime.vhf_self(np.zeros((2, 1, 3)), np.zeros((2, 3, 3)), 1.0, 1.0, 1, 1, 1,
                          np.array(["a"]), np.array(["b"]), False)
    assert str(info.value) == str(expected.value)
    # the dtype test comes before any conversion
    with pytest.raises(ValueError, match="^posA_unwrap dtype"):
        pairtime.vhf_self(np.zeros((2, 1, 3), int), np.zeros((2, 3, 3)), 1.0, 1.0, 1, 1, 1,
                          np.array(["a"]), np.array(["b"]), False)


ROWS_RANGE = "lag_idx_slices values must be finite and within the int32 range"


@pytest.mark.parametrize("lags,rows,msg", [
    (np.array([2**32 + 1]), [[0, 1]], "lags must satisfy 0 <= lag < T"),
    (np.array([2**31], np.uint32), [[0, 1]], "lags must satisfy 0 <= lag < T"),
    (np.array([np.nan]), [[0, 1]], "lags must satisfy 0 <= lag < T"),
    (np.array([0.0, -np.inf]), [[0, 1]], "lags must satisfy 0 <= lag < T"),
    (np.array([2.0**31]), [[0, 1]], "lags must satisfy 0 <= lag < T"),
    (np.array([0], np.int32), np.array([[0, 2**32 + 1]]), ROWS_RANGE),
    (np.array([0], np.int32), np.array([[-2**31 - 1, 1]]), ROWS_RANGE),
    (np.array([0], np.int32), np.array([[np.nan, 1.0]]), ROWS_RANGE),
    (np.array([0], np.int32), np.array([[0, 1 + 1e10j]]) * 1e10, ROWS_RANGE),
    # lag_idx_slices is converted first
    (np.array([np.nan]), np.array([[0, 2**40]]), ROWS_RANGE),
])
def test_int32_casts_never_change_a_value(lags, rows, msg):
    with pytest.raises(ValueError) as info:
        pairtime.vhf_self(np.zeros((4, 2, 3)), np.tile(np.eye(3), (4, 1, 1)), 1.0, 0.5, 2, 1, 1,
                          lags, np.asarray(rows), False)
    assert str(info.value) == msg


def test_int32_casts_keep_values_at_the_range_ends(traj):
    pos, _ = traj
    cell = cells("ortho", pos.shape[0], None)
    ref = call(pos, cell, lags=(1,), rows=[[0, 1]])
    # integral floats convert; the int32 limits themselves fit
    for lags in (np.array([1.0]), np.array([1], np.uint64), np.array([True])):
        for rows in (np.array([[-2**31, 2**31 - 1]]), np.array([[-2147483648.0, 2147483647.0]])):
            got = pairtime.vhf_self(pos, cell, 3.0, 0.25, 12, 1, 1, lags, rows, False)
            assert np.array_equal(got[0], ref[0])


@pytest.mark.parametrize("bad", ["list", "float_int", "big_int"])
def test_argument_loading_type_errors(bad):
    args = [np.zeros((2, 1, 3)), np.zeros((2, 3, 3)), 1.0, 1.0, 1, 1, 1, np.array([0], np.int32),
            np.array([[0, 1]], np.int32), False]
    if bad == "list":
        args[7] = [0]
    elif bad == "float_int":
        args[4] = 2.0
    else:
        args[6] = 2**31
    with pytest.raises(TypeError):
        pairtime.vhf_self(*args)


def test_module_surface():
    assert pairtime.__doc__ == "Van Hove correlation function kernels for Corvane (self/distinct split)"
    assert [n for n in dir(pairtime) if not n.startswith("_")] == ["vhf_distinct", "vhf_self"]
    G, n_origins = pairtime.vhf_self(
        posA_unwrap=np.zeros((2, 1, 3)), cell=np.zeros((2, 3, 3)), r_max=1.0, dr=0.5, nbins=2,
        mode_int=1, n_threads=1, lags=np.array([1]), lag_idx_slices=np.array([[0, 1]]),
        cell_static=False)
    assert G.shape == (1, 2) and n_origins.shape == (1,)
    # keywords in registration order; normalize defaults to True
    kw = dict(posA=np.full((2, 2, 3), 0.1), posB=np.full((2, 3, 3), 0.2),
              cell=np.tile(np.eye(3), (2, 1, 1)), pbc=np.ones((2, 3), bool), vol=np.ones(2),
              periodic_all=True, cell_static=False, same=False, r_max=0.5, dr=0.25, nbins=2,
              mode_int=1, n_threads=1, lags=np.array([0, 1]), t1_slices=np.array([[0, 2]]))
    G, norm_sum, n_origins = pairtime.vhf_distinct(**kw)
    assert G.shape == (2, 2) and norm_sum.shape == n_origins.shape == (2,)
    assert all(a.dtype == np.float64 and a.flags.c_contiguous for a in (G, norm_sum, n_origins))
    assert np.array_equal(G, pairtime.vhf_distinct(**kw, normalize=True)[0])
    assert not np.array_equal(G, pairtime.vhf_distinct(**kw, normalize=False)[0])
    assert "normalize: bool = True" in pairtime.vhf_distinct.__doc__


def test_malformed_input_never_crashes():
    code = textwrap.dedent("""
        import numpy as np, pairtime
        pos = np.random.default_rng(0).normal(size=(6, 5, 3))
        cell = np.tile(np.eye(3), (6, 1, 1))
        nan_cell = np.full((6, 3, 3), np.nan)
        cases = [
            (pos, cell, [0, 5], [[-2**31, 2**31 - 1]], 1),
            (pos, cell, [0, 5], [[2**31 - 1, -2**31]], 3),
            (pos, nan_cell, [1, 2], [[0, 2]], 2),
            (pos, nan_cell, [1, 2], [[0, 2]], 7),
            (pos, cell, [0], [[0, 1]] * 3, 1),
            (pos[:, :0], cell, [0], [[0, 1]], 1),
            (pos[:3], cell, [0], [[0, 1]], 1),
            (pos, cell, [0, 2**31 - 1], [[0, 2]], 1),
            (pos * 1e300, cell, [0, 1], [[0, 2]], 1),
            (np.full_like(pos, np.nan), cell * 1e-200, [0, 1], [[0, 2]], 4),
        ]
        for p, c, lags, rows, mode in cases:
            for cs in (False, True):
                try:
                    pairtime.vhf_self(p, c, 1e300, 1e-300, 5, mode, 4, np.array(lags),
                                      np.array(rows), cs)
                except (ValueError, RuntimeError):
                    pass
        print("ok")
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr


# ---------------------------------------------------------------- vhf_distinct

def skewed_cells(rng, T):
    # strongly skewed and varying per frame: plane spacings about 3.1 to 4.5
    out = np.empty((T, 3, 3))
    for t in range(T):
        s = 1.0 + 0.15 * rng.random()
        out[t] = [[4.0 * s, 0.0, 0.0], [3.1, 3.5, 0.0], [-2.2, 1.7, 5.0 / s]]
    return out


@pytest.fixture(scope="module")
def dtraj():
    rng = np.random.default_rng(21)
    T, NA, NB = 6, 11, 29
    return dict(posA=rng.uniform(-0.3, 1.3, (T, NA, 3)), posB=rng.uniform(-0.3, 1.3, (T, NB, 3)),
                cell=skewed_cells(rng, T), pbc=rng.random((T, 3)) < 0.6,
                vol=rng.uniform(50.0, 70.0, T))


def dcall(d, periodic_all=False, cell_static=False, same=False, r_max=1.2, dr=0.1, nbins=14,
          mode=1, n_threads=3, lags=(0, 1, 3), rows=((0, 4), (2, 6), (5, 9)), **kw):
    posB = d["posA"] if same else d["posB"]
    return pairtime.vhf_distinct(d["posA"], posB, d["cell"], d["pbc"], d["vol"], periodic_all,
                                 cell_static, same, r_max, dr, nbins, mode, n_threads,
                                 np.asarray(lags, np.int32), np.asarray(rows, np.int32).reshape(-1, 2),
                                 **kw)


def dref(d, periodic_all=False, cell_static=False, same=False, r_max=1.2, dr=0.1, nbins=14,
         mode=1, lags=(0, 1, 3), rows=((0, 4), (2, 6), (5, 9)), normalize=True):
    posB = d["posA"] if same else d["posB"]
    return vhf_distinct(d["posA"], posB, d["cell"], d["pbc"], d["vol"], periodic_all, cell_static,
                        same, r_max, dr, nbins, mode, list(lags), [list(r) for r in rows], normalize)


@pytest.mark.parametrize("same", [False, True])
@pytest.mark.parametrize("periodic_all,cell_static,r_max", [
    (False, False, 1.4), (False, True, 1.4),
    (False, False, 3.9),  # beyond half a plane spacing: shifts of two cells on some axes
    (False, True, 6.0),
    (True, False, 1.2), (True, True, 1.3),
])
@pytest.mark.parametrize("mode", range(1, 8))
def test_distinct_matches_brute_force(dtraj, mode, periodic_all, cell_static, r_max, same):
    nbins = 30
    dr = r_max / 25  # the last bins stay empty: pairs beyond nbins*dr are not counted
    got = dcall(dtraj, periodic_all, cell_static, same, r_max, dr, nbins, mode)
    ref = dref(dtraj, periodic_all, cell_static, same, r_max, dr, nbins, mode)
    np.testing.assert_array_equal(got[2], ref[2])
    np.testing.assert_allclose(got[1], ref[1], rtol=1e-14)
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-13, atol=0)
    # the raw counts, whole numbers, agree exactly
    counts, _, _ = vhf_distinct_parts(dtraj["posA"], dtraj["posA"] if same else dtraj["posB"],
                                      dtraj["cell"], dtraj["pbc"], dtraj["vol"], periodic_all,
                                      cell_static, same, r_max, dr, nbins, mode, [0, 1, 3],
                                      [[0, 4], [2, 6], [5, 9]])
    shell = shell_volumes(len(MODE_ROWS[mode]), dr, nbins)
    np.testing.assert_array_equal(np.rint(got[0] * shell * got[1][:, None]), counts)
    assert counts.sum() > 20


@pytest.mark.parametrize("mode", [1, 2, 4, 6])
def test_distinct_elongated_cell_takes_the_full_image_search(th, dtraj, mode):
    # aspect 1000: no rounding-safe cutoff filter, so every shift within the shells is tried
    T = 6
    cell = np.tile(np.diag([1000.0, 1.0, 1.0]), (T, 1, 1))
    cell[:, 1, 0] = 0.3
    assert th.mic(cell[0], 1, [True] * 3, 0.45, [0.0] * 3, info=True)[2] is False
    d = dict(dtraj, cell=cell, posA=dtraj["posA"] * [0.002, 1, 1], posB=dtraj["posB"] * [0.002, 1, 1])
    got = dcall(d, r_max=0.45, dr=0.05, nbins=9, mode=mode)
    ref = dref(d, r_max=0.45, dr=0.05, nbins=9, mode=mode)
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-13)
    np.testing.assert_array_equal(got[2], ref[2])
    assert got[0].any()


def test_distinct_float32_and_normalize(dtraj):
    d32 = {**dtraj, "posA": dtraj["posA"].astype(np.float32), "posB": dtraj["posB"].astype(np.float32)}
    d64 = {**d32, "posA": d32["posA"].astype(np.float64), "posB": d32["posB"].astype(np.float64)}
    for mode in (1, 3, 6):
        a, b = dcall(d32, mode=mode), dcall(d64, mode=mode)
        assert all(np.array_equal(x, y) for x, y in zip(a, b))
        np.testing.assert_allclose(a[0], dref(d32, mode=mode)[0], rtol=1e-13)
        # normalize=False divides by NA * n_origins; norm_sum and n_origins are unchanged
        G, norm_sum, n_origins = dcall(d32, mode=mode, normalize=False)
        ref = dref(d32, mode=mode, normalize=False)
        np.testing.assert_allclose(G, ref[0], rtol=1e-13)
        assert np.array_equal(norm_sum, a[1]) and np.array_equal(n_origins, a[2])


@pytest.mark.parametrize("mode,periodic_all,cell_static", [
    (1, False, False), (1, True, True), (2, False, False), (4, True, False), (6, False, True),
])
def test_distinct_thread_count_does_not_change_results(mode, periodic_all, cell_static):
    rng = np.random.default_rng(5)
    T = 24
    d = dict(posA=rng.random((T, 60, 3)), posB=rng.random((T, 80, 3)), cell=skewed_cells(rng, T),
             pbc=rng.random((T, 3)) < 0.7, vol=np.full(T, 60.0))
    lags = [0, 1, 2, 5, 11]
    rows = [(0, 5), (5, 7), (3, 12), (12, 24), (20, 30), (7, 7), (-3, 2)]  # overlapping rows
    ref = dcall(d, periodic_all, cell_static, r_max=1.3, mode=mode, lags=lags, rows=rows,
                n_threads=1)
    assert ref[0].any()
    for n_threads in (0, -2, 2, 3, 7, 64):
        got = dcall(d, periodic_all, cell_static, r_max=1.3, mode=mode, lags=lags, rows=rows,
                    n_threads=n_threads)
        assert all(np.array_equal(x, y) for x, y in zip(got, ref))


def test_distinct_rows_count_overlapping_frames_twice(dtraj):
    once = dcall(dtraj, rows=[(0, 6)])
    twice = dcall(dtraj, rows=[(0, 6), (0, 6)])
    np.testing.assert_array_equal(twice[2], 2 * once[2])
    np.testing.assert_allclose(twice[1], 2 * once[1], rtol=1e-15)
    np.testing.assert_allclose(twice[0], once[0], rtol=1e-14)  # G is a ratio
    # no row, or rows outside the frames: all three results are zero
    for rows in (np.zeros((0, 2)), [(6, 9), (4, 2), (-5, 0)]):
        assert not any(a.any() for a in dcall(dtraj, rows=rows))


@pytest.mark.parametrize("mode,periodic_all,cell_static", [(1, False, False), (2, True, True)])
def test_distinct_many_rows_give_the_same_bits_for_every_thread_count(mode, periodic_all,
                                                                     cell_static):
    """Far more rows than workers (one per frame, shuffled, with overlapping, empty and inverted
    ones): records are added in row order whichever worker finishes first."""
    rng = np.random.default_rng(31)
    T = 40
    d = dict(posA=rng.random((T, 12, 3)), posB=rng.random((T, 17, 3)), cell=skewed_cells(rng, T),
             pbc=rng.random((T, 3)) < 0.7, vol=rng.uniform(50.0, 70.0, T))
    kw = dict(periodic_all=periodic_all, cell_static=cell_static, r_max=1.3, mode=mode,
              lags=[0, 1, 3, 8, 20])
    rows = many_rows(T, seed=mode)
    ref = dcall(d, rows=rows, n_threads=1, **kw)
    assert ref[0].any()
    for n_threads in (2, 3, 8):
        got = dcall(d, rows=rows, n_threads=n_threads, **kw)
        assert all(np.array_equal(x, y) for x, y in zip(got, ref))
    # one row per frame visits the frame pairs of one row over every frame
    once = dcall(d, rows=[(0, T)], n_threads=1, **kw)
    per_frame = dcall(d, rows=[(t, t + 1) for t in range(T)], n_threads=8, **kw)
    np.testing.assert_array_equal(per_frame[2], once[2])
    np.testing.assert_allclose(per_frame[1], once[1], rtol=1e-13)
    np.testing.assert_allclose(per_frame[0], once[0], rtol=1e-13)


def test_distinct_lag_zero_same_counts_ordered_pairs():
    # three atoms on a line along a in a cubic cell of side 10: distances 1, 2 and 3
    pos = np.zeros((2, 3, 3))
    pos[:, :, 0] = [0.1, 0.2, 0.4]
    cell = np.tile(10.0 * np.eye(3), (2, 1, 1))
    G, norm_sum, n_origins = pairtime.vhf_distinct(
        pos, pos, cell, np.ones((2, 3), bool), np.full(2, 1000.0), True, True, True, 4.0, 1.0, 4,
        1, 1, np.array([0], np.int32), np.array([[0, 2]], np.int32), normalize=False)
    counts = G[0] * shell_volumes(3, 1.0, 4) * 3 * n_origins[0]
    np.testing.assert_allclose(counts, [0, 4, 4, 4])  # (i, j) and (j, i), two frames
    assert n_origins[0] == 2 and norm_sum[0] == 2 * 3 * 2 / 1000.0


def test_distinct_measure_and_density():
    rng = np.random.default_rng(2)
    T = 4
    cell = np.tile(np.array([[2.0, 0, 0], [0, 3.0, 0], [3.0, 4.0, 7.0]]), (T, 1, 1))
    d = dict(posA=rng.random((T, 5, 3)), posB=rng.random((T, 9, 3)), cell=cell,
             pbc=np.ones((T, 3), bool), vol=np.array([10.0, 20.0, np.nan, -1.0]))
    lags = [0, 1]
    rows = [(0, 4)]
    # mode 1: the volume as passed; normalised, a later frame whose volume is NaN or negative
    # is left out with its origins, while normalize=False keeps it (its density 0)
    _, norm_sum, n_origins = dcall(d, mode=1, lags=lags, rows=rows)
    np.testing.assert_allclose(norm_sum, [5 * 9 / 10 + 5 * 9 / 20, 5 * 9 / 20])
    np.testing.assert_array_equal(n_origins, [2, 1])
    _, raw_norm, n_origins = dcall(d, mode=1, lags=lags, rows=rows, normalize=False)
    assert np.array_equal(raw_norm, norm_sum)
    np.testing.assert_array_equal(n_origins, [4, 3])
    # mode 2: the area of rows a, b (6); mode 7: the length of row c (sqrt(74)); same: NB - 1
    _, norm_sum, _ = dcall(d, mode=2, lags=lags, rows=rows)
    np.testing.assert_allclose(norm_sum, [4 * 5 * 9 / 6.0, 3 * 5 * 9 / 6.0], rtol=1e-15)
    d["posB"] = d["posA"]
    _, norm_sum, _ = dcall(d, mode=7, same=True, lags=lags, rows=rows)
    np.testing.assert_allclose(norm_sum, [4 * 5 * 4 / np.sqrt(74.0), 3 * 5 * 4 / np.sqrt(74.0)],
                               rtol=1e-15)
    # same with one atom: no density, so G is zero under normalize=True
    one = dict(d, posA=d["posA"][:, :1], posB=d["posA"][:, :1], vol=np.full(T, 10.0))
    G, norm_sum, n_origins = dcall(one, mode=1, same=True, lags=lags, rows=rows)
    assert not G.any() and not norm_sum.any() and n_origins.tolist() == [4, 3]


FLAT = np.array([2.9552604730563905, 2.159679172771739, -2.2746602411651615])


@pytest.mark.parametrize("mode,bad", [
    (1, 0.0), (1, np.nan), (1, -1000.0), (1, np.inf),
    (1, 1e-310),  # positive, but (NB - 1) / vol overflows
    (5, [1e200, 0, 0]),  # a row length that overflows: an infinite measure
    (2, FLAT),  # rows a and -1.0038288878392254 a: a Gram determinant > 0 by rounding, area 0
])
@pytest.mark.parametrize("cell_static", [False, True])
def test_distinct_unusable_measure_leaves_out_its_later_frame(mode, bad, cell_static):
    # normalised, the frame's pairs go with its density: the result is that of the rows
    # without the frame (the last one, never an origin here); with normalize=False, G and
    # n_origins do not depend on the volume, every pair is kept and the frame adds density 0
    rng = np.random.default_rng(1)
    T, N, L = 6, 40, 10.0
    d = dict(posA=rng.random((T, N, 3)), cell=np.repeat((np.eye(3) * L)[None], T, axis=0),
             pbc=np.ones((T, 3), bool), vol=np.full(T, L**3))
    kw = dict(periodic_all=False, cell_static=cell_static, same=True, r_max=4.0, dr=0.5,
              nbins=8, mode=mode, lags=[1, 2])
    without = dcall(d, rows=[(0, 2), (2, T - 1)], **kw)
    if mode == 1:
        d["vol"][T - 1] = bad
    else:
        d["cell"][T - 1, 0] = bad
        if mode == 2:  # open axes: a periodic flat cell would need too many images
            d["cell"][T - 1, 1] = -1.0038288878392254 * FLAT
            d["pbc"][T - 1] = False
    for n_threads in (1, 3):
        got = dcall(d, rows=[(0, 2), (2, T)], n_threads=n_threads, **kw)
        assert all(np.array_equal(a, b) for a, b in zip(got, without))
    assert got[2].tolist() == [4, 3]
    raw = dcall(d, rows=[(0, 2), (2, T)], normalize=False, **kw)
    assert np.array_equal(raw[1], without[1])
    if mode != 2:  # the reference would measure the flat cell with other roundings
        with np.errstate(over="ignore"):
            ref = dref(d, rows=[(0, T)], **kw)
        np.testing.assert_allclose(got[0], ref[0], rtol=1e-13, atol=0)
    if mode == 1:
        G, _, n_origins = dcall(d, rows=[(0, T)], normalize=False, **kw)
        assert n_origins.tolist() == [5, 4]
        np.testing.assert_allclose(G, dref(d, rows=[(0, T)], normalize=False, **kw)[0],
                                   rtol=1e-13, atol=0)


def test_distinct_cutoff_and_last_bin_are_strict():
    # B atoms at 1.0, 2.0 and 3.0 from the A atom along a, cubic cell of side 10
    posA = np.zeros((1, 1, 3))
    posB = np.zeros((1, 3, 3))
    posB[0, :, 0] = [0.1, 0.2, 0.3]
    args = (np.tile(10.0 * np.eye(3), (1, 1, 1)), np.ones((1, 3), bool), np.ones(1), True, True,
            False)
    G, _, n = pairtime.vhf_distinct(posA, posB, *args, 3.0, 1.0, 3, 5, 1, np.array([0], np.int32),
                                    np.array([[0, 1]], np.int32), normalize=False)
    np.testing.assert_allclose(G[0] * 2.0, [0, 1, 1])  # d = 3 = r_max is not counted
    G, _, n = pairtime.vhf_distinct(posA, posB, *args, 3.5, 1.0, 2, 5, 1, np.array([0], np.int32),
                                    np.array([[0, 1]], np.int32), normalize=False)
    np.testing.assert_allclose(G[0] * 2.0, [0, 1])  # d = 2 = nbins * dr falls beyond the bins


def test_distinct_open_axes_are_neither_wrapped_nor_shifted():
    # mode 1, c open: an A atom at s_c = 0.05 and a B atom at s_c = 0.95 are 9 apart along c,
    # not 1; along a (periodic) 0.05 and 0.95 are 1 apart
    cell = np.tile(10.0 * np.eye(3), (1, 1, 1))
    posA = np.array([[[0.5, 0.5, 0.05]]])
    lag0, row = np.array([0], np.int32), np.array([[0, 1]], np.int32)
    for pbc, posB, expect in (([True, True, False], [[[0.5, 0.5, 0.95]]], 0.0),
                              ([True, True, False], [[[0.5, 0.5, 1.05]]], 0.0),   # not wrapped
                              ([True, True, True], [[[0.5, 0.5, 1.05]]], 1.0),
                              ([True, True, True], [[[0.5, 0.5, 0.95]]], 1.0),
                              ([False, True, True], [[[-0.45, 0.5, 0.05]]], 0.0)):
        G, _, _ = pairtime.vhf_distinct(posA, np.array(posB), cell, np.array([pbc]), np.ones(1),
                                        False, True, False, 2.0, 2.0, 1, 1, 1, lag0, row,
                                        normalize=False)
        assert G[0, 0] * shell_volumes(3, 2.0, 1)[0] == pytest.approx(expect)


def npt_cells(rng, T):
    """Triclinic cells that breathe and shear from frame to frame (plane spacings near 5)."""
    base = np.array([[6.0, 0.0, 0.0], [1.8, 5.6, 0.0], [-1.4, 1.1, 6.3]])
    out = np.empty((T, 3, 3))
    for t in range(T):
        out[t] = base * rng.uniform(0.94, 1.06)
        out[t][[1, 2, 2], [0, 0, 1]] += rng.uniform(-0.6, 0.6, 3)
    return out


@pytest.mark.parametrize("mode,periodic_all,pbc_kind,dtype", [
    (1, True, "none", np.float64),    # periodic_all: every mode axis has images, whatever pbc says
    (1, False, "ab", np.float64),     # c open: kept as given, so a shift along it moves the atom
    (1, False, "random", np.float64),
    (2, False, "all", np.float64),    # c outside the mode but periodic: the carry mixes it in
    (2, True, "ab", np.float32),      # ... and open: not wrapped, periodic_all or not
    (4, False, "random", np.float64),
    (6, True, "random", np.float64),
])
def test_distinct_carry_does_not_depend_on_the_periodic_image(mode, periodic_all, pbc_kind,
                                                              dtype):
    rng = np.random.default_rng(40 + mode)
    T, NA, NB = 6, 30, 40
    cell = npt_cells(rng, T)
    pbc = {"none": np.zeros((T, 3), bool), "all": np.ones((T, 3), bool),
           "ab": np.tile([True, True, False], (T, 1)), "random": rng.random((T, 3)) < 0.6}[pbc_kind]
    per = pbc.copy()  # the axes on which an A atom of frame t has images
    if periodic_all:
        per[:, list(MODE_ROWS[mode])] = True
    shifted = (rng.random((T, NA, 3)) + integer_shifts(rng, (T, NA, 3))).astype(dtype)
    posB = rng.random((T, NB, 3)).astype(dtype)
    d = dict(posA=shifted, posB=posB, cell=cell, pbc=pbc, vol=np.abs(np.linalg.det(cell)))
    kw = dict(periodic_all=periodic_all, r_max=2.2, dr=0.1, nbins=22, mode=mode,
              rows=((0, 4), (2, 6)))
    got = dcall(d, **kw)
    # the same bits as for the atoms' images inside the cell, wrapped by NumPy
    wrapped = dict(d, posA=wrap_unit(shifted.astype(np.float64), per),
                   posB=posB.astype(np.float64))
    ref = dcall(wrapped, **kw)
    assert all(np.array_equal(x, y) for x, y in zip(got, ref))
    np.testing.assert_allclose(got[0], dref(wrapped, **kw)[0], rtol=1e-13)
    assert got[0][1:].any()
    if not per.all():
        # an open axis keeps its coordinates: wrapped there too, the atoms are elsewhere
        all_axes = wrap_unit(wrapped["posA"], np.ones((T, 3), bool))
        assert not np.array_equal(dcall(dict(wrapped, posA=all_axes), **kw)[0], got[0])
        as_given = dict(wrapped, posA=shifted.astype(np.float64))
        np.testing.assert_allclose(got[0], dref(as_given, **kw)[0], rtol=1e-13)


def test_distinct_singular_and_degenerate_later_frames(dtraj):
    d = dict(dtraj)
    cell = d["cell"].copy()
    cell[4, 2] = 0.0  # singular as a whole; mode 2 (rows a, b) still has a metric
    d["cell"] = cell
    lags = [0, 1, 3]
    G, norm_sum, n_origins = dcall(d, mode=2, lags=lags, rows=[(0, 6)])
    np.testing.assert_array_equal(n_origins, [5, 4, 2])  # frame 4 left out for every lag
    ref = dref(d, mode=2, lags=lags, rows=[(0, 6)])
    np.testing.assert_allclose(G, ref[0], rtol=1e-13)
    # a static cell takes no inverse and skips nothing
    assert dcall(d, mode=2, cell_static=True, lags=lags, rows=[(0, 6)])[2].tolist() == [6, 5, 3]
    # mode 1 measures that frame with metric3, which refuses it
    with pytest.raises(RuntimeError, match="^metric3: non-positive determinant$"):
        dcall(d, mode=1, lags=lags, rows=[(0, 6)])
    # ... and fails the call from a row whose first frame counted
    with pytest.raises(RuntimeError, match="^metric3: non-positive determinant$"):
        dcall(d, mode=1, lags=lags, rows=[(3, 5)])
    # a later frame below the first lag is not looked at
    dcall(d, mode=1, lags=[1], rows=[(0, 4)])
    cell[0] = 0.0
    assert dcall(d, mode=1, lags=[1], rows=[(0, 1)])[2].tolist() == [0]


@pytest.mark.parametrize("cell_static", [False, True])
@pytest.mark.parametrize("mode", [1, 2, 5])
@pytest.mark.parametrize("entry", [(1, 0, 0), (4, 2, 1)])  # (frame, row, column)
@pytest.mark.parametrize("bad", [np.nan, -np.inf])
def test_distinct_non_finite_cells_leave_out_their_frame_pairs(dtraj, bad, entry, mode,
                                                                 cell_static):
    # a pair is left out, its origin and density with its counts, when a cell it uses is not
    # finite: the later frame's mode rows, and with a variable cell the whole later and origin
    # cells (the origin positions are carried through both)
    d = dict(dtraj, cell=dtraj["cell"].copy())
    d["cell"][entry] = bad
    kw = dict(mode=mode, cell_static=cell_static, lags=(0, 1, 3), rows=((0, 4), (2, 6)))
    G, norm_sum, n_origins = dcall(d, **kw)
    ref = dref(d, **kw)
    np.testing.assert_array_equal(n_origins, ref[2])
    np.testing.assert_allclose(norm_sum, ref[1], rtol=1e-14)
    np.testing.assert_allclose(G, ref[0], rtol=1e-13, atol=0)
    full = dcall(dtraj, **kw)[2]
    uses_entry = not cell_static or entry[1] in MODE_ROWS[mode]
    assert (n_origins < full).any() == uses_entry
    if not cell_static:  # every pair that has frame 1 or 4 as its origin or later frame is gone
        t = entry[0]
        for k, L in enumerate(kw["lags"]):
            pairs = [(t1 - L, t1) for a, b in kw["rows"] for t1 in range(a, b) if t1 >= L]
            assert n_origins[k] == sum(t not in p for p in pairs)
    one = dcall(d, **dict(kw, rows=((0, 1), (1, 2), (2, 4), (2, 6))), n_threads=1)
    many = dcall(d, **dict(kw, rows=((0, 1), (1, 2), (2, 4), (2, 6))), n_threads=4)
    assert all(np.array_equal(a, b) for a, b in zip(one, many))


def test_distinct_cutoff_limit():
    T = 3

    def call(d, **kw):
        return dcall(d, **{"lags": [0, 1], **kw})

    cube = np.tile(10.0 * np.eye(3), (T, 1, 1))
    base = dict(posA=np.full((T, 2, 3), 0.5), posB=np.full((T, 2, 3), 0.25), cell=cube,
                pbc=np.zeros((T, 3), bool), vol=np.full(T, 1000.0))
    call(base, periodic_all=True, cell_static=True, r_max=5.0)
    with pytest.raises(RuntimeError) as info:
        call(base, periodic_all=True, cell_static=True, r_max=5.5)
    assert str(info.value) == ("r_max too large for periodic distinct VHF: r_max=5.500000 exceeds "
                               "r_max_limit=5.000000 (mode_int=1, periodic_all=True, "
                               "cell_static=True).")
    # the smallest limit over all frames, also of a frame that no row reaches
    varied = dict(base, cell=cube * np.array([1.0, 0.8, 1.2])[:, None, None])
    with pytest.raises(RuntimeError) as info:
        call(varied, periodic_all=True, r_max=4.5, rows=[(0, 1)], lags=[0])
    assert str(info.value) == ("r_max too large for periodic distinct VHF: r_max=4.500000 exceeds "
                               "r_max_limit=4.000000 (mode_int=1, periodic_all=True, "
                               "cell_static=False).")
    call(varied, periodic_all=True, cell_static=True, r_max=4.5)  # frame 0 alone: 5.0
    # mode 5 with a first row (3, 4, 0): 2.5; a zero row fails only when the limit is computed
    line = dict(base, cell=np.tile(np.array([[3.0, 4.0, 0], [0, 1, 0], [0, 0, 1]]), (T, 1, 1)))
    with pytest.raises(RuntimeError, match=r"r_max_limit=2\.500000 \(mode_int=5,"):
        call(line, periodic_all=True, r_max=2.6, mode=5)
    zero = dict(base, cell=np.zeros((T, 3, 3)))
    with pytest.raises(RuntimeError, match="^metric1: non-positive length$"):
        call(zero, periodic_all=True, r_max=1.0, mode=5)
    call(zero, periodic_all=False, r_max=1.0, mode=5, rows=np.zeros((0, 2)))
    nan = dict(base, cell=np.full((T, 3, 3), np.nan))
    for mode in (1, 2, 6):
        with pytest.raises(RuntimeError) as info:
            call(nan, periodic_all=True, r_max=1.0, mode=mode)
        assert str(info.value) == "Bad r_max_limit for distinct VHF (<=0 or non-finite)."


def test_distinct_enormous_or_missing_cutoff(dtraj):
    import time
    ref = dcall(dtraj, r_max=1.4, nbins=14, dr=0.1)
    for r_max in (1e300, np.inf):
        t = time.perf_counter()
        got = dcall(dtraj, r_max=r_max, nbins=14, dr=0.1)
        assert time.perf_counter() - t < 1.0
        # the same binned pairs (all within nbins * dr) and the same normalisation
        assert all(np.array_equal(x, y) for x, y in zip(got, ref))
    # a NaN cutoff counts no pair; origins and densities as usual
    G, norm_sum, n_origins = dcall(dtraj, r_max=np.nan)
    assert not G.any() and not np.isnan(G).any()
    assert np.array_equal(norm_sum, ref[1]) and np.array_equal(n_origins, ref[2])
    # a cell too thin for any bound of the image search is refused instead of searched
    thin = dict(dtraj, cell=np.tile(np.diag([1e4, 1.0, 1e-4]), (6, 1, 1)),
                pbc=np.ones((6, 3), bool))
    with pytest.raises(ValueError, match="^Minimum-image search too large"):
        dcall(thin, r_max=1e300)


@pytest.mark.parametrize("mode", [1, 2, 4])
def test_distinct_infinite_cutoff_between_open_axes(dtraj, mode):
    # every mode axis open in an orthorhombic cell: an infinite cutoff still counts every pair
    # below nbins * dr, as a finite one beyond them does
    T = 6
    d = dict(dtraj, cell=np.tile(np.diag([4.0, 5.0, 6.0]), (T, 1, 1)), pbc=np.zeros((T, 3), bool))
    ref = dref(d, r_max=1.4, nbins=14, dr=0.1, mode=mode)
    assert ref[0].any()
    for r_max in (np.inf, 1e300, 1.4):
        got = dcall(d, r_max=r_max, nbins=14, dr=0.1, mode=mode)
        np.testing.assert_allclose(got[0], ref[0], rtol=1e-13)
        np.testing.assert_array_equal(got[2], ref[2])


@pytest.mark.parametrize("side", [10.0, 1e20, 1e55])
def test_distinct_counts_in_cells_of_any_size(side):
    # three atoms 1.5, 2.5 and sqrt(8.5) apart, whatever the size of the cell; in a cell of
    # some 1e55 the inverse Gram matrix underflows to zero and gives no plane spacing
    pos = np.zeros((1, 3, 3))
    pos[0, 1, 0] = 1.5 / side
    pos[0, 2, 1] = 2.5 / side
    G, _, _ = pairtime.vhf_distinct(
        pos, pos, side * np.eye(3)[None], np.ones((1, 3), bool), np.ones(1), False, True, True,
        3.0, 1.0, 3, 1, 1, np.array([0], np.int32), np.array([[0, 1]], np.int32),
        normalize=False)
    np.testing.assert_allclose(G[0] * shell_volumes(3, 1.0, 3) * 3, [0, 2, 4])


def test_distinct_releases_the_interpreter_lock():
    import threading
    rng = np.random.default_rng(0)
    T = 20
    d = dict(posA=rng.random((T, 400, 3)), posB=rng.random((T, 400, 3)),
             cell=np.tile(8.0 * np.eye(3), (T, 1, 1)), pbc=np.ones((T, 3), bool), vol=np.full(T, 512.0))
    ticks = []
    worker = threading.Thread(target=lambda: dcall(d, r_max=3.0, lags=range(0, 10), rows=[(0, T)],
                                                   n_threads=1))
    worker.start()
    while worker.is_alive():
        ticks.append(1)
    worker.join()
    assert len(ticks) > 1000


DGOOD = dict(posA=np.zeros((4, 2, 3)), posB=np.zeros((4, 3, 3)), cell=np.tile(np.eye(3), (4, 1, 1)),
             pbc=np.ones((4, 3), bool), vol=np.ones(4), periodic_all=False, cell_static=False,
             same=False, r_max=0.4, dr=0.1, nbins=4, mode_int=1, n_threads=1,
             lags=np.array([0, 1]), t1_slices=np.array([[0, 4]]))

T1_RANGE = "t1_slices values must be finite and within the int32 range"

DISTINCT_MESSAGES = [
    (dict(posB=np.zeros((4, 3, 3), np.float32)), ValueError,
     "posA/posB must have the same dtype (float32 or float64)"),
    (dict(posA=np.zeros((4, 2, 3), ">f8"), posB=np.zeros((4, 3, 3), ">f8")), ValueError,
     "posA dtype must be float32 or float64"),
    (dict(posA=np.zeros((4, 2, 3), np.int32), posB=np.zeros((4, 3, 3), np.int32), mode_int=0),
     ValueError, "posA dtype must be float32 or float64"),
    (dict(t1_slices=np.array([[0, 2**31]]), lags=np.array([np.nan])), ValueError, T1_RANGE),
    (dict(t1_slices=np.array([[np.nan, 1.0]])), ValueError, T1_RANGE),
    (dict(lags=np.array([2**32 + 1])), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(lags=np.array([-np.inf]), mode_int=9), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(mode_int=0, posA=np.zeros((4, 2, 2))), ValueError, "mode_int must be in [1..7]"),
    (dict(mode_int=8, nbins=0), ValueError, "mode_int must be in [1..7]"),
    (dict(dr=0.0, posA=np.zeros((4, 2, 2))), ValueError, "nbins, dr, r_max must be positive"),
    (dict(r_max=-1.0), ValueError, "nbins, dr, r_max must be positive"),
    (dict(nbins=0), ValueError, "nbins, dr, r_max must be positive"),
    (dict(posA=np.zeros((4, 2, 2)), posB=np.zeros((4, 3))), ValueError, "posA must be (T,NA,3)"),
    (dict(posA=np.zeros((4, 6)), posB=np.zeros((4, 6))), ValueError, "posA must be (T,NA,3)"),
    (dict(posB=np.zeros((4, 3)), cell=np.zeros((4, 9))), ValueError, "posB must be (T,NB,3)"),
    (dict(cell=np.zeros((4, 3, 2)), pbc=np.ones(4, bool)), ValueError, "cell must be (T,3,3)"),
    (dict(pbc=np.ones((4, 2), bool), vol=np.ones((4, 1))), ValueError, "pbc must be (T,3)"),
    (dict(vol=np.ones((4, 1)), posB=np.zeros((3, 3, 3))), ValueError, "vol must be (T,)"),
    (dict(posB=np.zeros((3, 3, 3)), pbc=np.ones((3, 3), bool)), ValueError, "posA/posB length mismatch"),
    (dict(pbc=np.ones((3, 3), bool)), ValueError, "cell/pbc/vol length mismatch"),
    (dict(vol=np.ones(5)), ValueError, "cell/pbc/vol length mismatch"),
    (dict(cell=np.zeros((5, 3, 3)), posA=np.zeros((4, 0, 3))), ValueError, "cell/pbc/vol length mismatch"),
    # the int range is tested before emptiness (zero-byte arrays with huge extents)
    (dict(posA=np.zeros((0, 2**31, 3), np.float32), posB=np.zeros((0, 1, 3), np.float32),
          cell=np.zeros((0, 3, 3)), pbc=np.ones((0, 3), bool), vol=np.ones(0)), ValueError,
     "size exceeds int range"),
    (dict(posA=np.zeros((0, 0, 3)), posB=np.zeros((0, 2**31, 3)), cell=np.zeros((0, 3, 3)),
          pbc=np.ones((0, 3), bool), vol=np.ones(0)), ValueError, "size exceeds int range"),
    (dict(posA=np.zeros((4, 0, 3))), ValueError, "empty input"),
    (dict(posB=np.zeros((4, 0, 3)), same=True), ValueError, "empty input"),
    (dict(same=True, lags=np.array([])), ValueError,
     "same=True requires posA and posB to have the same atom count"),
    (dict(lags=np.array([[0, 1]])), ValueError, "lags must be (K,)"),
    (dict(lags=np.array([]), t1_slices=np.zeros(3)), ValueError, "lags must be non-empty"),
    (dict(lags=np.array([0, 2, 2])), ValueError, "lags must be strictly increasing"),
    (dict(lags=np.array([-1])), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(lags=np.array([1, 4])), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(t1_slices=np.zeros(3)), ValueError, "t1_slices must be (S,2)"),
    (dict(t1_slices=np.zeros((2, 3))), ValueError, "t1_slices must be (S,2)"),
    (dict(periodic_all=True, r_max=0.6, cell=np.zeros((4, 3, 3))), RuntimeError,
     "metric3: non-positive determinant"),
    (dict(periodic_all=True, r_max=0.6, t1_slices=np.zeros((2, 3))), ValueError,
     "t1_slices must be (S,2)"),
    (dict(mode_int=2, cell=np.zeros((4, 3, 3))), RuntimeError, "metric2: non-positive determinant"),
]


@pytest.mark.parametrize("over,exc,msg", DISTINCT_MESSAGES)
def test_distinct_messages(over, exc, msg):
    with pytest.raises(exc) as info:
        pairtime.vhf_distinct(**{**DGOOD, **over})
    assert type(info.value) is exc and str(info.value) == msg


def test_distinct_conversions():
    rng = np.random.default_rng(3)
    d = dict(DGOOD, posA=rng.random((4, 2, 3)), posB=rng.random((4, 3, 3)), r_max=0.45)
    ref = pairtime.vhf_distinct(**d)
    big = np.zeros((4, 3, 6))
    big[:, :, ::2] = d["posB"]
    same_values = dict(d, posB=big[:, :, ::2], cell=d["cell"].astype(np.float32),
                       vol=d["vol"].astype(np.float32), pbc=np.full((4, 3), 7, np.int64),
                       lags=np.array([0.0, 1.0]), t1_slices=np.array([[0.0, 4.0]]))
    got = pairtime.vhf_distinct(**same_values)
    assert all(np.array_equal(x, y) for x, y in zip(got, ref))
    # views at an odd byte offset (unaligned) are copied like strided ones
    buf = np.zeros(d["posA"].nbytes + 1, np.uint8)
    odd = np.frombuffer(buf.data, np.float64, d["posA"].size, 1).reshape(d["posA"].shape)
    odd[...] = d["posA"]
    assert not odd.flags.aligned
    got = pairtime.vhf_distinct(**dict(d, posA=odd))
    assert all(np.array_equal(x, y) for x, y in zip(got, ref))
    # a list is refused by the argument loading; NumPy's own conversion error passes through
    with pytest.raises(TypeError):
        pairtime.vhf_distinct(**dict(d, lags=[0, 1]))
    with pytest.raises(ValueError) as expected:
        np.array(["x"]).astype(np.float64)
    with pytest.raises(ValueError) as info:
        pairtime.vhf_distinct(**dict(d, vol=np.array(["x"] * 4)))
    assert str(info.value) == str(expected.value).replace("'x'", "'x'")


def test_distinct_malformed_input_never_crashes():
    code = textwrap.dedent('''
        import numpy as np, pairtime
        rng = np.random.default_rng(0)
        T = 5
        pos = rng.random((T, 6, 3))
        eye = np.tile(np.eye(3), (T, 1, 1))
        pbc = np.ones((T, 3), bool)
        vol = np.ones(T)
        bad_cells = [np.full((T, 3, 3), np.nan), eye * 1e-200, eye * 1e300, eye * np.inf,
                     np.tile(np.diag([1e8, 1.0, 1e-8]), (T, 1, 1)), -eye]
        positions = [pos, pos * 1e300, np.full_like(pos, np.nan), pos - 1e10, np.full_like(pos, np.inf)]
        raw_pbc = np.frombuffer(bytes([2, 255, 0] * T), dtype=bool).reshape(T, 3)
        rows = [[[-2**31, 2**31 - 1]], [[2**31 - 1, -2**31]], [[0, T]] * 4, np.zeros((0, 2))]
        flags = ((False, False), (True, True), (False, True))
        calls = 0
        for c in [eye] + bad_cells:
            for p in positions:
                for r in (0.3, 1e300, np.inf, np.nan, 5e-324):
                    pa, cs = flags[calls % 3]
                    try:
                        pairtime.vhf_distinct(p, pos, c, raw_pbc if calls % 2 else pbc,
                                              vol * np.nan if calls % 5 == 0 else vol, pa, cs,
                                              calls % 2 == 0, r, 0.1, 5, (1, 2, 5, 3)[calls % 4], 3,
                                              np.array([0, 2]), np.array(rows[calls % 4]))
                    except (ValueError, RuntimeError):
                        pass
                    calls += 1
        print(calls)
    ''')
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and int(res.stdout) > 0, res.stderr
